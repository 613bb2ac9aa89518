// Notifiers for connector state, queue sizes and floods.
#include "engine/notifier.h"

#include <ctype.h>
#include <limits.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <string>

#include "base/log.h"
#include "engine/connector.h"
#include "engine/connectorintake.h"
#include "engine/connectorqueue.h"
#include "engine/connectorroute.h"
#include "engine/queue.h"
#include "model/qe.h"

namespace {


// Longest interval or threshold accepted: a rule is for people, and the
// not-before time must not overflow.
constexpr long kMaxNumber = 1000000000L;

// A state outside the five cases yields an empty string, so the notification text then reads "has
// new state ." with nothing before the full stop.
const char *state_name(int state) {
    switch (state) {
        case 1: return "CONN";
        case 2: return "IDLE";
        case 3: return "ERROR";
        case 4: return "DEAD";
        case 8: return "BOUND";
        default: return "";
    }
}

bool is_name_char(int ch) { return isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_'; }

void free_rule(void *p) { notifier_free(static_cast<notifier_t *>(p)); }
// Frees the rule list of one type. Together with free_rule it makes a single pbuf_free of the
// outer list release the lists and the notifiers in them.
void free_rules(void *p) { pbuf_free(static_cast<pbuf_t *>(p)); }

// Gives the rule list for one type, with NOTIFIER_* as the slot index, or null when there is
// nothing to check. A missing child, connector, outer list or an empty inner list all give null,
// so the notify_* functions return before they build or log anything.
pbuf_t *rules_of(connectorchild_t *cc, int type) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c == nullptr || c->notifiers == nullptr)
        return nullptr;
    auto *rules = static_cast<pbuf_t *>(pbuf_getat(c->notifiers, type));
    return rules != nullptr && pbuf_size(rules) > 0 ? rules : nullptr;
}

// Strictly earlier: equal times give false. Microseconds count only when the seconds are equal, so
// 5.900000 is earlier than 6.100000 although its tv_usec is larger.
bool earlier(const struct timeval &a, const struct timeval &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// The key of an option name; 0 (logged) for a name that is not a
// client-settable keyword.
int option_key(const std::string &name, const char *fn) {
    const zrp_kwh_t *kwh = zrp_getkwh(name.c_str());
    // zrp_getkwh also reads numbers; only a keyword spelled out is a name.
    if (kwh == nullptr || kwh->keyword == nullptr || name != kwh->keyword || zrp_issystemkwh(kwh)) {
        xlog(XLOG_ERROR, "%s: invalid option name `%s'\n", fn, name.c_str());
        return 0;
    }
    return kwh->key;
}

// Builds a message with the text on the child and hands it to the rule.
void send_text(notifier_t *n, connectorchild_t *cc, const vbuf_t *text) {
    QE *qe = connector_createqe(cc);
    if (qe == nullptr)
        return;
    qe_option_replace2(qe, ZRP_KEY_MESSAGE, vbuf_tostring(text), vbuf_length(text));
    notifier_notify(n, cc, qe);
}

}  // namespace

notifier_t *notifier_create(void) {
    // Zeroed memory leaves not_before at 0, so a new rule is due at its first event.
    auto *n = static_cast<notifier_t *>(oqa_calloc(1, sizeof(notifier_t)));
    if (n == nullptr)
        return nullptr;
    n->lock = mutex_create2();
    if (n->lock == nullptr) {
        oqa_free(n);
        return nullptr;
    }
    vbuf_init(&n->connector);
    vbuf_init(&n->destaddr);
    zrp_oh_init(&n->oh, 4);
    return n;
}

// The lock is destroyed with the rule, so no thread may hold it or still be inside notifier_notify
// with this rule.
void notifier_free(notifier_t *n) {
    if (n == nullptr)
        return;
    vbuf_freeptr(&n->connector);
    vbuf_freeptr(&n->destaddr);
    zrp_oh_destroy(&n->oh);
    mutex_destroy(n->lock);
    oqa_free(n);
}

