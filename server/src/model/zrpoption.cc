// Numbered message options, the option holder and the option keyword table.
#include "model/zrpoption.h"

#include <errno.h>
#include <stdio.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <string_view>
#include <unordered_map>

#include "base/log.h"

namespace {

// ---- the keyword table as data ------------------------------------------

struct KeywordDef {
    // Doubles as the index of the record in the by-number table, so it must stay below
    // ZRP_KEYWORD_SLOTS.
    int key;
    const char *name;
    // Bits such as ZRP_KWH_SYSTEM and ZRP_KWH_DBCOLUMN. They end up in the record's system field,
    // where zrp_issystemkwh and zrp_isdbcolumnkwh test them.
    int flags;
};

// ZRP_KEYWORDS calls the row macro once per keyword, and #name turns the bare identifier into its
// text. Because the array is constexpr, the checks below run on it while compiling, so a bad row
// stops the build instead of surfacing at start-up.
constexpr KeywordDef kKeywords[] = {
#define ZRP_KW_ROW_(k, name, flags) {k, #name, flags},
    ZRP_KEYWORDS(ZRP_KW_ROW_)
#undef ZRP_KW_ROW_
};

// A string comparison that can run at compile time. The loop stops at the first difference or at
// the end of a, and the last test then tells a full match from a prefix: for "ID" and "IDX" it
// compares the terminator with 'X' and gives false.
constexpr bool cstr_equal(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// Strictly ascending keys also rule out duplicate key numbers.
constexpr bool keys_ascending_in_range() {
    // Starting from 0 makes the first comparison refuse key 0 and negative keys as well, in line
    // with the holders, which accept positive keys only.
    int prev = 0;
    for (const auto &kw : kKeywords) {
        if (kw.key <= prev || kw.key >= ZRP_KEYWORD_SLOTS) return false;
        prev = kw.key;
    }
    return true;
}

// A duplicate name would otherwise go unnoticed: emplace in zrp_init_options keeps the entry
// already there, so lookups by that name would give the first key and the second keyword could not
// be found by name.
constexpr bool names_unique() {
    for (size_t i = 0; i < std::size(kKeywords); i++) {
        for (size_t j = i + 1; j < std::size(kKeywords); j++) {
            if (cstr_equal(kKeywords[i].name, kKeywords[j].name)) return false;
        }
    }
    return true;
}

// Adding or removing a keyword means changing this number too, which guards against a row being
// lost or added by accident.
static_assert(std::size(kKeywords) == 206, "the keyword table has 206 keywords");
static_assert(keys_ascending_in_range(), "keyword keys must ascend and stay below the index size");
static_assert(names_unique(), "keyword names must be unique");

constexpr bool names_fit_kwname() {
    for (const auto &kw : kKeywords) {
        // The comparison is >= because the terminating NUL needs a byte of its own.
        // zrp_getkeyword2 relies on this when it copies a name without checking its length.
        if (std::string_view(kw.name).size() >= ZRP_KWNAME_SIZE) return false;
    }
    return true;
}
static_assert(names_fit_kwname(), "every keyword must fit ZRP_KWNAME_SIZE");

// The two indexes built by zrp_init_options: by number (a pointer array
// owning the records) and by name (views into the records' own names).
pbuf_t *zrpkwhs = nullptr;
// The map owns neither its keys nor its values. Both point into records held by zrpkwhs, so it
// must be gone before those records are freed.
std::unordered_map<std::string_view, const zrp_kwh_t *> *zrpkwmap = nullptr;

// Indexed by status - 1, so the order must follow the status numbers: status 1 is DELIVERED and
// status 8, at index 7, is QUEUED.
const char *const kStatusNames[] = {"DELIVERED", "INPROCESS", "FAILED",   "DELETED",
                                    "EXPIRED",   "REJECTED",  "CANCELED", "QUEUED",
                                    "ORPHANED",  "RELAYED",   "UNKNOWN"};

// Indexed directly by operation code. The null entries at 0 and 15 to 19 fill the gaps in the
// numbering, and zrp_opname treats them as unknown.
const char *const kOpNames[] = {
    nullptr,           "LOGON",           "SENDMESSAGE", "LOGOFF",          "BEGINBATCH",
    "ENDBATCH",        "GETCONNECTORINFO", "REFRESH",    "GETCONNECTORQUEUE", "GETORPHANS",
    "QUERYMESSAGE",    "DELETEMESSAGE",   "MODIFYMESSAGE", "KEEPALIVE",     "GETROUTELOG",
    nullptr,           nullptr,           nullptr,       nullptr,           nullptr,
    "PBCREATE",        "PBDELETE",        "PBADD",       "PBUPDATE",        "PBREMOVE",
    "PBLIST",          "REQUESTMESSAGE",  "CONNECTORHOLD", "DBREQUEST",     "GETFIRSTMESSAGE",
    "CONFIRMMESSAGE",  "GETDBINFO",       "RELOAD",      "MOVEMESSAGE",     "FORCECLOSE",
    "RESCHEDULEMESSAGE", "GETPLUGININFO", "GETGROUPINFO", "GETTWINSITEINFO",
};

const char *const kOpRespNames[] = {
    nullptr,
    "LOGON_RESP",
    "SENDMESSAGE_RESP",
    "LOGOFF_RESP",
    "BEGINBATCH_RESP",
    "ENDBATCH_RESP",
    "GETCONNECTORINFO_RESP",
    "REFRESH_RESP",
    "GETCONNECTORQUEUE_RESP",
    "GETORPHANS_RESP",
    "QUERYMESSAGE_RESP",
    "DELETEMESSAGE_RESP",
    "MODIFYMESSAGE_RESP",
    "KEEPALIVE_RESP",
    "GETROUTELOG_RESP",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "PBCREATE_RESP",
    "PBDELETE_RESP",
    "PBADD_RESP",
    "PBUPDATE_RESP",
    "PBREMOVE_RESP",
    "PBLIST_RESP",
    "REQUESTMESSAGE_RESP",
    "CONNECTORHOLD_RESP",
    "DBREQUEST_RESP",
    "GETFIRSTMESSAGE_RESP",
    "CONFIRMMESSAGE_RESP",
    "GETDBINFO_RESP",
    "RELOAD_RESP",
    "MOVEMESSAGE_RESP",
    "FORCECLOSE_RESP",
    "RESCHEDULEMESSAGE_RESP",
    "GETPLUGININFO_RESP",
    "GETGROUPINFO_RESP",
    "GETTWINSITEINFO_RESP",
};
// Both tables cover codes 0 to 38. A new operation needs an entry in each, at the same index, and
// a new count here.
static_assert(std::size(kOpNames) == 39 && std::size(kOpRespNames) == 39);

// Gives zrp_option_free the void pointer signature a pbuf expects for releasing its elements.
void option_free_element(void *p) { zrp_option_free(static_cast<zrp_option_t *>(p)); }

// A null pointer counts as not live, so the result of a failed lookup can be passed straight in.
bool is_live(const zrp_option_t *o) { return o != nullptr && (o->flags & ZRP_OPTION_DELETED) == 0; }

// Rewrites the text form of a numeric value.
void set_number_text(zrp_option_t *o, int64_t v) {
    vbuf_init(&o->vbuf);
    vbuf_appendint64(&o->vbuf, v);
}

using OptionValue = decltype(zrp_option_t::u);

// The numeric setters: a deleted option comes back; a new value or type is
// stored with its text form and marks the option UPDATED.
template <typename T>
void set_number(zrp_option_t *option, zrp_type_t type, T OptionValue::*field, T value) {
    if (option == nullptr) return;
    option->flags &= static_cast<unsigned char>(~ZRP_OPTION_DELETED);
    // Storing the same value again leaves the state alone, so a SAVED option does not turn into
    // UPDATED without a change. A fresh option has type NONE and therefore gets past this test
    // even for the value 0. The deleted flag is already cleared by now, so an equal value still
    // revives the option.
    if (option->valuetype == type && option->u.*field == value) return;
    option->valuetype = type;
    // Clears the whole 64-bit member first. Writing a 32-bit value over an earlier 64-bit one
    // would otherwise leave old bytes beside it.
    option->u.value64 = 0;
    option->u.*field = value;
    set_number_text(option, static_cast<int64_t>(value));
    zrp_option_setstate(option, ZRP_STATE_UPDATED);
}

// The numeric replacers: the key's option (a deleted one too) takes the
// value, else a new one is added.
template <typename T>
void replace_number(zrp_oh_t *oh, int key, T value, void (*set)(zrp_option_t *, T),
                    zrp_option_t *(*add)(zrp_oh_t *, int, T)) {
    // The last argument admits deleted options, so a deleted one is revived and reused rather than
    // joined by a second option with the same key. If the key occurs more than once, the first
    // occurrence is changed and the others stay as they are.
    zrp_option_t *o = zrp_option_getraw(oh, key, 1);
    if (o != nullptr) {
        set(o, value);
    } else {
        add(oh, key, value);
    }
}

// Moves the text storage of src into dst (dst's storage must be released).
// A buffer whose content sits in its own inline bytes must be re-pointed at
// the destination's inline bytes, which is why a plain struct copy is not
// enough.
void move_text(vbuf_t *dst, vbuf_t *src) {
    // Has to be worked out before src is reset below, since afterwards its pointer no longer tells
    // where the text was.
    const bool inline_storage = src->ptr == src->abuf;
    memcpy(dst, src, sizeof(vbuf_t));
    if (inline_storage) dst->ptr = dst->abuf;
    // dst now owns any heap block, so src must forget it. Otherwise releasing both buffers would
    // free the same block twice.
    vbuf_init0(src);
}

// strtol-style conversion of the number a text starts with (base 0: decimal,
// 0x hex, leading-zero octal).  False when no digit was read or it overflows
// an int.
bool parse_c_int(const char *text, int *out) {
    // strtol reports overflow through errno but does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 0);
    // Text after the number is accepted: "12abc" gives 12, "0x1F" gives 31 and "010" gives 8.
    // "3000000000" is refused because it exceeds INT_MAX, even where long could hold it.
    if (end == text || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// A key without a name is written as a question mark and its number, for example "?999:". The
// result in named matters to the callers, which print the value of an unnamed field in hex because
// nothing is known about its content.
void print_field_name(vbuf_t *vbuf, int key, stringcache_get_string_func_t get_string,
                      bool *named) {
    const char *name = get_string != nullptr ? get_string(key) : nullptr;
    if (name != nullptr) {
        vbuf_append(vbuf, name);
        *named = true;
    } else {
        vbuf_appendbyte(vbuf, '?');
        vbuf_appendint(vbuf, key);
        *named = false;
    }
    vbuf_appendbyte(vbuf, ':');
}

}  // namespace

extern "C" {

// ---- keyword table --------------------------------------------------------

void zrp_kwh_free(void *p) {
    // Also the release function of the by-number table, so freeing that table frees each record
    // together with its name.
    auto *kwh = static_cast<zrp_kwh_t *>(p);
    if (kwh == nullptr) return;
    oqa_free(kwh->keyword);
    oqa_free(kwh);
}

void zrp_init_options(void) {
    // A second call does nothing. No lock guards the two indexes, so the first call has to finish
    // before other threads look up keywords.
    if (zrpkwhs != nullptr) return;
    pbuf_t *byKey = pbuf_create(ZRP_KEYWORD_SLOTS, 0, zrp_kwh_free);
    auto *byName = new (std::nothrow) std::unordered_map<std::string_view, const zrp_kwh_t *>();
    if (byKey == nullptr || byName == nullptr) {
        pbuf_free(byKey);
        delete byName;
        return;
    }
    // Makes room for the whole table at once, so the map does not rehash while it is being filled.
    byName->reserve(std::size(kKeywords));
    for (const auto &def : kKeywords) {
        auto *kwh = static_cast<zrp_kwh_t *>(oqa_calloc(1, sizeof(zrp_kwh_t)));
        char *name = xstrdup(def.name);
        // A record belongs to byKey once pbuf_putat has succeeded. When any of the three steps
        // fails, the current record and name are still owned here and are freed by hand, while the
        // records stored earlier go with byKey.
        if (kwh == nullptr || name == nullptr || pbuf_putat(byKey, def.key, kwh) != 0) {
            oqa_free(kwh);
            oqa_free(name);
            pbuf_free(byKey);
            delete byName;
            return;
        }
        kwh->key = def.key;
        kwh->keyword = name;
        kwh->system = def.flags;
        // The view must refer to the record's own copy of the name, which lives as long as the
        // record does.
        byName->emplace(std::string_view(kwh->keyword), kwh);
    }
    // The globals are set after both indexes are complete, so a failed run leaves them null and a
    // later call can try again.
    zrpkwhs = byKey;
    zrpkwmap = byName;
}

void zrp_options_shutdown(void) {
    // The map goes first because its views point into the records freed below. Keyword pointers
    // handed out earlier become invalid here. With both globals null again, zrp_init_options can
    // rebuild the table.
    delete zrpkwmap;
    zrpkwmap = nullptr;
    pbuf_free(zrpkwhs);
    zrpkwhs = nullptr;
}

void dumpstats(void) {}

const zrp_kwh_t *zrp_getkwhfromkey(int key) {
    return static_cast<const zrp_kwh_t *>(pbuf_getat(zrpkwhs, key));
}

const char *zrp_getkeyword(int key) {
    const zrp_kwh_t *kwh = zrp_getkwhfromkey(key);
    return kwh != nullptr ? kwh->keyword : nullptr;
}

// For a known key the result is the table's own string, and kwname, if given, receives a copy. For
// an unknown key the result is kwname itself, filled with the number in hex, such as "0x3e7" for
// 999, or null when there is no buffer. The buffer must have room for ZRP_KWNAME_SIZE bytes.
const char *zrp_getkeyword2(int key, char *kwname) {
    const char *kw = zrp_getkeyword(key);
    if (kw != nullptr) {
        if (kwname != nullptr) strcpy(kwname, kw);
        return kw;
    }
    if (kwname == nullptr) return nullptr;
    snprintf(kwname, ZRP_KWNAME_SIZE, "0x%x", static_cast<unsigned>(key));
    return kwname;
}

const zrp_kwh_t *zrp_getkwh(const char *keyword) {
    if (keyword == nullptr) return nullptr;
    // Names are tried first and are matched with exact case. Text that is no keyword is then read
    // as a number, so both a name and its key number lead to the same record.
    if (zrpkwmap != nullptr) {
        auto it = zrpkwmap->find(std::string_view(keyword));
        if (it != zrpkwmap->end()) return it->second;
    }
    int key = 0;
    if (!parse_c_int(keyword, &key)) return nullptr;
    return zrp_getkwhfromkey(key);
}

int zrp_getkey(const char *keyword) {
    if (keyword == nullptr) return -1;
    const zrp_kwh_t *kwh = zrp_getkwh(keyword);
    if (kwh != nullptr) return kwh->key;
    // Reached when the table has no such entry. A number without a keyword is still a usable key
    // and is returned as it is, which is how this differs from zrp_getkwh. Text that does not
    // start with a number gives -1.
    int key = 0;
    if (!parse_c_int(keyword, &key)) return -1;
    return key;
}

int zrp_option_key_get(const char *keyword) { return zrp_getkey(keyword); }

int zrp_issystemkwh(const zrp_kwh_t *kwh) { return kwh != nullptr && (kwh->system & ZRP_KWH_SYSTEM) != 0; }

int zrp_isdbcolumnkwh(const zrp_kwh_t *kwh) {
    return kwh != nullptr && (kwh->system & ZRP_KWH_DBCOLUMN) != 0;
}

const char *zrp_getstatusstr(int status) {
    if (status < ZRP_STATUS_FIRST || status > ZRP_STATUS_LAST) return "UNKNOWN";
    return kStatusNames[status - 1];
}

int zrp_getstatus(const char *text) {
    if (text == nullptr) return ZRP_STATUS_UNKNOWN;
    // Text made up of digits alone is taken as the status number without a range check, so "99"
    // gives 99. A number too large for an int falls through to the name search, matches nothing
    // and ends as 0.
    if (*text != '\0' && strspn(text, "0123456789") == strlen(text)) {
        errno = 0;
        long v = strtol(text, nullptr, 10);
        if (errno == 0 && v <= INT_MAX) return static_cast<int>(v);
    }
    for (int s = ZRP_STATUS_FIRST; s <= ZRP_STATUS_LAST; s++) {
        if (strcasecmp(text, kStatusNames[s - 1]) == 0) return s;
    }
    return 0;
}

const char *zrp_opname(int op) {
    if (op > 0 && op < static_cast<int>(std::size(kOpNames)) && kOpNames[op] != nullptr) {
        return kOpNames[op];
    }
    // Responses carry the request's code plus 100: for 102, r is 2 and the name is
    // SENDMESSAGE_RESP. The request table ends at 38, so the two ranges cannot overlap. Codes 0,
    // 100 and the gaps fall through to UNKNOWN.
    int r = op - 100;
    if (r > 0 && r < static_cast<int>(std::size(kOpRespNames)) && kOpRespNames[r] != nullptr) {
        return kOpRespNames[r];
    }
    return "UNKNOWN";
}

// ---- single options -------------------------------------------------------

void zrp_option_init(zrp_option_t *option) { zrp_option_init_with_key(option, 0); }

// Starts an option without a value. It is flagged deleted, so the getters treat it as absent until
// a setter stores something and clears the flag. Old contents are overwritten and not released, so
// an option that already holds text must go through zrp_option_clear first.
void zrp_option_init_with_key(zrp_option_t *option, int key) {
    if (option == nullptr) return;
    option->valuetype = ZRP_TYPE_NONE;
    option->state = ZRP_STATE_NEW;
    option->flags = ZRP_OPTION_DELETED;
    option->key = key;
    option->u.value64 = 0;
    vbuf_init0(&option->vbuf);
}

void zrp_option_init_int(zrp_option_t *option, int key, int value) {
    zrp_option_init_with_key(option, key);
    zrp_option_setint(option, value);
}

void zrp_option_init_int64(zrp_option_t *option, int key, int64_t value) {
    zrp_option_init_with_key(option, key);
    zrp_option_setint64(option, value);
}

void zrp_option_init_time(zrp_option_t *option, int key, time_t value) {
    zrp_option_init_with_key(option, key);
    zrp_option_settime(option, value);
}

void zrp_option_init_string(zrp_option_t *option, int key, const char *buf, int len) {
    zrp_option_init_with_key(option, key);
    // A null buf becomes an empty string whatever len says. A negative len passes through and
    // makes zrp_option_setstring measure the text.
    zrp_option_setstring(option, buf != nullptr ? buf : "", buf != nullptr ? len : 0);
}

void zrp_option_init_from(zrp_option_t *dest, const zrp_option_t *source) {
    if (dest == nullptr || source == nullptr) return;
    // This sets the state to NEW, and the lines below leave it so: the copy counts as not yet
    // stored. The flags are taken over, so a deleted source gives a deleted copy. zrp_option_dup
    // adds the state where an exact copy is wanted.
    zrp_option_init_with_key(dest, source->key);
    dest->valuetype = source->valuetype;
    dest->u = source->u;
    dest->flags = source->flags;
    vbuf_append2(&dest->vbuf, vbuf_tostring(&source->vbuf), vbuf_length(&source->vbuf));
}

void zrp_option_clear(zrp_option_t *option) {
    if (option == nullptr) return;
    // Releases the text but not the struct, which suits options living on the stack or inside
    // another object. Heap options go through zrp_option_free.
    vbuf_freeptr(&option->vbuf);
}

zrp_option_t *zrp_option_create(int key) {
    auto *o = static_cast<zrp_option_t *>(oqa_malloc(sizeof(zrp_option_t)));
    // A failed allocation needs no check here: the initialiser and the setters ignore null, so
    // null comes back from the create functions, and zrp_oh_add0 turns it into an error.
    zrp_option_init_with_key(o, key);
    return o;
}

zrp_option_t *zrp_option_create_int(int key, int value) {
    zrp_option_t *o = zrp_option_create(key);
    zrp_option_setint(o, value);
    return o;
}

zrp_option_t *zrp_option_create_int64(int key, int64_t value) {
    zrp_option_t *o = zrp_option_create(key);
    zrp_option_setint64(o, value);
    return o;
}

zrp_option_t *zrp_option_create_time(int key, time_t value) {
    zrp_option_t *o = zrp_option_create(key);
    zrp_option_settime(o, value);
    return o;
}

zrp_option_t *zrp_option_create_string(int key, const char *buf, int len) {
    auto *o = static_cast<zrp_option_t *>(oqa_malloc(sizeof(zrp_option_t)));
    zrp_option_init_string(o, key, buf, len);
    return o;
}

zrp_option_t *zrp_option_dup(const zrp_option_t *option) {
    if (option == nullptr) return nullptr;
    auto *o = static_cast<zrp_option_t *>(oqa_malloc(sizeof(zrp_option_t)));
    if (o == nullptr) return nullptr;
    zrp_option_init_from(o, option);
    o->state = option->state;
    return o;
}

void zrp_option_free(zrp_option_t *option) {
    if (option == nullptr) return;
    vbuf_freeptr(&option->vbuf);
    oqa_free(option);
}

void zrp_option_setstate(zrp_option_t *option, zrp_state_t newstate) {
    if (option == nullptr) return;
    // A NEW option stays NEW when it is changed, because it has not been stored yet and there is
    // no stored value to update. zrp_option_delete depends on this to tell which options it can
    // drop outright.
    if (option->state == ZRP_STATE_NEW && newstate == ZRP_STATE_UPDATED) return;
    option->state = newstate;
}

void zrp_option_setint(zrp_option_t *option, int value) {
    set_number<int32_t>(option, ZRP_TYPE_INT, &OptionValue::value, value);
}

void zrp_option_setint64(zrp_option_t *option, int64_t value) {
    set_number<int64_t>(option, ZRP_TYPE_INT64, &OptionValue::value64, value);
}

void zrp_option_settime(zrp_option_t *option, time_t value) {
    set_number<time_t>(option, ZRP_TYPE_TIME, &OptionValue::tm, value);
}

void zrp_option_setstring(zrp_option_t *option, const char *buf, int len) {
    if (option == nullptr) return;
    option->flags &= static_cast<unsigned char>(~ZRP_OPTION_DELETED);
    if (buf == nullptr) {
        // Kept for callers that empty a value by passing its own length.
        if (option->valuetype == ZRP_TYPE_STRING && len == vbuf_length(&option->vbuf)) {
            vbuf_init(&option->vbuf);
            return;
        }
        buf = "";
        len = 0;
    }
    // A negative len means NUL-terminated text. Values containing NUL bytes need their real
    // length.
    if (len < 0) len = static_cast<int>(strlen(buf));
    // An unchanged string keeps its state, as in the numeric setters. The length is compared
    // first, so memcmp stays within both buffers.
    if (option->valuetype == ZRP_TYPE_STRING && len == vbuf_length(&option->vbuf) &&
        (len == 0 || memcmp(vbuf_tostring(&option->vbuf), buf, static_cast<size_t>(len)) == 0)) {
        return;
    }
    option->valuetype = ZRP_TYPE_STRING;
    option->u.value64 = 0;
    // The old text is dropped before the new text is copied, so buf must not point into this
    // option's own buffer.
    vbuf_init(&option->vbuf);
    vbuf_append2(&option->vbuf, buf, len);
    zrp_option_setstate(option, ZRP_STATE_UPDATED);
}

void zrp_option_setdeleted(zrp_option_t *option, int flag) {
    if (option == nullptr) return;
    if (flag) {
        option->flags |= ZRP_OPTION_DELETED;
    } else {
        option->flags &= static_cast<unsigned char>(~ZRP_OPTION_DELETED);
    }
}

int zrp_option_isdeleted(const zrp_option_t *option) {
    return option != nullptr && (option->flags & ZRP_OPTION_DELETED) != 0;
}

const char *zrp_option_get2(const zrp_option_t *option, int *len) {
    if (!is_live(option)) {
        if (len != nullptr) *len = 0;
        return nullptr;
    }
    if (len != nullptr) *len = vbuf_length(&option->vbuf);
    return vbuf_tostring(&option->vbuf);
}

const char *zrp_option_get(const zrp_option_t *option) { return zrp_option_get2(option, nullptr); }

int zrp_option_getint(const zrp_option_t *option, int def) {
    if (!is_live(option)) return def;
    switch (option->valuetype) {
        case ZRP_TYPE_INT:
            return option->u.value;
        case ZRP_TYPE_TIME:
            // Keeps the low 32 bits rather than clamping, so 4294967297 gives 1. Use
            // zrp_option_gettime for the full value.
            return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(option->u.tm)));
        case ZRP_TYPE_INT64:
            // Values outside the int range stick to the nearest limit: 5000000000 gives
            // 2147483647.
            return static_cast<int>(std::clamp<int64_t>(option->u.value64, INT_MIN, INT_MAX));
        case ZRP_TYPE_STRING: {
            const char *s = vbuf_tostring(&option->vbuf);
            char *end = nullptr;
            long long v = strtoll(s, &end, 10);
            // No digits at the start means no number, and the caller's default is used. Otherwise
            // the leading number counts, so "12abc" gives 12.
            if (end == s) return def;
            return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
        }
        default:
            return def;
    }
}

int64_t zrp_option_getint64(const zrp_option_t *option, int64_t def) {
    if (!is_live(option)) return def;
    switch (option->valuetype) {
        case ZRP_TYPE_INT:
            return option->u.value;
        case ZRP_TYPE_TIME:
            return static_cast<int64_t>(option->u.tm);
        case ZRP_TYPE_INT64:
            return option->u.value64;
        case ZRP_TYPE_STRING: {
            const char *s = vbuf_tostring(&option->vbuf);
            char *end = nullptr;
            long long v = strtoll(s, &end, 10);
            // strtoll itself stops at the 64-bit limits, so an overlong number gives the largest
            // or smallest value and not the default.
            return end == s ? def : static_cast<int64_t>(v);
        }
        default:
            return def;
    }
}

time_t zrp_option_gettime(const zrp_option_t *option, time_t def) {
    if (!is_live(option)) return def;
    return static_cast<time_t>(zrp_option_getint64(option, static_cast<int64_t>(def)));
}

// ---- holders --------------------------------------------------------------

void zrp_oh_init(zrp_oh_t *oh, int size) {
    if (oh == nullptr) return;
    // At least 8 slots are allocated, even for a requested size of 0.
    oh->maxoptions = std::max(size, 8);
    oh->noptions = 0;
    oh->flags = 0;
    oh->options = static_cast<zrp_option_t **>(
        oqa_calloc(static_cast<size_t>(oh->maxoptions), sizeof(zrp_option_t *)));
    // A capacity of 0 records that there is no array, so the next zrp_options_ensure allocates one
    // before anything is stored.
    if (oh->options == nullptr) oh->maxoptions = 0;
}

zrp_oh_t *zrp_options_alloc(int size) {
    if (size < 0) return nullptr;
    auto *oh = static_cast<zrp_oh_t *>(oqa_malloc(sizeof(zrp_oh_t)));
    zrp_oh_init(oh, size);
    return oh;
}

void zrp_oh_clear(zrp_oh_t *oh) {
    if (oh == nullptr) return;
    // Frees the options but keeps the array and its capacity, so the holder can be filled again.
    // Pointers to its options or their text are invalid afterwards.
    for (int i = 0; i < oh->noptions; i++) {
        zrp_option_free(oh->options[i]);
        oh->options[i] = nullptr;
    }
    oh->noptions = 0;
}

void zrp_oh_destroy(zrp_oh_t *oh) {
    if (oh == nullptr) return;
    zrp_oh_clear(oh);
    oqa_free(oh->options);
    oh->options = nullptr;
    oh->maxoptions = 0;
}

void zrp_options_free(zrp_oh_t *oh) {
    if (oh == nullptr) return;
    zrp_oh_destroy(oh);
    oqa_free(oh);
}

zrp_oh_t *zrp_oh_duplicate(const zrp_oh_t *oh) {
    if (oh == nullptr || oh->options == nullptr) return nullptr;
    zrp_oh_t *copy = zrp_options_alloc(oh->maxoptions);
    if (copy == nullptr) return nullptr;
    copy->flags = oh->flags;
    for (int i = 0; i < oh->noptions; i++) {
        // Deleted options are copied too, with their state, so the duplicate can stand in for the
        // original when changes are stored. If any option cannot be copied, the partial holder is
        // freed and null returned.
        zrp_option_t *o = zrp_option_dup(oh->options[i]);
        if (o == nullptr || zrp_options_ensure(copy, 1) != 0) {
            zrp_option_free(o);
            zrp_options_free(copy);
            return nullptr;
        }
        copy->options[copy->noptions++] = o;
    }
    return copy;
}

int zrp_oh_persisted(const zrp_oh_t *oh) { return oh != nullptr && (oh->flags & 1) != 0; }

int zrp_options_ensure(zrp_oh_t *oh, int n) {
    if (oh == nullptr) return -1;
    if (n < 0) n = 0;
    // The strict comparison always leaves one slot spare. With 7 options, a capacity of 8 and n of
    // 1, 7 + 1 is not below 8, so the array grows by max(1, 8 / 2 + 2) = 6 to 14 slots.
    if (oh->noptions + n < oh->maxoptions) return 0;
    int grown = oh->maxoptions + std::max(n, oh->maxoptions / 2 + 2);
    auto *arr = static_cast<zrp_option_t **>(
        oqa_realloc(oh->options, static_cast<size_t>(grown) * sizeof(zrp_option_t *)));
    // On failure the old array is still in place and the holder is unchanged.
    if (arr == nullptr) return -1;
    for (int i = oh->maxoptions; i < grown; i++) arr[i] = nullptr;
    oh->options = arr;
    oh->maxoptions = grown;
    return 0;
}

int zrp_oh_add0(zrp_oh_t *oh, zrp_option_t *option) {
    if (option == nullptr) return -1;
    // The holder takes ownership whether or not this succeeds: a refused option is freed here.
    // After -1 the caller must not touch it again.
    if (oh == nullptr || option->key <= 0 || zrp_options_ensure(oh, 1) != 0) {
        zrp_option_free(option);
        return -1;
    }
    oh->options[oh->noptions++] = option;
    return 0;
}

static zrp_option_t *add_prepared(zrp_oh_t *oh, zrp_option_t *option) {
    return zrp_oh_add0(oh, option) == 0 ? option : nullptr;
}

zrp_option_t *zrp_option_add2(zrp_oh_t *oh, int key, const char *value, int len) {
    // Checked before the option is created, so bad arguments cost no allocation. A null value is
    // not an error and adds an empty string. Existing options with the same key are left in place,
    // so a key can occur several times.
    if (oh == nullptr || key <= 0) return nullptr;
    return add_prepared(oh, zrp_option_create_string(key, value, len));
}

zrp_option_t *zrp_option_add(zrp_oh_t *oh, int key, const char *text) {
    return zrp_option_add2(oh, key, text, -1);
}

zrp_option_t *zrp_option_addbuf(zrp_oh_t *oh, int key, const vbuf_t *value) {
    if (value == nullptr) return zrp_option_add2(oh, key, "", 0);
    return zrp_option_add2(oh, key, vbuf_tostring(value), vbuf_length(value));
}

zrp_option_t *zrp_option_addint(zrp_oh_t *oh, int key, int value) {
    if (oh == nullptr || key <= 0) return nullptr;
    return add_prepared(oh, zrp_option_create_int(key, value));
}

zrp_option_t *zrp_option_addint64(zrp_oh_t *oh, int key, int64_t value) {
    if (oh == nullptr || key <= 0) return nullptr;
    return add_prepared(oh, zrp_option_create_int64(key, value));
}

zrp_option_t *zrp_option_addtime(zrp_oh_t *oh, int key, time_t value) {
    if (oh == nullptr || key <= 0) return nullptr;
    return add_prepared(oh, zrp_option_create_time(key, value));
}

zrp_option_t *zrp_option_addtm(zrp_oh_t *oh, int key, struct tm *value) {
    if (oh == nullptr || key <= 0 || value == nullptr) return nullptr;
    // mktime reads the fields as local time and also normalises the caller's struct in place.
    return zrp_option_addtime(oh, key, mktime(value));
}

zrp_option_t *zrp_option_add2pbuf2(pbuf_t **list, int key, const char *value, int len) {
    if (list == nullptr) return nullptr;
    // The list is created on first use and then owns its options, freeing them along with itself.
    // A list made by the caller keeps whatever release function it was given.
    if (*list == nullptr) {
        *list = pbuf_create(4, 0, option_free_element);
        if (*list == nullptr) return nullptr;
    }
    zrp_option_t *o = zrp_option_create_string(key, value, len);
    if (o == nullptr) return nullptr;
    if (pbuf_append(*list, o) != 0) {
        zrp_option_free(o);
        return nullptr;
    }
    return o;
}

zrp_option_t *zrp_option_add2pbuf(pbuf_t **list, int key, const char *text) {
    // Null text adds nothing here, whereas zrp_option_add2pbuf2 would store an empty string.
    if (text == nullptr) return nullptr;
    return zrp_option_add2pbuf2(list, key, text, -1);
}

zrp_option_t *zrp_option_getraw(const zrp_oh_t *oh, int key, int deletedok) {
    if (oh == nullptr) return nullptr;
    // A linear search that returns the first match in holder order, so with repeated keys the
    // earliest one wins.
    for (int i = 0; i < oh->noptions; i++) {
        zrp_option_t *o = oh->options[i];
        if (o != nullptr && o->key == key && (deletedok || is_live(o))) return o;
    }
    return nullptr;
}

zrp_option_t *zrp_option_get0(const zrp_oh_t *oh, int key) { return zrp_option_getraw(oh, key, 0); }

zrp_option_t *zrp_oh_get_deleted(const zrp_oh_t *oh, int key) {
    if (oh == nullptr) return nullptr;
    for (int i = 0; i < oh->noptions; i++) {
        zrp_option_t *o = oh->options[i];
        // Skips live options with the same key, so a deleted one is found even when a newer live
        // one stands before it.
        if (o != nullptr && o->key == key && !is_live(o)) return o;
    }
    return nullptr;
}

const char *zrp_oh_get2(const zrp_oh_t *oh, int key, int *len) {
    return zrp_option_get2(zrp_option_get0(oh, key), len);
}

const char *zrp_oh_get(const zrp_oh_t *oh, int key) { return zrp_oh_get2(oh, key, nullptr); }

int zrp_oh_getint(const zrp_oh_t *oh, int key, int def) {
    return zrp_option_getint(zrp_option_get0(oh, key), def);
}

int64_t zrp_oh_getint64(const zrp_oh_t *oh, int key, int64_t def) {
    return zrp_option_getint64(zrp_option_get0(oh, key), def);
}

time_t zrp_oh_gettime(const zrp_oh_t *oh, int key, time_t def) {
    return zrp_option_gettime(zrp_option_get0(oh, key), def);
}

int zrp_option_getpbuf(const zrp_oh_t *oh, int key, pbuf_t *list) {
    if (oh == nullptr || list == nullptr) return 0;
    int n = 0;
    for (int i = 0; i < oh->noptions; i++) {
        zrp_option_t *o = oh->options[i];
        if (o != nullptr && o->key == key && is_live(o) &&
            pbuf_append(list, vbuf_tostring(&o->vbuf)) == 0) {
            n++;
        }
    }
    return n;
}

void zrp_option_replace2(zrp_oh_t *oh, int key, const char *value, int len) {
    zrp_option_t *o = zrp_option_getraw(oh, key, 1);
    if (o != nullptr) {
        // Null stores an empty value here, while zrp_option_replace takes null as a request to
        // delete the key.
        zrp_option_setstring(o, value != nullptr ? value : "", value != nullptr ? len : 0);
    } else {
        zrp_option_add2(oh, key, value, len);
    }
}

void zrp_option_replace(zrp_oh_t *oh, int key, const char *text) {
    if (text == nullptr) {
        zrp_option_delete(oh, key);
        return;
    }
    zrp_option_replace2(oh, key, text, -1);
}

void zrp_option_replaceint(zrp_oh_t *oh, int key, int value) {
    replace_number<int>(oh, key, value, zrp_option_setint, zrp_option_addint);
}

void zrp_option_replaceint64(zrp_oh_t *oh, int key, int64_t value) {
    replace_number<int64_t>(oh, key, value, zrp_option_setint64, zrp_option_addint64);
}

void zrp_option_replacetime(zrp_oh_t *oh, int key, time_t value) {
    replace_number<time_t>(oh, key, value, zrp_option_settime, zrp_option_addtime);
}

void zrp_oh_replace0(zrp_oh_t *oh, zrp_option_t *option) {
    if (option == nullptr) return;
    // Takes ownership of the new option in every case. When the key exists, the contents move into
    // the existing struct, so pointers to that option stay valid while pointers to its old text do
    // not. Its state is taken from the new option and not set to UPDATED.
    zrp_option_t *slot = oh != nullptr ? zrp_option_getraw(oh, option->key, 1) : nullptr;
    if (slot == nullptr) {
        zrp_oh_add0(oh, option);
        return;
    }
    vbuf_freeptr(&slot->vbuf);
    slot->valuetype = option->valuetype;
    slot->state = option->state;
    slot->flags = option->flags;
    slot->u = option->u;
    move_text(&slot->vbuf, &option->vbuf);
    // Frees the bare struct: the text has moved to the slot, and the old text was released above.
    oqa_free(option);
}

void zrp_option_delete(zrp_oh_t *oh, int key) {
    if (oh == nullptr || key == 0) return;
    int i = 0;
    while (i < oh->noptions) {
        zrp_option_t *o = oh->options[i];
        if (o == nullptr || o->key != key) {
            i++;
            continue;
        }
        // A NEW option was never stored, so it can vanish. Any other stays in the holder, flagged
        // deleted, where zrp_oh_get_deleted can still find it.
        if (o->state == ZRP_STATE_NEW) {
            zrp_option_free(o);
            oh->noptions--;
            // Fills the gap with the last option, which changes the holder's order. Deleting key 5
            // from 5, 7, 5 (all NEW) first moves the last 5 to the front, where the next pass
            // removes it, leaving 7.
            oh->options[i] = oh->options[oh->noptions];
            oh->options[oh->noptions] = nullptr;
            continue;  // the moved option is examined in this slot
        }
        o->flags |= ZRP_OPTION_DELETED;
        i++;
    }
}

void zrp_oh_copy(const char *id, const zrp_oh_t *src, zrp_oh_t *dest) {
    if (dest == nullptr) return;
    // Added ahead of the copies, so in an empty dest a lookup finds this ID before one brought
    // over from src.
    if (id != nullptr) zrp_option_add(dest, ZRP_KEY_ID, id);
    if (src == nullptr) return;
    for (int i = 0; i < src->noptions; i++) {
        const zrp_option_t *o = src->options[i];
        if (!is_live(o) || o->key <= 0) continue;
        auto *copy = static_cast<zrp_option_t *>(oqa_malloc(sizeof(zrp_option_t)));
        if (copy == nullptr) return;
        // A copy is new to the destination's message: it was never written
        // to that message's rows.
        zrp_option_init_from(copy, o);
        zrp_oh_add0(dest, copy);
    }
}

void zrp_oh_saved(zrp_oh_t *oh) {
    if (oh == nullptr) return;
    for (int i = 0; i < oh->noptions; i++) {
        zrp_option_t *o = oh->options[i];
        // Deleted options keep their state and flag, so their removal is not mistaken for a stored
        // value.
        if (is_live(o) && o->key > 0) o->state = ZRP_STATE_SAVED;
    }
}

void zrp_oh_sort(zrp_oh_t *oh) {
    if (oh == nullptr || oh->noptions < 2) return;
    // std::sort does not keep the order of equal keys, so which of several options with one key is
    // found first may change. The comparison reads both options, so no slot may be null.
    std::sort(oh->options, oh->options + oh->noptions,
              [](const zrp_option_t *a, const zrp_option_t *b) { return a->key < b->key; });
}

// ---- printing -------------------------------------------------------------

int zrp_option_print(const zrp_option_t *option, vbuf_t *vbuf, int flags) {
    if (vbuf == nullptr) return 0;
    if (option == nullptr) return vbuf_length(vbuf);
    const char *text = vbuf_tostring(&option->vbuf);
    const int len = vbuf_length(&option->vbuf);
    // The flags are tested in a fixed order and the first match decides: hex, URL, CDATA, custom
    // option, log. The deleted flag is not looked at here, so callers filter such options
    // themselves.
    if (flags & ZRP_FLAG_HEX) return vbuf_appendhex2(vbuf, text, len);
    if (flags & ZRP_FLAG_URLENCODED) return vbuf_appendurldata2(vbuf, text, len);
    if (flags & ZRP_FLAG_CDATAENCODED) return vbuf_appendcdata2(vbuf, text, len);
    if (flags & ZRP_FLAG_CUSTOM_OPTION) {
        // One length byte, the name, then the value.  The bytes come from
        // clients, so a length byte that claims more than is there leaves
        // the option unprinted instead of reading past its end.
        const int keylen = len > 0 ? static_cast<unsigned char>(text[0]) : -1;
        if (keylen < 0 || 1 + keylen > len) {
            xlog(XLOG_DEBUG, "%s: malformed custom option of %d bytes not printed\n", __func__,
                 len);
            return vbuf_length(vbuf);
        }
        const char *value = text + 1 + keylen;
        const int valuelen = len - 1 - keylen;
        xlog(XLOG_DEBUG2, "%s: custom option has keylen %d, total vbuf len %d, value is `%s'\n",
             __func__, keylen, len, value);
        if (flags & ZRP_FLAG_LOG) {
            logsafe_t safe;
            vbuf_append(vbuf, log_safe(&safe, text + 1, keylen));
        } else {
            vbuf_append2(vbuf, text + 1, keylen);
        }
        if (flags & ZRP_FLAG_CUSTOM_OPTION_FOR_MIME) {
            vbuf_append2(vbuf, ": ", 2);
            return vbuf_append2(vbuf, value, valuelen);
        }
        vbuf_appendbyte(vbuf, '=');
        return vbuf_appendurldata2(vbuf, value, valuelen);
    }
    if (flags & ZRP_FLAG_LOG) {
        logsafe_t safe;
        return vbuf_append(vbuf, log_safe(&safe, text, len));
    }
    return vbuf_append2(vbuf, text, len);
}

void zrp_print(const zrp_oh_t *oh, vbuf_t *vbuf, stringcache_get_string_func_t get_string,
               const int *binaryfields) {
    if (oh == nullptr || vbuf == nullptr) return;
    // Reserves a rough 40 bytes per option to save repeated growth. It is an estimate and not a
    // limit.
    vbuf_ensure(vbuf, 40 * oh->noptions);
    for (int i = 0; i < oh->noptions; i++) {
        const zrp_option_t *o = oh->options[i];
        if (!is_live(o) || o->key <= 0) continue;
        // The separator depends on what is already in the buffer, so the output can continue a
        // line begun by the caller.
        if (vbuf_length(vbuf) > 0) vbuf_appendbyte(vbuf, ' ');
        bool named = false;
        print_field_name(vbuf, o->key, get_string, &named);
        // Unnamed fields are printed in hex from the start. For named ones the list, ended by -1,
        // decides; a null list marks none as binary.
        bool binary = !named;
        for (const int *b = binaryfields; b != nullptr && *b != -1 && !binary; b++) {
            binary = *b == o->key;
        }
        zrp_option_print(o, vbuf, binary ? ZRP_FLAG_HEX : ZRP_FLAG_LOG);
    }
}

void zrp_print_int(vbuf_t *vbuf, int value, int key, stringcache_get_string_func_t get_string) {
    if (vbuf == nullptr) return;
    // The space is written even into an empty buffer, unlike in zrp_print, as the field is meant
    // to follow other text.
    vbuf_appendbyte(vbuf, ' ');
    bool named = false;
    print_field_name(vbuf, key, get_string, &named);
    vbuf_appendint(vbuf, value);
}

void zrp_print_vbuf(vbuf_t *vbuf, const vbuf_t *value, int key,
                    stringcache_get_string_func_t get_string, int flag) {
    if (vbuf == nullptr || vbuf_length(value) == 0) return;
    vbuf_appendbyte(vbuf, ' ');
    bool named = false;
    print_field_name(vbuf, key, get_string, &named);
    // The hex form shows the value in full, including trailing NULs, which the text form below
    // drops.
    if (!named || (flag & ZRP_FLAG_HEX)) {
        vbuf_appendhex2(vbuf, vbuf_tostring(value), vbuf_length(value));
    } else {
        // Trailing NULs end a C-octet string; they are not part of the text.
        int len = vbuf_length(value);
        while (len > 0 && vbuf_tostring(value)[len - 1] == '\0') len--;
        logsafe_t safe;
        vbuf_append(vbuf, log_safe(&safe, vbuf_tostring(value), len));
    }
}

}  // extern "C"
