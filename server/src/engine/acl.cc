// Address access lists.
#include "engine/acl.h"

#include "engine/connectorconv.h"

#include <string.h>
#include <strings.h>

#include <atomic>

#include "base/config_reader.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/xstr.h"
#include "engine/connector.h"
#include "engine/connectorlog.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"

// Decides whether a sender or receiver address may pass, using lists read from text files. Loading
// runs from acl_load through acl_load_line to acl_add, which fills one ordered array per address
// type; xacl_get walks the array of the asked type and takes the first entry that answers.
// security_check and security_docheck go through security_findaddress, which combines the two
// lists below with the connector's own two and names the list to blame in the warnings. The
// pointers below are read without a lock, so acl_refresh and acl_shutdown need look-ups to be at
// rest while they swap or free them.
acl_t *blacklist = nullptr;
acl_t *whitelist = nullptr;

namespace {


const char *nn(const char *s) { return s != nullptr ? s : ""; }

// Packs the action into the tree's value pointer, so no memory is needed per address: REJECT is
// stored as the pointer value 3. That is why the trees are created with TREE_FREE_NONE.
void *action_value(int action) { return reinterpret_cast<void *>(static_cast<intptr_t>(action)); }

// Copies the text, so the caller's buffer may be reused for the next line. The zeroed allocation
// leaves tree null, which marks the entry as a single address or a pattern.
aclentry_t *entry_create(const char *user, int action, int flags) {
    auto *e = static_cast<aclentry_t *>(oqa_calloc(1, sizeof(aclentry_t)));
    if (e == nullptr) return nullptr;
    e->user = xstrdup(user);
    e->action = static_cast<acl_action_t>(action);
    e->flags = flags;
    return e;
}

// Builds a temporary key that the caller must release with vbuf_freeptr.
void key_of(vbuf_t *key, const char *address) {
    vbuf_init0(key);
    vbuf_append(key, address);
}

int tree_set(tree_t *tree, const char *address, int action) {
    vbuf_t key;
    key_of(&key, address);
    int rc = tree_setvalue(tree, &key, action_value(action));
    vbuf_freeptr(&key);
    return rc;
}

// Reverses action_value. An address not in the tree comes back as a null pointer, which reads as
// 0, ACL_ACCESS_NONE.
int tree_get(tree_t *tree, const char *address) {
    vbuf_t key;
    key_of(&key, address);
    void *v = tree_getvalue(tree, &key);
    vbuf_freeptr(&key);
    return static_cast<int>(reinterpret_cast<intptr_t>(v));
}

// Hands the result of acl_load_line to the file reader, so its -1 is what ends the reading.
int read_line(void *arg, vbuf_t *line, int) { return acl_load_line(static_cast<acl_load_info_t *>(arg), line); }

// Search callback for xacl_get: a 1 stops the walk at this entry, and the action has by then been
// written into the aclinfo_t, so the element found is not needed itself.
int first_deciding(void *element, void *arg) {
    return xacl_matchuser(static_cast<aclentry_t *>(element), static_cast<aclinfo_t *>(arg));
}

// A null result means either no connector or no such list; xacl_get turns it into NONE, and
// security_findaddress tests the white list for it.
acl_t *connector_list(connectorchild_t *cc, bool black) {
    if (cc == nullptr || cc->connector == nullptr) return nullptr;
    return black ? cc->connector->aclblack : cc->connector->aclwhite;
}

// An unset key gives null rather than an empty list, and the difference matters: a null white list
// restricts nothing, while an empty one rejects every address.
acl_t *load_general(const dynconf3_t *conf, conf_name_t key, int type) {
    vbuf_t *name = nullptr;
    dynconf3_get_string_value(conf, key, &name);
    acl_t *acl = vbuf_length(name) > 0 ? acl_load(vbuf_tostring(name), type) : nullptr;
    vbuf_destroy(name);
    return acl;
}

}  // namespace

