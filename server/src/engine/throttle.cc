// Throughput throttles.
#include "engine/throttle.h"

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "base/log.h"
#include "base/xtime.h"
#include "engine/connector.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"

namespace {

// Microseconds in a second; times are compared and shifted as one 64-bit count to avoid carrying
// between the two fields of a timeval.
constexpr int64_t kUsec = 1000000;

// CLOCK_MONOTONIC is not affected when the system's date is set, so such a change neither stalls
// senders nor lets a burst through.
void monotonic_clock(struct timeval *now) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    now->tv_sec = ts.tv_sec;
    now->tv_usec = ts.tv_nsec / 1000;
}

// Atomic because the clock and the hook can be replaced while sessions are calling throttle_check.
std::atomic<void (*)(struct timeval *)> g_clock{monotonic_clock};
std::atomic<throttle_user_func_t> g_user_hook{nullptr};

int64_t usecs(const struct timeval &tv) { return static_cast<int64_t>(tv.tv_sec) * kUsec + tv.tv_usec; }

struct timeval from_usecs(int64_t us) {
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(us / kUsec);
    tv.tv_usec = static_cast<suseconds_t>(us % kUsec);
    // Division truncates toward zero, so a negative count needs a borrow: -300000 gives 0 s and
    // -300000 us, which becomes -1 s and 700000 us. tv_usec thus stays within 0 to 999999.
    if (tv.tv_usec < 0) {
        tv.tv_usec += kUsec;
        tv.tv_sec -= 1;
    }
    return tv;
}

// A zero time marks a slot that has held no message yet, which is how calloc leaves them.
bool unused(const struct timeval &tv) { return tv.tv_sec == 0 && tv.tv_usec == 0; }

using Hold = mutex_hold;

// Returns the address of the field, so that callers can replace the direction as well as read it.
// Every type other than THROTTLETYPE_RECEIVE means sending.
throttle1_t **direction(throttle_t *t, int type) {
    return type == THROTTLETYPE_RECEIVE ? &t->throttle_in : &t->throttle_out;
}

// A clock that stepped back (only a replaced clock can): the history keeps
// its spacing, moved back by the step, so the rate holds across it.
void follow_step_back(throttle1_t *t1, const struct timeval &now) {
    int64_t step = usecs(t1->last) - usecs(now);
    // Covers the first call, when there is no earlier reading, and the usual case of a clock that
    // stood still or moved on.
    if (unused(t1->last) || step <= 0) {
        t1->last = now;
        return;
    }
    for (int i = 0; i < t1->max; i++) {
        // With last at 50.0 and now at 47.0 the step is 3 s, so a slot at 49.6 becomes 46.6 and is
        // still 0.4 s old. Empty slots are skipped, since shifting them would make them look used.
        if (!unused(t1->times[i])) t1->times[i] = from_usecs(usecs(t1->times[i]) - step);
    }
    t1->last = now;
}

}  // namespace

