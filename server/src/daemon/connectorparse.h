// Value parsers of the connector loader: the texts of several CONNECTOR keys
// turned into the structures the engine works with: substitution lists and
// one anchored alternation, prefix replacement lists, mail domain and IP
// lists, address-translation pool lists, proxy target lists and character
// codes.
//
// Callers: the connector loader (daemon/connectorcreate) once per key and
// configuration pass; client submission uses connector_parse_charcode.
// Each parser logs through the connector's log when it is given the
// connector, otherwise through the general log; a parser that fails
// returns null (or a negative value) and the loader decides what the
// failure means for the connector.
//
// Lists of values are arrays of vbuf_t (as dynconf3_section_append_pbuf
// gives them for CONF_TYPE_STRING), in configuration order.
//
// No state: any thread.
#pragma once

#include "base/list.h"
#include "base/pbuf.h"
#include "engine/connector.h"
#include "engine/proxyconfig.h"
#include "model/subst.h"

#ifdef __cplusplus
extern "C" {
#endif

// A substitution list with every value appended in order (values that do
// not parse are dropped by the list); null when there are no values.
sublist_t *connector_parseregexplist(const pbuf_t *values);
// Every value one alternative "(" value ")" of one pattern, compiled
// anchored; null when there are no values or on a compile error (logged).
connector_pattern_t *connector_compile_regexplist(connector_t *c, const pbuf_t *values);

// An empty prefix replacement.
replace_t *replace_create(void);
// Appends the entries of one value ("old/new" pairs, "\" escapes, blanks
// dropped) to the list.
void connector_parsereplaceentry(const char *value, list_t *list);
// A new list (destroyed with its replace_t entries) of every value's
// entries; null when nothing was parsed.
list_t *connector_parsereplacelist(const pbuf_t *values);

// Names separated by blanks or ",", as an array of owned strings; null
// when there is none.
pbuf_t *connector_parsedomains(const char *text);
// Entries "address[/width]" separated by blanks or ",", as an IP allow
// list (daemon/ipaccess.h); an empty text gives an empty list; null on a
// character that belongs to no entry or an address the list refuses.
pbuf_t *connector_parseips(const char *text);
// One slot per name, the pool or null for an unknown name; the array does
// not own the pools.  Null for a null list.
pbuf_t *connector_findsatpools(connector_t *c, const pbuf_t *names);

// "name name,name[/LB|/MULTI]" as a proxy configuration; null for an empty
// text.
proxyconfig_t *proxy_parse(const char *text);

// A character code of the text (a number or a name); negative for an
// unknown text (logged at WARNING, through the connector's log when c is
// given).
int connector_parse_charcode(connector_t *c, const char *key, const char *text);

#ifdef __cplusplus
}
#endif