extern "C" {

// ---- lists ----------------------------------------------------------------

acl_t *acl_create(void) { return static_cast<acl_t *>(oqa_calloc(1, sizeof(acl_t))); }

// Release function given to pbuf_create in acl_add. The tree needs no work per value, because its
// values are packed actions and not memory.
void aclentry_destroy(void *p) {
    auto *e = static_cast<aclentry_t *>(p);
    if (e == nullptr) return;
    oqa_free(e->user);
    tree_free(e->tree);
    oqa_free(e);
}

void acl_destroy(acl_t *acl) {
    if (acl == nullptr) return;
    pbuf_free(acl->sourceaddrlist);
    pbuf_free(acl->destaddrlist);
    oqa_free(acl);
}

// Keeps file order while grouping exact addresses. The lines a, b, *x, c, d give three entries: a
// tree with a and b, the pattern, and a tree with c and d. A lone exact address stays a plain
// string until a second one follows it directly.
void acl_add(acl_t *acl, const char *address, int action, int usertype) {
    static const char fn[] = "acl_add";
    if (acl == nullptr || address == nullptr) return;
    pbuf_t **list = usertype == ACL_USER_DESTADDR ? &acl->destaddrlist : &acl->sourceaddrlist;
    // The array is made at the first entry of its type, so a null array tells xacl_get that the
    // list says nothing about that type.
    if (*list == nullptr) *list = pbuf_create(100, 100, aclentry_destroy);
    if (*list == nullptr) return;
    xlog(XLOG_DEBUG, "%s: acl user %s added, action %d, type %d\n", fn, address, action, usertype);
    if (xstr_containswildcard(address)) {
        aclentry_t *e = entry_create(address, action, ACLENTRY_PATTERN);
        // The array owns the entry only when the append returns 0; otherwise it is still ours to
        // free.
        if (e != nullptr && pbuf_append(*list, e) != 0) aclentry_destroy(e);
        return;
    }
    int n = pbuf_size(*list);
    auto *last = n > 0 ? static_cast<aclentry_t *>(pbuf_getat(*list, n - 1)) : nullptr;
    // Only the last entry may take the address. Putting it into a tree before an intervening
    // pattern would let it answer ahead of that pattern and change which line decides.
    if (last != nullptr && (last->flags & ACLENTRY_PATTERN) == 0) {
        if (last->tree == nullptr) {
            last->tree = tree_create(TREE_FREE_NONE);
            if (last->tree == nullptr) return;
            xlog(XLOG_DEBUG, "%s: moving user %s to tree at %p\n", fn, nn(last->user),
                 static_cast<void *>(last->tree));
            // The first address moves into the tree with its action, since xacl_matchuser no
            // longer looks at the entry's own user and action once a tree is there.
            tree_set(last->tree, last->user, last->action);
            oqa_free(last->user);
            last->user = nullptr;
        }
        xlog(XLOG_DEBUG, "%s: saving user %s in tree at %p\n", fn, address, static_cast<void *>(last->tree));
        tree_set(last->tree, address, action);
        return;
    }
    aclentry_t *e = entry_create(address, action, 0);
    if (e != nullptr && pbuf_append(*list, e) != 0) aclentry_destroy(e);
}

int acl_load_line(acl_load_info_t *info, vbuf_t *line) {
    static const char fn[] = "acl_load_line";
    if (info == nullptr || line == nullptr) return -1;
    if (matcher_match(&info->matcher, vbuf_tostring(line)) < 0) return -1;
    const char *address = matcher_result(&info->matcher, 1);
    // A line without an address is skipped and the reading goes on.
    if (address == nullptr || *address == '\0') return 0;
    const char *word = matcher_result(&info->matcher, 3);
    const char *type = matcher_result(&info->matcher, 5);
    bool black = info->acltype == ACL_TYPE_BLACK;
    int action = black ? ACL_ACCESS_REJECT : ACL_ACCESS_OK;
    // LOG is accepted in both kinds of list, but OK only in a white list and REJECT only in a
    // black one. So OK in a black list is reported and becomes REJECT. The comparison is
    // case-sensitive, unlike that of the address type below.
    if (*word != '\0') {
        if (strcmp(word, "LOG") == 0) {
            action = ACL_ACCESS_LOG;
        } else if (strcmp(word, black ? "REJECT" : "OK") == 0) {
            action = black ? ACL_ACCESS_REJECT : ACL_ACCESS_OK;
        } else {
            xlog(XLOG_ERROR, "%s: Invalid action `%s' for address `%s' forcing REJECT\n", fn, word, address);
            action = ACL_ACCESS_REJECT;
        }
    }
    int usertype = ACL_USER_SOURCEADDR;
    if (*type != '\0') {
        if (strcasecmp(type, "destaddr") == 0) {
            usertype = ACL_USER_DESTADDR;
        } else if (strcasecmp(type, "sourceaddr") != 0) {
            // The entry is kept as a sender address, the default set above.
            xlog(XLOG_ERROR, "%s: Invalid usertype `%s' for address `%s' forcing SOURCEADDR\n", fn, type, address);
        }
    }
    acl_add(info->acl, address, action, usertype);
    return 0;
}

acl_t *acl_load(const char *filename, int acltype) {
    if (filename == nullptr || *filename == '\0') return nullptr;
    acl_load_info_t info{};
    if (matcher_init(&info.matcher, REGEXP_MATCHER_ACLENTRY) != 0) {
        matcher_destroy(&info.matcher);
        return nullptr;
    }
    // acl_load_line picks the default action and the accepted words by this kind.
    info.acltype = static_cast<acl_type_t>(acltype);
    info.acl = acl_create();
    if (info.acl != nullptr) config_read_with_row(filename, &info, read_line);
    matcher_destroy(&info.matcher);
    return info.acl;
}

// Tries the three forms an entry can have: pattern, tree, single address. On 0 info->action is
// left as it was, so the search can go on with the next entry.
int xacl_matchuser(aclentry_t *e, aclinfo_t *info) {
    if (e == nullptr || info == nullptr || info->user == nullptr) return 0;
    if ((e->flags & ACLENTRY_PATTERN) != 0) {
        if (e->user == nullptr || !xstr_wildcardmatch(e->user, info->user)) return 0;
        info->action = e->action;
        return 1;
    }
    if (e->tree != nullptr) {
        int action = tree_get(e->tree, info->user);
        if (action == ACL_ACCESS_NONE) return 0;
        info->action = static_cast<acl_action_t>(action);
        return 1;
    }
    if (e->user == nullptr || strcmp(e->user, info->user) != 0) return 0;
    info->action = e->action;
    return 1;
}

int xacl_get(acl_t *acl, const char *address, int usertype) {
    if (acl == nullptr || address == nullptr) return ACL_ACCESS_NONE;
    pbuf_t *mine = usertype == ACL_USER_DESTADDR ? acl->destaddrlist : acl->sourceaddrlist;
    pbuf_t *other = usertype == ACL_USER_DESTADDR ? acl->sourceaddrlist : acl->destaddrlist;
    // A white list holding only receivers answers OK for a sender, so it does not reject senders
    // it never mentions. A list with no entries at all answers NONE, which a white list check
    // turns into a rejection.
    if (mine == nullptr) return other != nullptr ? ACL_ACCESS_OK : ACL_ACCESS_NONE;
    aclinfo_t info{address, ACL_ACCESS_NONE};
    if (pbuf_find_rw(mine, first_deciding, &info) == nullptr) return ACL_ACCESS_NONE;
    xlog(XLOG_DEBUG, "%s: found address=%s, type=%d action=%d\n", "xacl_get", address, usertype, info.action);
    return info.action;
}

// ---- checks ------------------------------------------------------------------

int security_findaddress(connectorchild_t *cc, const char *address, int usertype, const char **logger,
                         const char **rejector) {
    static const char fn[] = "security_findaddress";
    const char *dummy_logger = nullptr;
    const char *dummy_rejector = nullptr;
    if (logger == nullptr) logger = &dummy_logger;
    if (rejector == nullptr) rejector = &dummy_rejector;

    // LOG does not end the checks, and a later list that logs overwrites *logger. If the
    // connector's black list says LOG and the server's says REJECT, both outputs are set and
    // security_docheck writes two warnings.
    int r = xacl_get(connector_list(cc, true), address, usertype);
    CCLOG(cc, XLOG_DEBUG, "%s: connector->black returned %d\n", fn, r);
    if (r == ACL_ACCESS_LOG) *logger = "Connector Blacklist";
    if (r == ACL_ACCESS_REJECT) {
        *rejector = "Connector Blacklist";
        return ACL_ACCESS_REJECT;
    }

    r = xacl_get(blacklist, address, usertype);
    CCLOG(cc, XLOG_DEBUG, "%s: global->black returned %d\n", fn, r);
    if (r == ACL_ACCESS_LOG) *logger = "General Blacklist";
    if (r == ACL_ACCESS_REJECT) {
        *rejector = "General Blacklist";
        return ACL_ACCESS_REJECT;
    }

    // A connector without a white list restricts nothing here, as the
    // server's list does when it has none.
    acl_t *cwhite = connector_list(cc, false);
    // In a white list NONE means rejected, where a black list lets it through. A missing list also
    // yields NONE, so its absence has to be tested before the look-up.
    if (cwhite != nullptr) {
        r = xacl_get(cwhite, address, usertype);
        CCLOG(cc, XLOG_DEBUG, "%s: connector->white returned %d\n", fn, r);
        if (r == ACL_ACCESS_LOG) *logger = "Connector Whitelist";
        if (r == ACL_ACCESS_REJECT || r == ACL_ACCESS_NONE) {
            *rejector = "Connector Whitelist";
            return ACL_ACCESS_REJECT;
        }
    }

    if (whitelist == nullptr) return ACL_ACCESS_OK;
    r = xacl_get(whitelist, address, usertype);
    CCLOG(cc, XLOG_DEBUG, "%s: global->white returned %d\n", fn, r);
    if (r == ACL_ACCESS_LOG) *logger = "General Whitelist";
    if (r == ACL_ACCESS_REJECT || r == ACL_ACCESS_NONE) {
        *rejector = "General Whitelist";
        return ACL_ACCESS_REJECT;
    }
    return ACL_ACCESS_OK;
}

void security_build_entry(connectorchild_t *cc, vbuf_t *text, const char *kind, const char *address,
                          const char *verb, const char *listname) {
    if (text == nullptr) return;
    vbuf_init(text);
    vbuf_append(text, nn(kind));
    vbuf_append(text, " ");
    vbuf_append(text, nn(address));
    if (cc != nullptr) {
        // The peer address is shared with other threads, so it is copied into the text while
        // userlock is held.
        mutex_lock(cc->userlock);
        if (cc->remoteip != nullptr && *cc->remoteip != '\0') {
            vbuf_append(text, " from IP ");
            vbuf_append(text, cc->remoteip);
        }
        mutex_unlock(cc->userlock);
    }
    vbuf_append(text, " acccessing connector ");
    vbuf_append(text, cc != nullptr && cc->connector != nullptr ? nn(cc->connector->name) : "");
    vbuf_append(text, " ");
    vbuf_append(text, nn(verb));
    vbuf_append(text, " by the ");
    vbuf_append(text, nn(listname));
}

// The result is OK or REJECT, never LOG, because security_findaddress reports logging only through
// its output.
int security_docheck(connectorchild_t *cc, const char *address, int usertype) {
    if (address == nullptr || *address == '\0') return ACL_ACCESS_OK;
    const char *kind = usertype == ACL_USER_DESTADDR ? "Receiver" : "Sender";
    CCLOG(cc, XLOG_DEBUG, "%s: %s %s address `%s'\n", "security_docheck", cc_nameno(cc), kind,
          address);
    const char *logger = nullptr;
    const char *rejector = nullptr;
    int r = security_findaddress(cc, address, usertype, &logger, &rejector);
    // One buffer serves both warnings, as security_build_entry empties it before writing.
    vbuf_owner text;
    if (logger != nullptr) {
        security_build_entry(cc, &text, kind, address, "logged", logger);
        periodic_entry(cc, XLOG_WARNING, &text);
    }
    if (rejector != nullptr) {
        security_build_entry(cc, &text, kind, address, "rejected", rejector);
        periodic_entry(cc, XLOG_WARNING, &text);
    }
    return r;
}

int security_check(connectorchild_t *cc, QE *qe, int usertype) {
    int key;
    if (usertype == ACL_USER_SOURCEADDR)
        key = ZRP_KEY_SOURCEADDR;
    else if (usertype == ACL_USER_DESTADDR)
        key = ZRP_KEY_DESTADDR;
    else
        return ACL_ACCESS_OK;
    // A message without the option yields a null address here, which passes.
    int r = security_docheck(cc, qe_option_get(qe, key), usertype);
    if (r != ACL_ACCESS_REJECT) return r;
    connector_log_reject(cc, qe, CONNECTOR_EVENT_REJECT, 3, "acl");
    return r;
}

// ---- set-up ---------------------------------------------------------------------

void acl_refresh(const dynconf3_t *conf) {
    // The old lists are freed before the new files are read, so the server has no general lists
    // during the load.
    acl_shutdown();
    blacklist = load_general(conf, CONF_BLACKLIST, ACL_TYPE_BLACK);
    whitelist = load_general(conf, CONF_WHITELIST, ACL_TYPE_WHITE);
}

// Resetting the pointers allows a second call and lets acl_refresh begin with this one.
void acl_shutdown(void) {
    acl_destroy(blacklist);
    acl_destroy(whitelist);
    blacklist = whitelist = nullptr;
}

}  // extern "C"