// Parses one rule character by character: type, an optional threshold, interval, connector,
// destination, then optional name=value pairs split by commas. "QUEUESIZE>500:10m:ops:admin" gives
// value 500, interval 600, connector "ops" and destination "admin". The caller owns the result;
// every refusal frees the half-built rule and gives null.
notifier_t *notifier_create_from_str(const char *text, int *type) {
    static const char *const fn = "notifier_create_from_str";
    if (text == nullptr)
        return nullptr;
    xlog(XLOG_DEBUG2, "%s: parse `%s'\n", fn, text);
    enum State { kType, kThreshold, kInterval, kUnitDone, kConnector, kDest, kOptName, kOptValue };
    State state = kType;
    int rtype = -1;
    long value = 0, interval = 0;
    int unit = 1;
    bool have_digits = false;
    int optkey = 0;
    std::string word, connector, dest, name, optvalue;
    notifier_t *n = notifier_create();
    if (n == nullptr)
        return nullptr;
    auto refuse = [&]() -> notifier_t * {
        notifier_free(n);
        return nullptr;
    };
    auto bad_separator = [&](char ch) {
        xlog(XLOG_ERROR, "%s: invalid separator `%c' after interval in `%s'\n", fn, ch, text);
        return refuse();
    };
    for (const char *p = text; *p != '\0'; ++p) {
        char ch = *p;
        switch (state) {
            case kType:
                if (isalpha(static_cast<unsigned char>(ch))) {
                    word += ch;
                } else if (ch == ':' && (word == "STATECHANGE" || word == "FLOOD")) {
                    rtype = word == "FLOOD" ? NOTIFIER_FLOOD : NOTIFIER_STATE_CHANGE;
                    state = kInterval;
                } else if (ch == '>' && word == "QUEUESIZE") {
                    rtype = NOTIFIER_QUEUE_SIZE_OVER;
                    state = kThreshold;
                } else {
                    // The precision p - text + 1 prints the text up to and including the character
                    // that was refused.
                    xlog(XLOG_ERROR, "%s: unknown notifier type `%.*s'\n", fn, static_cast<int>(p - text + 1),
                         text);
                    return refuse();
                }
                break;
            case kThreshold:
                if (isdigit(static_cast<unsigned char>(ch))) {
                    value = value * 10 + (ch - '0');
                    have_digits = true;
                    // Tested after each digit, so the number is refused as soon as it passes the
                    // limit: 1000000000 is accepted, 1000000001 is not.
                    if (value > kMaxNumber)
                        return bad_separator(ch);
                } else if (ch == ':' && have_digits) {
                    state = kInterval;
                    // Reset so that the threshold's digits do not count for the interval;
                    // otherwise "QUEUESIZE>5:m" would pass with an interval of 0.
                    have_digits = false;
                } else {
                    return bad_separator(ch);
                }
                break;
            case kInterval:
                if (isdigit(static_cast<unsigned char>(ch))) {
                    interval = interval * 10 + (ch - '0');
                    have_digits = true;
                    if (interval > kMaxNumber)
                        return bad_separator(ch);
                } else if (have_digits && (ch == 'm' || ch == 's')) {
                    // The unit is one letter, and kUnitDone accepts nothing but ':' after it, so
                    // "5ms" is refused at the 's'. Without a unit the number counts as seconds.
                    unit = ch == 'm' ? 60 : 1;
                    state = kUnitDone;
                } else if (have_digits && isalpha(static_cast<unsigned char>(ch))) {
                    xlog(XLOG_ERROR, "%s: unknown time unit %c in `%s'\n", fn, ch, text);
                    return refuse();
                } else if (ch == ':' && have_digits) {
                    state = kConnector;
                } else {
                    return bad_separator(ch);
                }
                break;
            case kUnitDone:
                if (ch != ':')
                    return bad_separator(ch);
                // The connector name that follows is only collected, not looked up.
                // notifier_notify resolves it at each firing, so a rule may name a connector that
                // does not exist yet.
                state = kConnector;
                break;
            case kConnector:
                if (ch == ':')
                    state = kDest;
                else
                    connector += ch;
                break;
            case kDest:
                if (ch == ':')
                    state = kOptName;
                else
                    dest += ch;
                break;
            case kOptName:
                if (ch == '=') {
                    // The key is resolved as soon as '=' is reached and kept in optkey until the
                    // value ends, at a comma or at the end of the text.
                    optkey = option_key(name, fn);
                    if (optkey == 0)
                        return refuse();
                    state = kOptValue;
                    optvalue.clear();
                } else if (is_name_char(ch)) {
                    name += ch;
                } else {
                    xlog(XLOG_ERROR, "%s: invalid character `%c' in option name in `%s'\n", fn, ch, text);
                    return refuse();
                }
                break;
            case kOptValue:
                // Only a comma ends a value, so it may contain ':' and '=' but cannot contain a
                // comma.
                if (ch == ',') {
                    zrp_option_add2(&n->oh, optkey, optvalue.data(), static_cast<int>(optvalue.size()));
                    state = kOptName;
                    name.clear();
                } else {
                    optvalue += ch;
                }
                break;
        }
    }
    // A rule may end in just two places: in a non-empty destination or in an option value. A
    // trailing ':' or ',' leaves the parser in kOptName and is refused, as is a text that stops in
    // an earlier field.
    if (!(state == kDest && !dest.empty()) && state != kOptValue) {
        xlog(XLOG_ERROR, "%s: notifier config `%s' missing one or more fields\n", fn, text);
        return refuse();
    }
    // The last value has no comma behind it, so the loop has not added it yet.
    if (state == kOptValue)
        zrp_option_add2(&n->oh, optkey, optvalue.data(), static_cast<int>(optvalue.size()));
    n->interval = static_cast<int>(interval * unit);
    n->value = static_cast<int>(value);
    vbuf_append2(&n->connector, connector.data(), static_cast<int>(connector.size()));
    vbuf_append2(&n->destaddr, dest.data(), static_cast<int>(dest.size()));
    xlog(XLOG_DEBUG2, "%s: notifier at %p has type %d (value %d) and interval %d, notify via `%s' to `%s'\n", fn,
         static_cast<void *>(n), rtype, n->value, n->interval, connector.c_str(), dest.c_str());
    // Set only on success; after a refusal the caller's variable keeps its old value.
    if (type != nullptr)
        *type = rtype;
    return n;
}