extern "C" {

// ---- directions ---------------------------------------------------------

throttle1_t *throttle1_create(int rate) {
    // Null stands for "no limit" to the callers, which is how a rate of -1 switches a direction
    // off.
    if (rate < 0 || rate > THROTTLE_MAX_RATE) return nullptr;
    auto *t1 = static_cast<throttle1_t *>(oqa_calloc(1, sizeof(throttle1_t)));
    if (t1 == nullptr) return nullptr;
    // The ring has one slot per message allowed in a period. Rate 0 cannot have an empty ring, so
    // it becomes one message every 2 seconds; rate 5 is five slots and a period of 1 second.
    t1->max = rate == 0 ? 1 : rate;
    t1->period = rate == 0 ? 2 : 1;
    t1->times = static_cast<struct timeval *>(oqa_calloc(static_cast<size_t>(t1->max), sizeof(struct timeval)));
    if (t1->times == nullptr) {
        oqa_free(t1);
        return nullptr;
    }
    return t1;
}

void throttle1_free(throttle1_t *t1) {
    if (t1 == nullptr) return;
    oqa_free(t1->times);
    oqa_free(t1);
}

void throttle1_increase_time(struct timeval *tv, int msecs) {
    if (tv == nullptr) return;
    *tv = from_usecs(usecs(*tv) + static_cast<int64_t>(msecs) * 1000);
}

// Compares now with the oldest entry of the ring, the message max places back; if that one left
// less than a period ago, the caller must wait out the rest. The call itself books the message, so
// call it once per message, under the throttle's lock, and then sleep for the result.
int throttle1_pause_required(throttle1_t *t1, const struct timeval *now) {
    if (t1 == nullptr || now == nullptr || t1->max <= 0) return 0;
    // Must come before the slot is read, or a clock that went back would make old entries seem to
    // lie in the future.
    follow_step_back(t1, *now);
    int ix = t1->next;
    t1->next = (t1->next + 1) % t1->max;
    struct timeval &slot = t1->times[ix];
    int wait = 0;
    struct timeval diff = from_usecs(0);
    if (!unused(slot)) {
        diff = from_usecs(usecs(*now) - usecs(slot));
        if (diff.tv_sec < t1->period) {
            // At rate 2, messages at 10.0 and 10.0 pass and a third at 10.3 finds the first one
            // 0.3 s old: 1000 - 300 gives 700 ms. Cutting the microseconds down to whole
            // milliseconds rounds the wait up, not down.
            int64_t ms = (static_cast<int64_t>(t1->period) - diff.tv_sec) * 1000 - diff.tv_usec / 1000;
            // Never more than one period, whatever the slot holds.
            if (ms > static_cast<int64_t>(t1->period) * 1000) ms = static_cast<int64_t>(t1->period) * 1000;
            wait = ms > 0 ? static_cast<int>(ms) : 0;
        }
    }
    xlog(XLOG_DEBUG2,
         "%s: current ix %d next ix %d oldest %ld.%06ld now is %ld.%06ld => diff is %ld.%06ld period %d => "
         "delay %d\n",
         "throttle1_pause_required", ix, t1->next, static_cast<long>(slot.tv_sec), static_cast<long>(slot.tv_usec),
         static_cast<long>(now->tv_sec), static_cast<long>(now->tv_usec), static_cast<long>(diff.tv_sec),
         static_cast<long>(diff.tv_usec), t1->period, wait);
    // The slot gets the moment the message will leave, arrival plus wait, so in the example above
    // it holds 11.0 and later messages are measured from there.
    slot = *now;
    throttle1_increase_time(&slot, wait);
    return wait;
}

// ---- throttles ----------------------------------------------------------

throttle_t *throttle_create0(void) {
    // Zeroed memory leaves both directions null, so a new throttle delays nothing until a rate is
    // set.
    auto *t = static_cast<throttle_t *>(oqa_calloc(1, sizeof(throttle_t)));
    if (t == nullptr) return nullptr;
    t->lock = mutex_create_spinlock2("throttle");
    if (t->lock == nullptr) {
        oqa_free(t);
        return nullptr;
    }
    t->throttle_state = THROTTLE_NOT;
    vbuf_init0(&t->typebuf);
    return t;
}

throttle_t *throttle_create(int receive_rate, int send_rate) {
    // Without a limit either way no throttle is made, and throttle_check accepts the null. If just
    // one rate is -1, that direction stays null and unlimited.
    if (receive_rate == -1 && send_rate == -1) return nullptr;
    throttle_t *t = throttle_create0();
    if (t == nullptr) return nullptr;
    t->throttle_in = throttle1_create(receive_rate);
    t->throttle_out = throttle1_create(send_rate);
    return t;
}

// Makes the throttle when t is null, so callers must keep the returned pointer. The direction is
// rebuilt even at an unchanged rate, which forgets its history; throttle_update avoids that.
throttle_t *throttle_setspeed(throttle_t *t, int type, int rate) {
    if (t == nullptr) t = throttle_create0();
    if (t == nullptr) return nullptr;
    Hold h(t->lock);
    throttle1_t **d = direction(t, type);
    throttle1_free(*d);
    *d = throttle1_create(rate);
    return t;
}

void throttle_setspeed2(throttle_t *t, int receive_rate, int send_rate) {
    if (t == nullptr) return;
    // A negative rate here means "leave as it is", whereas in throttle_update it removes the
    // limit. t is not null, so the returned pointer can be ignored.
    if (receive_rate >= 0) throttle_setspeed(t, THROTTLETYPE_RECEIVE, receive_rate);
    if (send_rate >= 0) throttle_setspeed(t, THROTTLETYPE_SEND, send_rate);
}

throttle_t *throttle_update(throttle_t *t, int receive_rate, int send_rate) {
    if (t == nullptr) return throttle_create(receive_rate, send_rate);
    // throttle_check uses a direction under this lock, so none is freed while it is being read;
    // the call may have to wait until a sleeping thread is done.
    Hold h(t->lock);
    // Indexed by the type constants, so the order here has to follow their values.
    const int rates[2] = {send_rate, receive_rate};
    for (int type : {THROTTLETYPE_SEND, THROTTLETYPE_RECEIVE}) {
        throttle1_t **d = direction(t, type);
        int rate = rates[type];
        int slots = rate == 0 ? 1 : rate;
        bool wanted = rate >= 0 && rate <= THROTTLE_MAX_RATE;
        // An unchanged direction keeps its ring; a fresh one would let a full burst through at
        // every update. The period is compared too, because rates 0 and 1 both have one slot.
        if (*d != nullptr && wanted && (*d)->max == slots && (*d)->period == (rate == 0 ? 2 : 1)) continue;
        throttle1_free(*d);
        *d = throttle1_create(rate);
    }
    return t;
}

// The lock is not taken but destroyed, so no other thread may still be using the throttle.
void throttle_destroy(throttle_t *t) {
    if (t == nullptr) return;
    // Comes first because its message prints typebuf, which is freed below.
    throttle_log_reset(t);
    throttle1_free(t->throttle_in);
    throttle1_free(t->throttle_out);
    vbuf_freeptr(&t->typebuf);
    mutex_destroy(t->lock);
    oqa_free(t);
}

int throttle_getspeed(throttle_t *t, int type) {
    if (t == nullptr) return -1;
    Hold h(t->lock);
    throttle1_t *d = *direction(t, type);
    // Returns the number of slots, so rates 0 and 1 both give 1; -1 means no limit in this
    // direction.
    return d != nullptr ? d->max : -1;
}

// The connector's name has precedence: "connector:" and the name when there is one, else "user:"
// and the user's.
void throttle_build_typebuf(vbuf_t *typebuf, const char *connectorname, const char *username) {
    if (typebuf == nullptr) return;
    vbuf_init(typebuf);
    if (connectorname != nullptr) {
        vbuf_append(typebuf, "connector:");
        vbuf_append(typebuf, connectorname);
    } else {
        vbuf_append(typebuf, "user:");
        vbuf_append(typebuf, username != nullptr ? username : "");
    }
}

// Takes no lock itself, since throttle_check calls it with the lock held. The closing line appears
// only if the warning was logged, so short episodes end quietly.
void throttle_log_reset(throttle_t *t) {
    if (t == nullptr) return;
    if (t->throttle_state == THROTTLE_LOGGED) {
        // Both ends count: from 100 to 109 is reported as 10 seconds. The count covers the
        // messages that were delayed.
        xlog(XLOG_INFO, "%s: sustained throttling reset (type=%s), active for %ld secs, %d messages\n",
             "throttle_log_reset", vbuf_tostring(&t->typebuf),
             static_cast<long>(t->throttle_last - t->throttle_start + 1), t->throttle_count);
    }
    t->throttle_state = THROTTLE_NOT;
}

// Books one message and sleeps as long as needed. Along the way it tracks an episode of
// throttling: NOT becomes ACTIVE at the first delay and LOGGED once the warning is out, and a
// single message without a delay ends it.
void throttle_check(throttle_t *t, int type, const char *connectorname, const char *username) {
    static const char fn[] = "throttle_check";
    if (t == nullptr) return;
    Hold h(t->lock);
    throttle1_t *d = *direction(t, type);
    if (d == nullptr) return;
    struct timeval now {};
    g_clock.load()(&now);
    int wait = throttle1_pause_required(d, &now);
    if (wait <= 0) {
        throttle_log_reset(t);
        return;
    }
    // Built at the first delay and then kept, so names passed in later calls do not change the
    // label.
    if (vbuf_length(&t->typebuf) == 0) throttle_build_typebuf(&t->typebuf, connectorname, username);
    xlog(XLOG_DEBUG2, "%s: throttle %p type %d sleeps %d ms\n", fn, static_cast<void *>(t), type, wait);
    time_t secs = xgetsecs2(fn);
    if (t->throttle_state == THROTTLE_NOT) {
        t->throttle_start = secs;
        t->throttle_state = THROTTLE_ACTIVE;
        t->throttle_count = 0;
        xlog(XLOG_DEBUG, "%s: throttle %p activated at %ld\n", fn, static_cast<void *>(t), static_cast<long>(secs));
    } else if (t->throttle_state == THROTTLE_ACTIVE) {
        long limit = dynconf3_get_long_value(nullptr, CONF_THROTTLE_WARNING_LIMIT, 10);
        // With the default limit of 10 and a start at 100, the first delayed message at 110 or
        // later logs the warning. LOGGED then keeps it from being repeated in the same episode.
        if (secs - t->throttle_start >= limit) {
            xlog(XLOG_WARNING, "%s: sustained (>%ld secs) throttling active (type=%s)\n", fn, limit,
                 vbuf_tostring(&t->typebuf));
            t->throttle_state = THROTTLE_LOGGED;
        }
    }
    t->throttle_count++;
    t->throttle_last = secs;
    // The lock stays held: threads sharing the throttle queue up behind it.
    xpause(wait);
}

void throttle_control(throttle_t *t, int type, const char *connectorname) {
    throttle_check(t, type, connectorname, nullptr);
}

// Applies two limits to a received message, first the user's and then the connector's, so the two
// waits can add up.
void throttle_control_cc(connectorchild_t *cc) {
    if (cc == nullptr) return;
    connector_t *c = cc->connector;
    xlog_cb(connectorchild_logcheck, cc, c != nullptr ? c->rotate_params : nullptr, XLOG_DEBUG2, "%s: %s enter\n",
            "throttle_control_cc", cc->nameno);
    throttle_user_func_t user = g_user_hook.load();
    {
        // Held through the user's throttle, its pause included, so that cc->au stays in place
        // while it is used.
        Hold hu(cc->userlock);
        if (cc->au != nullptr) {
            vbuf_t name;
            vbuf_init0(&name);
            mutex_t *ulock = nullptr;
            throttle_t *ut = user(cc->au, &ulock, &name);
            {
                Hold hl(ulock);
                throttle_check(ut, THROTTLETYPE_RECEIVE, nullptr, vbuf_tostring(&name));
            }
            // Freed only after throttle_check, which may read the name for its label.
            vbuf_freeptr(&name);
        }
    }
    // Runs after the user's locks are released, so a wait for the connector does not hold them.
    if (c != nullptr) throttle_check(c->throttle, THROTTLETYPE_RECEIVE, c->name, nullptr);
}

// ---- set-up --------------------------------------------------------------

void throttle_set_clock(void (*clock)(struct timeval *now)) {
    // Null brings back the monotonic clock, so g_clock can be called without a test.
    g_clock.store(clock != nullptr ? clock : monotonic_clock);
}

void throttle_set_user_hook(throttle_user_func_t func) { g_user_hook.store(func); }

throttle_user_func_t throttle_get_user_hook(void) { return g_user_hook.load(); }


}  // extern "C"
