// "zav.xml": export and import of every store.
#include "store/persist_xml.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

#include "base/hex.h"
#include "base/log.h"
#include "base/xtime.h"
#include "store/dlr.h"
#include "store/dlr_file.h"
#include "store/kwsession.h"
#include "store/qe_db.h"
#include "store/sat.h"
#include "store/sat_db.h"
#include "store/storage.h"

namespace {

// Writes the records of the stores to one XML file and reads such a file back. An import parses
// the whole document first, under handlers that stop at a doctype, an entity declaration or too
// deep nesting, and only then walks the children of the root, so a refused file places nothing. An
// import function chosen by element name fills a fresh record from the child elements, in whatever
// order they come, and hands it on; a false result ends the import. The hooks read through
// persist_get_engine must be installed before a file with queued messages is imported.
constexpr const char kFn[] = "persist_importxml";

// ---- the guarded parse -----------------------------------------------------------------

struct Guard {
    int depth = 0;
    bool refused = false;
    // Points at a string literal given to refuse(), so nothing has to free it; set together with
    // refused.
    const char *why = nullptr;
    // The library's own tree-building handlers, saved before they are replaced. on_start and
    // on_end forward to them, since without that call no document tree would be built.
    startElementNsSAX2Func start = nullptr;
    endElementNsSAX2Func end = nullptr;
};

Guard *guard_of(void *ctx) { return static_cast<Guard *>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

void refuse(void *ctx, const char *why) {
    Guard *g = guard_of(ctx);
    // Only the first reason is kept, because further callbacks may still arrive while the parser
    // winds down and the log should name what stopped it.
    if (!g->refused) {
        g->refused = true;
        g->why = why;
    }
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void on_doctype(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *) {
    refuse(ctx, "a document type declaration");
}

void on_entity(void *ctx, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *) {
    refuse(ctx, "an entity declaration");
}

void on_start(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri, int nb_namespaces,
              const xmlChar **namespaces, int nb_attributes, int nb_defaulted, const xmlChar **attributes) {
    Guard *g = guard_of(ctx);
    // The root counts as depth 1, so with a limit of 32 the 32nd level is still accepted and an
    // element on the 33rd is refused before a node is built for it.
    if (++g->depth > PERSIST_XML_MAXDEPTH) {
        refuse(ctx, "elements nested too deeply");
        return;
    }
    g->start(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted, attributes);
}

void on_end(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri) {
    Guard *g = guard_of(ctx);
    // Balances the increment in on_start, so siblings do not add up: depth is the number of
    // currently open elements, not of elements seen.
    --g->depth;
    g->end(ctx, localname, prefix, uri);
}

// The parsed document, or null (logged) when the file does not parse or
// was refused.
xmlDocPtr parse(int fd, const char *path) {
    // The context starts with the library's default handlers. Their start and end functions must
    // be copied into the guard before the assignments below overwrite them, or on_start would end
    // up calling itself.
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) return nullptr;
    Guard g;
    g.start = ctxt->sax->startElementNs;
    g.end = ctxt->sax->endElementNs;
    ctxt->_private = &g;
    // Both subset callbacks lead to the same refusal, so a doctype stops the parse whether it is
    // reported as internal or external; the entity handler catches a declaration that still gets
    // through.
    ctxt->sax->internalSubset = on_doctype;
    ctxt->sax->externalSubset = on_doctype;
    ctxt->sax->entityDecl = on_entity;
    ctxt->sax->startElementNs = on_start;
    ctxt->sax->endElementNs = on_end;
    // No network, no substitution of entities, no external subset, no
    // XInclude; errors are logged here rather than printed by the library.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDocPtr doc = xmlCtxtReadFd(ctxt, fd, path, nullptr, options);
    // Tested before the well-formedness check, because a stopped parse also looks like a failed
    // one and the log would then give a parser error in place of the real reason.
    if (g.refused) {
        xlog(XLOG_ERROR, "%s: refusing %s: it holds %s\n", kFn, path, g.why);
        if (doc != nullptr) xmlFreeDoc(doc);
        doc = nullptr;
    } else if (doc == nullptr || !ctxt->wellFormed) {
        xmlErrorPtr err = xmlCtxtGetLastError(ctxt);
        xlog(XLOG_ERROR, "%s: %s does not parse: line %d: %s", kFn, path, err != nullptr ? err->line : 0,
             err != nullptr && err->message != nullptr ? err->message : "unknown error\n");
        if (doc != nullptr) xmlFreeDoc(doc);
        doc = nullptr;
    }
    ctxt->_private = nullptr;
    xmlFreeParserCtxt(ctxt);
    return doc;
}

// ---- element values ------------------------------------------------------------------------

bool named(const xmlNode *n, const char *name) { return strcmp(reinterpret_cast<const char *>(n->name), name) == 0; }

const char *name_of(const xmlNode *n) { return reinterpret_cast<const char *>(n->name); }

// The element's value as the bytes it stands for: hex-decoded with
// encoding='hex', else the text with references resolved and each
// character up to U+00FF taken as one byte.  False for hex that is not hex.
bool value_of(const xmlNode *n, std::string *out) {
    // Emptied first, so a caller never sees an earlier value when the function returns false.
    out->clear();
    // The library returns a newly allocated string here, as it does for the attribute below; both
    // are copied or compared and then released with xmlFree.
    xmlChar *content = xmlNodeGetContent(n);
    std::string text = content != nullptr ? reinterpret_cast<const char *>(content) : "";
    xmlFree(content);
    xmlChar *enc = xmlGetProp(n, reinterpret_cast<const xmlChar *>("encoding"));
    bool hex = enc != nullptr && strcmp(reinterpret_cast<const char *>(enc), "hex") == 0;
    xmlFree(enc);
    if (hex) {
        // Length and digits are checked before decoding, so hex_decode2 sees only whole pairs:
        // "4A6F" gives the two bytes "Jo", while "4A6" and "4G" return false. Spaces or line
        // breaks inside the element also make it false.
        if (text.size() % 2 != 0) return false;
        for (char c : text)
            if (!isxdigit(static_cast<unsigned char>(c))) return false;
        out->resize(text.size() / 2);
        hex_decode2(text.c_str(), out->data(), static_cast<int>(text.size()));
        return true;
    }
    // libxml2 hands out UTF-8, so a character above 127 arrives as several bytes: U+00E9 comes as
    // C3 A9 and has to become the single byte E9 again.
    vbuf_owner bytes;
    persist_codepoints_to_bytes(text.data(), static_cast<int>(text.size()), &bytes);
    out->assign(vbuf_notnull(&bytes), static_cast<size_t>(vbuf_length(&bytes)));
    return true;
}

// Lenient by way of strtoll: text without leading digits gives 0, "12x" gives 12, and a value out
// of range is clamped to the 64-bit limits. Callers that need a real number must check the result
// themselves.
int64_t number_of(const std::string &v) { return strtoll(v.c_str(), nullptr, 10); }

char *text_copy(const std::string &v) { return xstrndup(v.data(), v.size()); }

// Frees the old string before storing the copy, so a repeated element replaces the earlier value
// without leaking it. The field must therefore hold null or a string that oqa_free may release.
void set_text(char **field, const std::string &v) {
    oqa_free(*field);
    *field = text_copy(v);
}

void set_vbuf(vbuf_t **field, const std::string &v) { vbuf_setvbuf(field, v.data(), static_cast<int>(v.size())); }

// A "set" block: its key and value.  False when either is missing.
bool set_block(const xmlNode *set, int *key, std::string *value) {
    bool have_key = false, have_value = false;
    for (const xmlNode *c = set->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        std::string v;
        if (named(c, "key") && value_of(c, &v)) {
            *key = static_cast<int>(number_of(v));
            // A key of 0, a negative one or text without digits does not count. The flag follows
            // the last key element, so a valid key followed by "0" makes the block incomplete.
            have_key = *key > 0;
        } else if (named(c, "value") && value_of(c, &v)) {
            *value = v;
            have_value = true;
        }
    }
    return have_key && have_value;
}

// ---- records ---------------------------------------------------------------------------------

bool import_qe(const xmlNode *node) {
    QE *qe = qe_create();
    if (qe == nullptr) return true;
    for (const xmlNode *c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        std::string v;
        if (!value_of(c, &v)) {
            xlog(XLOG_WARNING, "%s: value of %s is not hex, ignored\n", kFn, name_of(c));
            continue;
        }
        // The hold time and the tries count are plain fields of the entry, not options, so they
        // are taken out before the element name is looked up as an option key. The hold time has
        // whole seconds only.
        if (named(c, "holduntil")) {
            qe->holduntil.tv_sec = static_cast<time_t>(number_of(v));
            qe->holduntil.tv_usec = 0;
            continue;
        }
        if (named(c, "tries")) {
            qe->tries = static_cast<int>(number_of(v));
            continue;
        }
        int key;
        // An element named num_ plus digits carries its key as a number: num_1234 gives 1234. The
        // end pointer rejects num_ alone and num_12x, and the range check rejects num_0 and
        // num_70000; all of these become -1 and are skipped below.
        if (strncmp(name_of(c), "num_", 4) == 0) {
            char *end = nullptr;
            long k = strtol(name_of(c) + 4, &end, 10);
            key = end != name_of(c) + 4 && *end == '\0' && k > 0 && k < 65536 ? static_cast<int>(k) : -1;
        } else {
            // Other names are upper-cased before the lookup, so the case used in the file does not
            // matter.
            std::string upper = name_of(c);
            for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            key = zrp_getkey(upper.c_str());
        }
        if (key <= 0) {
            xlog(XLOG_DEBUG, "%s: ignoring unknown key %s\n", kFn, name_of(c));
            continue;
        }
        xlog(XLOG_DEBUG2, "%s: Got value `%s' for key %d\n", kFn, v.c_str(), key);
        int len = static_cast<int>(v.size());
        switch (key) {
        // The id goes through qe_db_set_id so that an id that is not a number keeps its text; an
        // id that function rejects is passed over without ending the record.
        case ZRP_KEY_ID: qe_db_set_id(qe, v.data(), len); break;
        // These two, and the priority below, use the replace calls rather than the add call, so an
        // element of the file takes the place of a value already in the entry.
        case ZRP_KEY_MSGTYPE:
        case ZRP_KEY_STATUS: qe_option_replace2(qe, key, v.data(), len); break;
        case ZRP_KEY_QPRIORITY: qe_option_replaceint(qe, key, static_cast<int>(number_of(v))); break;
        default: qe_option_add2(qe, key, v.data(), len); break;
        }
    }
    const persist_engine_t *e = persist_get_engine();
    // The entry is handed over here and must not be touched or freed afterwards.
    e->queues_insert(qe);
    return true;
}

// Builds one report record by matching child names against tables of field pointers. Unknown
// names, unreadable hex and incomplete option blocks are skipped, so the result is true in each
// case.
bool import_dlr(const xmlNode *node) {
    dlr_t *dlr = dlr_create();
    if (dlr == nullptr) return true;
    for (const xmlNode *c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", kFn, name_of(c));
        std::string v;
        int key = 0;
        // Handled before value_of, because a set holds nested elements and its text content would
        // be key and value run together.
        if (named(c, "set")) {
            if (set_block(c, &key, &v)) zrp_option_add2(&dlr->options, key, v.data(), static_cast<int>(v.size()));
            continue;
        }
        if (!value_of(c, &v)) continue;
        // The tables hold addresses inside this particular record, which is why they are built
        // here and are not static. To carry another plain field, add a row to the table of its
        // type.
        const struct {
            const char *name;
            char **field;
        } texts[] = {{"id", &dlr->id},
                     {"sourceaddr", &dlr->sourceaddr},
                     {"destaddr", &dlr->destaddr},
                     {"keyword", &dlr->keyword},
                     {"keywordin", &dlr->keywordin},
                     {"connectorname", &dlr->connectorname},
                     {"route", &dlr->route},
                     {"xusername", &dlr->xusername},
                     {"dlraddress", &dlr->dlraddress},
                     {"dlrpid", &dlr->dlrpid},
                     {"pluginarg", &dlr->pluginarg},
                     {"remoteip", &dlr->remoteip}};
        const struct {
            const char *name;
            time_t *field;
        } times[] = {{"created", &dlr->created},
                     {"expires", &dlr->expires},
                     {"expired", &dlr->expired},
                     {"submitted", &dlr->submitted},
                     {"donets", &dlr->donets}};
        const struct {
            const char *name;
            int *field;
        } ints[] = {{"status", &dlr->status},
                    {"flags", &dlr->flags},
                    {"sourceaddrton", &dlr->sourceaddrin->ton},
                    {"sourceaddrnpi", &dlr->sourceaddrin->npi},
                    {"destaddrton", &dlr->destaddrin->ton},
                    {"destaddrnpi", &dlr->destaddrin->npi}};
        // Set by the first matching row; it keeps the later tables from taking the same element
        // and lets the special cases below be skipped.
        bool done = false;
        for (const auto &t : texts) {
            if (!done && named(c, t.name)) {
                set_text(t.field, v);
                done = true;
            }
        }
        for (const auto &t : times) {
            if (!done && named(c, t.name)) {
                *t.field = static_cast<time_t>(number_of(v));
                done = true;
            }
        }
        for (const auto &t : ints) {
            if (!done && named(c, t.name)) {
                *t.field = static_cast<int>(number_of(v));
                done = true;
            }
        }
        if (done) continue;
        if (named(c, "sourceaddrin") || named(c, "destaddrin")) {
            typed_address_t *a = named(c, "sourceaddrin") ? dlr->sourceaddrin : dlr->destaddrin;
            // Emptied before the append, so a repeated address element replaces the earlier one
            // where it would otherwise be joined to it. The type and numbering fields of the same
            // address come from elements of their own.
            vbuf_init(&a->address);
            vbuf_append2(&a->address, v.data(), static_cast<int>(v.size()));
        } else if (named(c, "delay")) {
            char *end = nullptr;
            // Seconds, then optionally a dot and microseconds. The part after the dot is read as a
            // whole number, not as a decimal fraction: "2.500000" gives 500000 microseconds and
            // "2.000250" gives 250.
            dlr->delay.tv_sec = static_cast<time_t>(strtoll(v.c_str(), &end, 10));
            dlr->delay.tv_usec = *end == '.' ? strtol(end + 1, nullptr, 10) : 0;
        } else if (named(c, "part")) {
            // The list is created at the first part, so a report without parts keeps the null
            // pointer.
            if (dlr->parts == nullptr) dlr->parts = pbuf_create(4, 4, nullptr);
            char *copy = text_copy(v);
            // Once appended the copy belongs to the list; it is freed here only when there is no
            // list or the append failed.
            if (dlr->parts == nullptr || copy == nullptr || pbuf_append(dlr->parts, copy) != 0) oqa_free(copy);
        }
    }
    // Passes the finished record on; nothing here uses or frees it after this call.
    dlr_import_record(dlr);
    return true;
}

// Builds one translation entry, plus the pool name and lookup key that are not fields of it.
// Returns false, which ends the import, only for a pool that cannot be found.
bool import_sat(const xmlNode *node, time_t now) {
    satentry_t *e = satentry_create();
    if (e == nullptr) return true;
    std::string pool;
    vbuf_owner destkey;
    for (const xmlNode *c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", kFn, name_of(c));
        std::string v;
        if (!value_of(c, &v)) continue;
        // Mind the last row: origdestaddr fills the entry's destaddr field, while the element
        // called destaddr, handled below, is the key under which the entry is added.
        const struct {
            const char *name;
            vbuf_t **field;
        } texts[] = {{"sourceaddr", &e->sourceaddr},   {"sat_sourceaddr", &e->sat_sourceaddr},
                     {"reference", &e->reference},     {"username", &e->username},
                     {"messageid", &e->messageid},     {"route", &e->route},
                     {"references", &e->references},   {"origmessage", &e->origmessage},
                     {"sourcefullname", &e->sourcefullname}, {"destfullname", &e->destfullname},
                     {"subject", &e->subject},         {"origdestaddr", &e->destaddr}};
        bool done = false;
        for (const auto &t : texts) {
            if (!done && named(c, t.name)) {
                set_vbuf(t.field, v);
                done = true;
            }
        }
        if (done) continue;
        if (named(c, "pool")) {
            pool = v;
        } else if (named(c, "destaddr")) {
            vbuf_init(&destkey);
            vbuf_append2(&destkey, v.data(), static_cast<int>(v.size()));
        } else if (named(c, "expire")) {
            e->expire = static_cast<time_t>(number_of(v));
        } else if (named(c, "origmessage_charset")) {
            e->origmessage_charset = static_cast<int>(number_of(v));
        }
    }
    // Looked up only after the loop, since the pool element may follow the others. Until
    // sat_add_entry is called the entry still belongs to this function, so the failure path has to
    // free it.
    satpool_t *p = satpool_find(pool.c_str());
    if (p == nullptr) {
        xlog(XLOG_INFO, "%s: can't find pool `%s'\n", kFn, pool.c_str());
        satentry_free(e);
        return false;
    }
    sat_add_entry(p, &destkey, e, now);
    return true;
}

// Builds a session with its route target, saves it and releases the copy in memory. An option
// block without key or value ends the import here, unlike in a report, where it is skipped.
bool import_kwsession(const xmlNode *node, time_t now) {
    kwsession_t *s = kwsession_create0();
    if (s != nullptr) s->target = routetarget_create();
    if (s == nullptr || s->target == nullptr) {
        kwsession_destroy(s);
        return true;
    }
    routetarget_t *t = s->target;
    // Defaults for a file that lacks these elements. The two are independent afterwards: a
    // lifetime element does not move the expiry time, only an expires element does.
    s->lifetime = KWSESSION_DEFAULT_LIFETIME;
    s->expires = now + KWSESSION_DEFAULT_LIFETIME;
    const storage_routing_t *routing = storage_get_routing();
    for (const xmlNode *c = node->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", kFn, name_of(c));
        std::string v;
        if (named(c, "set")) {
            int key = 0;
            if (!set_block(c, &key, &v)) {
                xlog(XLOG_ERROR, "%s: option of the session without key or value\n", kFn);
                // Nothing has been saved yet, so the half-built session is destroyed whole before
                // the import is stopped.
                kwsession_destroy(s);
                return false;
            }
            zrp_option_t *o = zrp_option_create_string(key, v.data(), static_cast<int>(v.size()));
            // The option belongs to the target's list once appended; after a failed append it is
            // freed here.
            if (o != nullptr && pbuf_append(t->options, o) != 0) zrp_option_free(o);
            continue;
        }
        if (!value_of(c, &v)) continue;
        if (named(c, "id")) {
            s->id = static_cast<int>(number_of(v));
        } else if (named(c, "expires")) {
            s->expires = static_cast<time_t>(number_of(v));
        } else if (named(c, "lifetime")) {
            s->lifetime = static_cast<int>(number_of(v));
        } else if (named(c, "lb")) {
            t->lb = static_cast<int>(number_of(v));
        } else if (named(c, "sourceaddr") || named(c, "destaddr")) {
            vbuf_t *a = named(c, "sourceaddr") ? &s->sourceaddr : &s->destaddr;
            vbuf_init(a);
            vbuf_append2(a, v.data(), static_cast<int>(v.size()));
        } else if (named(c, "username")) {
            oqa_free(t->username);
            t->username = text_copy(v);
        } else if (named(c, "out")) {
            // Each out element adds one more output to the target, so unlike the single-valued
            // fields a repeated one does not replace the last.
            routing->addout(t, v.c_str(), PERSIST_XML_FILE);
        }
    }
    // The save must come before the release, as the session is not kept in memory by this
    // function.
    kwsession_save(s);
    kwsession_free2(s, 0);
    return true;
}

// Walks the top-level elements in file order. A document without a root or with another root name
// imports nothing and still gives 0, and unknown record names are passed over, so 0 means that no
// record was turned down.
int import_doc(xmlDocPtr doc) {
    xmlNode *root = xmlDocGetRootElement(doc);
    if (root == nullptr) return 0;
    xlog(XLOG_DEBUG, "%s: Got child `%s'\n", kFn, name_of(root));
    persistfiles = 1;
    // Read once, so translation entries and sessions of one import are all measured against the
    // same time.
    time_t now = xgetsecs2(kFn);
    if (!named(root, "zav")) return 0;
    for (const xmlNode *c = root->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        bool ok = true;
        if (named(c, "qe")) {
            ok = import_qe(c);
        } else if (named(c, "dlr")) {
            ok = import_dlr(c);
        } else if (named(c, "sat")) {
            ok = import_sat(c, now);
        } else if (named(c, "keywordsession")) {
            ok = import_kwsession(c, now);
        }
        // Stops at the first record that was turned down; the ones before it stay where they were
        // put.
        if (!ok) return 1;
    }
    // Runs once after the loop instead of after each entry, and is reached only when no record
    // stopped the import.
    satpools_persistall();
    return 0;
}

}  // namespace

extern "C" {

int persist_importxml_file(const char *path) {
    if (path == nullptr) path = PERSIST_XML_FILE;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        xlog(XLOG_INFO, "Can't open XML file '%s'\n", path);
        return -1;
    }
    // Opens the queue store before any record is placed; it returns at once when start-up has
    // already opened it.
    qe_db_init();
    xmlDocPtr doc = parse(fd, path);
    // The descriptor can go now, because the parse has read the document into memory and the
    // import works on the tree alone.
    close(fd);
    if (doc == nullptr) return -1;
    int rc = import_doc(doc);
    xmlFreeDoc(doc);
    return rc;
}

int persist_importxml(void) { return persist_importxml_file(PERSIST_XML_FILE); }

int persist_exportxml(const char *path) {
    static const char fn[] = "export_spool";
    if (path == nullptr) path = PERSIST_XML_FILE;
    xlog(XLOG_INFO, "%s: enter\n", fn);
    // O_EXCL makes the existence test and the creation one step, so no other file can slip in
    // between and be overwritten.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            xlog(XLOG_ERROR, "%s: file `%s' already exists\n", fn, path);
        } else {
            xlog(XLOG_ERROR, "%s: can't create `%s', errno %d\n", fn, path, errno);
        }
        return -1;
    }
    // From here the stream owns the descriptor and fclose closes it; only when fdopen fails must
    // it be closed directly.
    FILE *fp = fdopen(fd, "w");
    if (fp == nullptr) {
        close(fd);
        return -1;
    }
    fputs("<zav>\n", fp);
    qe_export(fp);
    dlr_export(fp);
    sat_export(fp);
    kwsession_export(fp);
    fputs("</zav>\n", fp);
    // The stream's error flag is sticky, so one test here covers the writes of all four stores,
    // whose calls return nothing that is checked.
    bool failed = ferror(fp) != 0;
    // The flush moves buffered data to the kernel and fsync then asks for it to reach the disk;
    // the order matters, as fsync knows nothing of the stream's buffer. A full disk may show up
    // only here or in fclose, so each result counts.
    if (fflush(fp) != 0 || fsync(fileno(fp)) != 0) failed = true;
    if (fclose(fp) != 0) failed = true;
    if (failed) {
        xlog(XLOG_ERROR, "%s: writing `%s' failed\n", fn, path);
        // The incomplete file is left in place, so a new export to the same path reports that it
        // exists until it is removed.
        return -1;
    }
    return 0;
}

}  // extern "C"