// Builds a list with one slot per notifier type, each null or a list of that type's rules in
// configuration order. It is all or nothing: one bad text frees everything built so far and gives
// null, which is also the result for an empty input list.
pbuf_t *notifier_create_from_list(const pbuf_t *texts) {
    static const char *const fn = "notifier_create_from_list";
    int count = texts != nullptr ? pbuf_size(texts) : 0;
    if (count == 0)
        return nullptr;
    xlog(XLOG_DEBUG2, "%s: creating %d notifier%s\n", fn, count, count > 1 ? "s" : "");
    pbuf_t *all = pbuf_create(NOTIFIER_TYPES, NOTIFIER_TYPES, free_rules);
    if (all == nullptr)
        return nullptr;
    // Fills each slot with null, so that a type can be used directly as an index below and in
    // rules_of.
    for (int i = 0; i < NOTIFIER_TYPES; ++i)
        pbuf_append(all, nullptr);
    for (int i = 0; i < count; ++i) {
        int type = -1;
        notifier_t *n = notifier_create_from_str(static_cast<const char *>(pbuf_getat(texts, i)), &type);
        if (n == nullptr) {
            pbuf_free(all);
            return nullptr;
        }
        auto *rules = static_cast<pbuf_t *>(pbuf_getat(all, type));
        if (rules == nullptr) {
            rules = pbuf_create(4, 4, free_rule);
            if (rules == nullptr) {
                // The new rule is in no list yet, so freeing the outer list would not reach it.
                notifier_free(n);
                pbuf_free(all);
                return nullptr;
            }
            // Stored in the outer list before the rule is appended, so a later failure frees it
            // through pbuf_free(all).
            pbuf_putat(all, type, rules);
        }
        pbuf_append(rules, n);
    }
    return all;
}

// Addresses the message and queues it on the rule's connector. Call it with n->lock held; it
// returns with the lock held. The message is consumed in every case, so the caller must not touch
// it afterwards.
void notifier_notify(notifier_t *n, connectorchild_t *cc, QE *qe) {
    connector_t *target = connector_getbyname(vbuf_tostring(&n->connector));
    if (target == nullptr) {
        qe_free(qe);
        return;
    }
    qe_option_replace2(qe, ZRP_KEY_ROUTE, vbuf_tostring(&n->connector), vbuf_length(&n->connector));
    qe_option_replace2(qe, ZRP_KEY_DESTADDR, vbuf_tostring(&n->destaddr), vbuf_length(&n->destaddr));
    // Applied last, so an option of the rule replaces a value already set under the same key,
    // including the message text from send_text. The queue is still the target looked up above.
    for (int i = 0; i < n->oh.noptions; ++i) {
        const zrp_option_t *o = n->oh.options[i];
        if (o != nullptr && !zrp_option_isdeleted(o))
            qe_option_replace2(qe, o->key, vbuf_tostring(&o->vbuf), vbuf_length(&o->vbuf));
    }
    // Routing runs without the rule's lock, so other threads checking this rule need not wait for
    // it. The rule must stay allocated meanwhile, as it is locked again below.
    mutex_unlock(n->lock);
    // Queued directly on the target; takes the message whatever the result.
    int rc = connector_routeto(cc, qe, ROUTE_QFLAGS_MESSAGE, target, nullptr);
    if (rc != 0)
        CCLOG(cc, XLOG_DEBUG, "%s: %s notification to `%s' not queued: %d\n", "notifier_notify", cc->nameno,
              vbuf_tostring(&n->connector), rc);
    mutex_lock(n->lock);
}

