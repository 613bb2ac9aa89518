// WAP push documents: XML push documents (Service Indication, Service
// Loading, client provisioning, browser settings) compiled into WSP Push
// PDUs with a WBXML body, and binary push PDUs read back into documents.
//
// Token tables.  Four WBXML token tables are built once by wsp_init,
// before any connector thread runs, and only read afterwards: no lock.
//
// Provisioning pushes carry an HMAC-SHA1 of their body keyed with the
// user PIN the handset checks.  There is no built-in PIN: the caller puts
// the push's PIN (from the push or the connector's configuration) in
// `pin`, and wsp_compile refuses a provisioning document without one.
//
// Safety.  XML is read without network access or entity substitution and
// documents that declare entities are refused; binary input is read
// within its lengths, and WBXML nesting is bounded.
#pragma once

#include <string>
#include <vector>

#include "base/vbuf.h"

typedef enum wsp_ct_t {
    WSP_CT_ANY = 0,
    WSP_CT_TEXT_HTML = 2,
    WSP_CT_TEXT_PLAIN = 3,
    WSP_CT_MULTIPART_MIXED = 12,
    WSP_CT_IMAGE_GIF = 29,
    WSP_CT_IMAGE_JPG = 30,
    WSP_CT_IMAGE_TIFF = 31,
    WSP_CT_IMAGE_PNG = 32,
    WSP_CT_APPL_XML = 39,
    WSP_CT_TEXT_XML = 40,
    WSP_CT_TEXT_SI = 45,
    WSP_CT_APPL_SIC = 46,
    WSP_CT_TEXT_SL = 47,
    WSP_CT_APPL_SLC = 48,
    WSP_CT_APPL_MULTIPART_RELATED = 51,
    WSP_CT_APPL_WAP_WBXML = 54,
    WSP_CT_APPL_MMS = 62,
    WSP_LAST = -1,
} wsp_ct_t;

typedef struct attribute_t {
    std::string name;
    std::string value;
} attribute_t;

// An element, or (empty name) a text.
typedef struct node_t {
    std::string name;
    std::vector<attribute_t> attributes;
    std::vector<node_t *> children;  // owned
    std::string body;
} node_t;

typedef struct wsp_t {
    unsigned char transactionid;
    unsigned char pdutype;
    int wellknown_contenttype;  // 0 and 1: contenttype's text is used
    vbuf_t contenttype;
    vbuf_t contenttype_params;  // WSP-encoded
    vbuf_t headers;             // WSP-encoded, written after the content type
    vbuf_t publicid;
    int publicid_token;  // 0: the table's number
    int charset;
    node_t *tree;
    vbuf_t pin;  // the user PIN that keys a provisioning push's MAC
} wsp_t;

typedef struct wbxml_token_t {
    int token;  // code page * 65536 + token octet
    std::string name;
} wbxml_token_t;

typedef struct wbxml_attribute_token_t {
    int token;
    int flags;  // bit 0: the value is a date, written as OPAQUE
    std::string name;
    std::string prefix;
} wbxml_attribute_token_t;

typedef struct wbxml_symboltable_t {
    int publicid;
    std::string name;
    std::vector<wbxml_token_t> tagnames;
    std::vector<wbxml_attribute_token_t> attributes;
    std::vector<wbxml_token_t> values;
} wbxml_symboltable_t;

typedef struct wsp_parseinfo_t {
    int charset;
    int tagspace;
    int attribspace;
    wsp_t *wsp;
    const wbxml_symboltable_t *table;
    std::string stringtable;
} wsp_parseinfo_t;

void wsp_init(void);
void wsp_shutdown(void);
wsp_t *wsp_create(void);
void wsp_free(wsp_t *obj);
// Null for text that is no well-formed XML, declares entities, or has no
// root element.
wsp_t *wsp_parsexml(const vbuf_t *vbuf);
// Appends the Push PDU; 0, or -1 (nothing written) for a provisioning
// document without a PIN.  Nothing for a missing document, buffer or tree.
int wsp_compile(wsp_t *wsp, vbuf_t *vbuf);
void wbxml_compile(wsp_t *wsp, vbuf_t *vbuf);
const wbxml_symboltable_t *wbxml_findtable(const char *name);
const char *wbxml_findtagname(const wbxml_symboltable_t *table, int codespace, int tagno);
const wbxml_attribute_token_t *wbxml_findattrib(const wbxml_symboltable_t *table, int codespace, int id);
const char *wbxml_findvalue(const wbxml_symboltable_t *table, int tagno);
const char *wap_publicid_find(int publicid);
const char *wsp_getcontenttype(int number);
wsp_t *wsp_parse(const vbuf_t *vbuf);
void wbxml_parse(wsp_parseinfo_t *info, const unsigned char *buf, int len, int *ret);
void wsp_dump(const wsp_t *wsp, vbuf_t *vbuf);