void notifier_state_change(notifier_t *n, connectorchild_t *cc, int state) {
    vbuf_t text{};
    vbuf_init(&text);
    vbuf_append(&text, "Connector instance ");
    vbuf_append(&text, cc->nameno);
    vbuf_append(&text, " has new state ");
    vbuf_append(&text, state_name(state));
    vbuf_append(&text, ".\n");
    send_text(n, cc, &text);
    vbuf_freeptr(&text);
}

void notifier_queue_size(notifier_t *n, connectorchild_t *cc, int size) {
    vbuf_t text{};
    vbuf_init(&text);
    vbuf_append(&text, "Connector ");
    vbuf_append(&text, connector_name(cc->connector));
    vbuf_append(&text, " has queue size ");
    vbuf_appendint(&text, size);
    vbuf_append(&text, ".\n");
    send_text(n, cc, &text);
    vbuf_freeptr(&text);
}

// A null destination is written as empty text.
void notifier_flood(notifier_t *n, connectorchild_t *cc, const char *destination) {
    vbuf_t user{}, text{};
    vbuf_init(&user);
    vbuf_init(&text);
    connector_get_username(cc, &user);
    vbuf_append(&text, "Flooding by ");
    vbuf_appendbuf(&text, &user);
    vbuf_append(&text, " on ");
    vbuf_append(&text, cc->nameno);
    vbuf_append(&text, " to destination ");
    vbuf_append(&text, destination != nullptr ? destination : "");
    vbuf_append(&text, ".\n");
    send_text(n, cc, &text);
    vbuf_freeptr(&user);
    vbuf_freeptr(&text);
}

namespace {

// The common firing loop; `fire` sends one rule's notification when its
// time has come.  `size` is the queue size for QUEUESIZE rules, computed on
// the first rule that needs it.
template <typename Fire>
void fire_rules(pbuf_t *rules, int type, connectorchild_t *cc, Fire fire) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    // Marks the queue size as not yet computed. It is passed on as -1 for the other types, whose
    // callbacks ignore it.
    int size = -1;
    for (int i = 0; i < pbuf_size(rules); ++i) {
        auto *n = static_cast<notifier_t *>(pbuf_getat(rules, i));
        if (n == nullptr)
            continue;
        mutex_lock(n->lock);
        // A rule that fired at 100.5 with interval 60 has not_before 160.5; events up to and
        // including that moment are dropped, not saved for later.
        if (earlier(n->not_before, now)) {
            if (type == NOTIFIER_QUEUE_SIZE_OVER && size < 0)
                size = connector_queuesize(cc->connector, now.tv_sec, 1) + 1;
            if (type != NOTIFIER_QUEUE_SIZE_OVER || size > n->value) {
                // Moved before firing, because notifier_notify drops the lock while routing;
                // another thread that gets in then finds the rule not due and does not send a
                // second notice. A queue rule below its threshold does not reach this and stays
                // due.
                n->not_before = now;
                n->not_before.tv_sec += n->interval;
                fire(n, size);
            }
        }
        mutex_unlock(n->lock);
    }
}

}  // namespace

void notify_state_change(connectorchild_t *cc, int state) {
    pbuf_t *rules = rules_of(cc, NOTIFIER_STATE_CHANGE);
    if (rules == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s new state 0x%02x, checking %d notifiers\n", "notify_state_change", cc->nameno,
          state, pbuf_size(rules));
    fire_rules(rules, NOTIFIER_STATE_CHANGE, cc, [&](notifier_t *n, int) { notifier_state_change(n, cc, state); });
}

void notify_queue_size(connectorchild_t *cc) {
    pbuf_t *rules = rules_of(cc, NOTIFIER_QUEUE_SIZE_OVER);
    if (rules == nullptr)
        return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s queue size changed, checking %d notifiers\n", "notify_queue_size", cc->nameno,
          pbuf_size(rules));
    fire_rules(rules, NOTIFIER_QUEUE_SIZE_OVER, cc,
               [&](notifier_t *n, int size) { notifier_queue_size(n, cc, size); });
}

void notify_flood(connectorchild_t *cc, const char *destination) {
    pbuf_t *rules = rules_of(cc, NOTIFIER_FLOOD);
    if (rules == nullptr)
        return;
    vbuf_t user{};
    vbuf_init(&user);
    // Fetched here for the log line only; notifier_flood gets the name again for each rule that
    // fires.
    connector_get_username(cc, &user);
    CCLOG(cc, XLOG_DEBUG, "%s: %s flooding by `%s' to `%s'\n", "notify_flood", cc->nameno,
          vbuf_tostring(&user), destination != nullptr ? destination : "");
    vbuf_freeptr(&user);
    fire_rules(rules, NOTIFIER_FLOOD, cc, [&](notifier_t *n, int) { notifier_flood(n, cc, destination); });
}

