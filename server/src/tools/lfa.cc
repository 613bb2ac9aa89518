/*
 * Pairs the requests and replies found in PDU logs and reports how long the round trips took, by
 * connector, split value, direction and hour of day. zavlfa_main collects the log sets, process
 * turns each matching line into a pdu_t, and session_add_pdu finds the partner by transaction
 * number. A round trip then feeds two smoothers (the session's and its connector's) and the
 * session's histogram of the current hour. Figures move upwards: current hour to hour of day,
 * session to connector at a change of day and at close, connector to the run's total. Options,
 * totals and the output stream live in the global zav, so two runs cannot overlap. zav_init comes
 * first, and sessions must be closed before zav_report, which reads only what they have handed
 * over.
 */
#include "tools/lfa.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

// State of the one run in progress; zav_init resets it, so a second run in the same process starts
// afresh.
zav_t zav;

namespace {

// Weight of the newest sample in smooth_update. 0.01 lets a session's level follow roughly its
// last hundred round trips; the connector, fed by all its sessions, follows about the last ten
// thousand.
constexpr double kSessionAlpha = 0.01;
constexpr double kConnectorAlpha = 0.0001;
constexpr double kWindow = 0.9;

const char *direction_text(int d) { return d == DIRECTION_OUTGOING ? "outgoing" : "incoming"; }

// Falls back to stdout while no stream has been set, so the reporting functions can be called
// without zav_init.
FILE *out() { return zav.out != nullptr ? zav.out : stdout; }

// A decimal number filling the whole text; false otherwise (or on overflow).
bool decimal(std::string_view text, int *value) {
    // 11 characters are enough for the longest int, "-2147483648".
    if (text.empty() || text.size() > 11) return false;
    std::string s(text);
    char *end = nullptr;
    errno = 0;
    const long v = strtol(s.c_str(), &end, 10);
    // *end rejects trailing text such as "12a". The range test is needed where long is wider than
    // int, since strtol then accepts 3000000000 without setting errno.
    if (errno != 0 || end == s.c_str() || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

// Microseconds since the epoch. The cast comes before the multiplication so that the product is
// formed in 64 bits even where time_t is narrower.
int64_t usecs_of(const pdu_t *p) {
    return static_cast<int64_t>(p->tv.tv_sec) * 1000000 + static_cast<int64_t>(p->tv.tv_usec);
}

// Whole hours since the epoch of a record's time.
int hours_of(const pdu_t *p) { return static_cast<int>(p->tv.tv_sec / 3600); }

// Passes year, month, day, hour, minute and second in that order; a format with fewer conversions
// leaves the later ones out, as the date-only one in session_update_pdu does.
void print_date(const char *fmt_head, const pdu_t *p) {
    fprintf(out(), fmt_head, p->tm.tm_year + 1900, p->tm.tm_mon + 1, p->tm.tm_mday, p->tm.tm_hour, p->tm.tm_min,
            p->tm.tm_sec);
}

statistics_t *stats_of(keyed_stats_t *k, int direction) {
    return direction == DIRECTION_OUTGOING ? k->stats_outgoing.get() : k->stats_incoming.get();
}

}  // namespace

// ---- Averages -----------------------------------------------------------------

void average_init(average_t *a) { *a = average_t{0, 0.0, 0.0}; }

// Running mean and sum of squared deviations, without keeping the values. Adding 2 and then 4: the
// mean goes 2, 3 and s goes 0, 2, so the variance is 2 / 2 = 1.
void average_add(average_t *a, double y) {
    a->n++;
    const double delta = y - a->mean;
    a->mean += delta / a->n;
    // Uses the old mean (in delta) and the new one, so it must follow the update of the mean.
    a->s += delta * (y - a->mean);
}

// Gives the same result as if the source's values had been added to the target one by one; the
// source is left as it is.
void average_combine(average_t *target, const average_t *source) {
    // Also covers two empty averages, for which n would be 0 and the divisions below 0 / 0.
    if (source->n == 0) return;
    if (target->n == 0) {
        *target = *source;
        return;
    }
    // Sums of squared deviations add, plus the spread between the means;
    // a weighted mean of the two sums would shrink the deviation with
    // every merge.
    const double n = static_cast<double>(target->n) + source->n;
    const double delta = source->mean - target->mean;
    // Needs the target's old count, as does the mean, so the count is raised last. Merging {n 1,
    // mean 2, s 0} with {n 1, mean 4, s 0}: delta is 2, s becomes 4 * 1 * 1 / 2 = 2 and the mean
    // 3.
    target->s = target->s + source->s + delta * delta * target->n * source->n / n;
    target->mean = (target->n * target->mean + source->n * source->mean) / n;
    target->n += source->n;
}

double average_mean(const average_t *a) { return a->mean; }
// For averages taken over ln(1 + v), as buckets_add does: exp(mean) - 1 leads back to the scale of
// v.
double average_logmean(const average_t *a) { return std::exp(a->mean) - 1; }
// Population deviation (divided by n). The max keeps a tiny negative s from rounding out of the
// square root.
double average_stddev(const average_t *a) { return a->n > 0 ? std::sqrt(std::max(0.0, a->s / a->n)) : 0.0; }
// One deviation below the mean, and below it one above, taken on the log scale and then converted
// back; the two limits are therefore not equally far from average_logmean.
double average_stddev_left(const average_t *a) { return std::exp(a->mean - average_stddev(a)) - 1; }
double average_stddev_right(const average_t *a) { return std::exp(a->mean + average_stddev(a)) - 1; }

// ---- Histograms -----------------------------------------------------------------

void buckets_init(buckets_t *b) {
    // An inverted window marks "not set yet": 64 lies above ln(1 + v) of any 64-bit value (about
    // 43.7) and 0 below that of any recorded one, so the first buckets_get_limits moves both ends.
    b->expected_floor = 64;
    b->expected_ceil = 0;
    std::fill(std::begin(b->buckets), std::end(b->buckets), 0);
    average_init(&b->avg);
}

// Two buckets per doubling: from 4 on, bucket i takes the values above 2^((i-1)/2) up to 2^(i/2).
// 8 gives 2 * 3 = 6; 1000 gives 19.93, rounded up to 20. The last bucket also takes whatever lies
// beyond it.
int buckets_value_to_index(int64_t v) {
    if (v < 0) return 0;
    // Small values are their own index, which also keeps 0 away from log2.
    if (v < 4) return static_cast<int>(v);
    const double i = std::ceil(2 * std::log2(static_cast<double>(v)));
    return i >= LFA_BUCKETS - 1 ? LFA_BUCKETS - 1 : static_cast<int>(i);
}

// The upper limit of a bucket, the reverse of buckets_value_to_index: 20 gives 2^10 = 1024, 5
// gives 5.66, rounded to 6.
int64_t buckets_index_to_value(double i) {
    if (i < 0) return 0;
    if (i < 4) return static_cast<int64_t>(std::ceil(i));
    if (i >= 124) return INT64_MAX;  // 2^62 and more: beyond any round trip
    return std::llround(std::exp2(i / 2));
}

void buckets_add(buckets_t *b, int64_t v) {
    if (v <= 0) return;  // zero is not recorded; negatives never reach here
    b->buckets[buckets_value_to_index(v)]++;
    // Averaged on the ln(1 + v) scale, so that a single very long round trip hardly shifts the
    // mean. avg.n counts the same values as the buckets and serves elsewhere as the number of
    // entries.
    average_add(&b->avg, std::log1p(static_cast<double>(v)));
}

// Adds the counts and the average of source to target. With clear the source's counts and average
// go back to zero, so that nothing is counted twice at the next transfer; its window stays.
void buckets_add_all(buckets_t *target, buckets_t *source, int clear) {
    for (int i = 0; i < LFA_BUCKETS; i++) {
        target->buckets[i] += source->buckets[i];
        if (clear) source->buckets[i] = 0;
    }
    // The window is taken over from the source, not merged, even when the source is empty. A
    // caller that wants to keep the target's window has to save it, as statistics_report_latency
    // does.
    target->expected_floor = source->expected_floor;
    target->expected_ceil = source->expected_ceil;
    average_combine(&target->avg, &source->avg);
    if (clear) average_init(&source->avg);
}

void buckets_get_limits(buckets_t *b) {
    // The window is kept on the ln(1 + x) scale, where +-0.9 is a factor
    // of about 2.5 either way.
    const double e = average_mean(&b->avg);
    // The window moves only when the mean has left it. With a window of 4.1 to 5.9 and a mean of
    // 6.5, the ceiling becomes 7.4 and the floor 5.6; a mean of 5 changes nothing.
    if (e > b->expected_ceil) {
        b->expected_ceil = e + kWindow;
        if (e - kWindow > b->expected_floor) b->expected_floor = e - kWindow;
    }
    // The same downwards, and the second half of the first setting: from the start values 64 and 0
    // a mean of 5 sets the ceiling to 5.9 above and the floor to 4.1 here.
    if (b->expected_floor > e) {
        b->expected_floor = e - kWindow;
        if (b->expected_ceil > e + kWindow) b->expected_ceil = e + kWindow;
    }
}

void buckets_report(const buckets_t *b, FILE *o) {
    int first = -1, last = -1;
    long total = 0;
    for (int i = 0; i < LFA_BUCKETS; i++) {
        if (b->buckets[i] == 0) continue;
        if (first < 0) first = i;
        last = i;
        total += b->buckets[i];
    }
    fputs("   Limit    Count    Ratio\n", o);
    if (first < 0) return;
    long cumulative = 0;
    for (int i = first; i <= last; i++) {
        cumulative += b->buckets[i];
        fprintf(o, "%8u  %7d  %02.6lf\n", static_cast<unsigned>(buckets_index_to_value(i)), b->buckets[i],
                static_cast<double>(cumulative) / static_cast<double>(total));
    }
}

// ---- Statistics ---------------------------------------------------------------

statistics_t *statistics_create(void) {
    // The caller owns the result. The two -1 values work together: no real hour equals last_hour,
    // so the first round trip enters the change of hour, and current_index below 0 makes the flush
    // there do nothing.
    auto *st = new statistics_t;
    st->last_hour = -1;
    st->current_index = -1;
    std::fill(std::begin(st->n_slow), std::end(st->n_slow), 0);
    std::fill(std::begin(st->n_really_slow), std::end(st->n_really_slow), 0);
    buckets_init(&st->current_bucket);
    for (buckets_t &b : st->latency_buckets) buckets_init(&b);
    return st;
}

// Ends the hour being collected: compares it with the history of the same hour of day, then merges
// it into that history. The comparison has to come first, or the hour would be measured against
// itself.
void statistics_flush_bucket(statistics_t *st, const char *direction, const char *split_value) {
    if (st->current_index < 0) return;
    const int h = st->current_index;
    buckets_t *H = &st->latency_buckets[h];
    buckets_t *C = &st->current_bucket;
    // Both sides need at least 100 entries. The hour is slow when its mean exceeds the history's
    // upper limit times the tolerance. With a history of mean 6.0 and deviation 0.5 on the log
    // scale that limit is exp(6.5) - 1 = 664, and an hour of mean 6.6 (734) exceeds it.
    if (H->avg.n > 99 && C->avg.n > 99 &&
        average_logmean(&C->avg) > average_stddev_right(&H->avg) * zav.tolerance) {
        // Separates a shift of the whole hour from a wide spread. Against the history's lower
        // limit of 244 (5.5), an hour of mean 6.6 and deviation 0.4 starts at 492 and is really
        // slow; with deviation 1.5 it starts at 163 and counts as slow only.
        if (average_stddev_left(&C->avg) > average_stddev_left(&H->avg)) {
            st->n_really_slow[h]++;
            // The counter was raised just above, so the divisor is at least 1.
            fprintf(out(), "%s: Criteria 2, once per %d:", "statistics_flush_bucket", H->avg.n / st->n_really_slow[h]);
        } else {
            st->n_slow[h]++;
            fprintf(out(), "%s: Criteria 1, once per %d:", "statistics_flush_bucket", H->avg.n / st->n_slow[h]);
        }
        fprintf(out(), " hour %02d entries %d with %s traffic for split_value `%s'\n", h, H->avg.n, direction,
                split_value != nullptr ? split_value : "");
    }
    buckets_add_all(H, C, 1);
    // The clearing merge leaves the window alone; this resets it too. current_index stays, so a
    // repeated flush finds no entries and adds none.
    buckets_init(C);
}

// Adds one round trip of x microseconds to the hour of its reply. Hours since the epoch detect the
// change, so 14:00 today and 14:00 tomorrow are two hours, though both are filed under index 14.
void statistics_roundtrip(statistics_t *st, int64_t x, const pdu_t *reply, const char *direction,
                          const char *split_value) {
    const int hour = hours_of(reply);
    if (hour != st->last_hour) {
        // Must run before current_index changes, because the flush files the finished hour under
        // the old index.
        statistics_flush_bucket(st, direction, split_value);
        st->current_index = reply->tm.tm_hour;
        st->last_hour = hour;
    }
    buckets_add(&st->current_bucket, x);
}

// Transfers the flushed hours only. The hour still in current_bucket stays with the source until
// statistics_flush_bucket has run.
void statistics_add_all_buckets(statistics_t *target, statistics_t *source, int clear) {
    for (int h = 0; h < 24; h++) {
        buckets_add_all(&target->latency_buckets[h], &source->latency_buckets[h], clear);
        target->n_slow[h] += source->n_slow[h];
        target->n_really_slow[h] += source->n_really_slow[h];
        if (clear) source->n_slow[h] = source->n_really_slow[h] = 0;
    }
}

// Prints the totals over the 24 hours of day, from flushed hours only. A connector name selects
// the one-line form; null selects the form with the histogram of the total.
void statistics_report_latency(statistics_t *st, const char *direction, const char *connector, int print_ratios) {
    buckets_t total;
    buckets_init(&total);
    long slow = 0, really_slow = 0;
    for (int h = 0; h < 24; h++) {
        buckets_t *b = &st->latency_buckets[h];
        if (b->avg.n == 0) continue;
        if (print_ratios) {
            fprintf(out(), "Roundtrip count for hour %02d: %d\n", h, b->avg.n);
            buckets_report(b, out());
        }
        // Stores the window in st itself; statistics_report_throughput depends on this side
        // effect.
        buckets_get_limits(b);
        // buckets_add_all would replace the total's window with that of the hour, so it is put
        // back afterwards.
        const double floor_ = total.expected_floor, ceil_ = total.expected_ceil;
        buckets_add_all(&total, b, 0);
        total.expected_floor = floor_;
        total.expected_ceil = ceil_;
        slow += st->n_slow[h];
        really_slow += st->n_really_slow[h];
    }
    const int n = total.avg.n;
    // Without entries there is nothing to print, and the shares below would divide by zero.
    if (n <= 0) return;
    if (connector != nullptr) {
        fprintf(out(),
                "%s: Total %s roundtrips on connector %s: %d, slow %.6f really slow %.6f left %.0f mean %.0f "
                "right %.0f\n",
                "statistics_report_latency", direction, connector, n, static_cast<double>(slow) / n,
                static_cast<double>(really_slow) / n, average_stddev_left(&total.avg),
                average_logmean(&total.avg), average_stddev_right(&total.avg));
    } else {
        fprintf(out(),
                "%s: For all hours, a total of %d %s roundtrips, slow %.6f really slow %.6f left %.0f mean %.0f "
                "right %.0f\n",
                "statistics_report_latency", n, direction, static_cast<double>(slow) / n,
                static_cast<double>(really_slow) / n, average_stddev_left(&total.avg),
                average_logmean(&total.avg), average_stddev_right(&total.avg));
        buckets_report(&total, out());
    }
}

void statistics_report_throughput(statistics_t *st, const char *direction) {
    // Has to come first: it computes the windows that the loop below prints.
    statistics_report_latency(st, direction, nullptr, 0);
    for (int h = 0; h < 24; h++) {
        const buckets_t *b = &st->latency_buckets[h];
        if (b->avg.n == 0 || b->expected_ceil <= 0) continue;
        // Limits in microseconds, printed only when they are numbers a
        // round trip can be.
        const double lo = std::expm1(b->expected_floor), hi = std::expm1(b->expected_ceil);
        // Written as negated comparisons so that a NaN is skipped as well. A window of 4.1 to 5.9
        // passes and is printed as 59 to 364.
        if (!(hi > 0) || !(hi < 9.2e18) || !(lo > -1) || !(lo < 9.2e18)) continue;
        fprintf(out(), "Latency window between %" PRId64 " and %" PRId64 " at hour %02d\n",
                static_cast<int64_t>(std::llround(std::max(0.0, lo))), static_cast<int64_t>(std::llround(hi)), h);
    }
}

// ---- Keyed lists ----------------------------------------------------------------

keyed_stats_t *keyed_stats_create(keyed_list_t *list, const std::string &value) {
    // Creates the entry when it is absent. Statistics that exist already are kept, so calling this
    // for a known value loses nothing. The pointer leads into the list, which keeps ownership.
    keyed_stats_t &k = (*list)[value];
    k.value = value;
    if (!k.stats_outgoing) k.stats_outgoing.reset(statistics_create());
    if (!k.stats_incoming) k.stats_incoming.reset(statistics_create());
    return &k;
}

keyed_stats_t *keyed_list_find_or_create(keyed_list_t *list, const std::string &value) {
    auto it = list->find(value);
    if (it != list->end()) return &it->second;
    return keyed_stats_create(list, value);
}

// Creates the values the target lacks. Clearing empties the source's figures but keeps its
// entries, so pointers to them stay usable; session_update_pdu relies on that.
void keyed_list_add_all(keyed_list_t *target, keyed_list_t *source, int clear) {
    for (auto &[value, src] : *source) {
        keyed_stats_t *dst = keyed_list_find_or_create(target, value);
        statistics_add_all_buckets(dst->stats_outgoing.get(), src.stats_outgoing.get(), clear);
        statistics_add_all_buckets(dst->stats_incoming.get(), src.stats_incoming.get(), clear);
    }
}

void keyed_list_report_latency(keyed_list_t *list, const char *connector, int print_ratios) {
    for (auto &[value, k] : *list) {
        // The empty value holds the round trips without a split value and gets no heading.
        if (!value.empty()) fprintf(out(), "%s: key value `%s'\n", "keyed_list_report_latency", value.c_str());
        statistics_report_latency(k.stats_outgoing.get(), "outgoing", connector, print_ratios);
        statistics_report_latency(k.stats_incoming.get(), "incoming", connector, print_ratios);
    }
}

void keyed_list_flush_and_report_throughput(keyed_list_t *list) {
    for (auto &[value, k] : *list) {
        if (list->size() > 1)
            fprintf(out(), "%s: key value `%s'\n", "keyed_list_flush_and_report_throughput", value.c_str());
        // The last hour is still in current_bucket, so each direction is flushed before its
        // report, or that hour would be missing.
        statistics_flush_bucket(k.stats_incoming.get(), "incoming", value.c_str());
        statistics_report_throughput(k.stats_incoming.get(), "incoming");
        statistics_flush_bucket(k.stats_outgoing.get(), "outgoing", value.c_str());
        statistics_report_throughput(k.stats_outgoing.get(), "outgoing");
    }
}

// ---- Smoothing ------------------------------------------------------------------

void median_init(median_t *m) {
    // -1 stands for "no median yet" and remains until five values have arrived.
    m->filled = 0;
    m->next_ix = 0;
    m->current = -1;
    std::fill(std::begin(m->values), std::end(m->values), 0.0);
    std::fill(std::begin(m->values2), std::end(m->values2), 0.0);
    std::fill(std::begin(m->previous_values), std::end(m->previous_values), 0.0);
}

// Median of the last five values, held in a ring. Returns 1 on every fifth call, the signal to
// feed the next level. 10, 50, 20, 40, 30 give the median 30 and return 1; then 60 replaces 10,
// the median becomes 40 and the result is 0.
int median_update(median_t *m, double value) {
    m->values[m->next_ix] = value;
    int wrapped = 0;
    if (++m->next_ix == 5) {
        m->next_ix = 0;
        m->filled = 1;
        wrapped = 1;
    }
    if (m->filled) {
        // Sorted in a copy, because values has to keep the order of arrival for the next
        // replacement.
        std::copy(std::begin(m->values), std::end(m->values), std::begin(m->values2));
        std::sort(std::begin(m->values2), std::end(m->values2));
        std::copy(std::begin(m->values2), std::end(m->values2), std::begin(m->previous_values));
        m->current = m->values2[2];
    }
    return wrapped;
}

void smooth_init(smooth_t *s, double alpha) {
    s->alpha = std::min(alpha, 0.9);
    s->alpha_target = alpha;
    // -1 marks "no sample yet". The first sample cannot be mistaken for it, as ln(1 + x) is at
    // least 0 for the x that session_update_pdu lets through.
    s->expected = -1;
    s->variance = 1;
    s->stddev = 1;
    for (auto &row : s->factors) std::fill(std::begin(row), std::end(row), 0.0);
    for (median_t &m : s->median) median_init(&m);
}

// Centres the factors in use on zero, so that they and the base level cannot drift apart in
// opposite directions. Five factors 0.1 to 0.5 have the mean 0.3 and become -0.2 to 0.2; the
// result is 1.2. A sample adds up four factors, one per row, hence the 4 * m that the caller puts
// on the base level.
double smooth_normalize(smooth_t *s) {
    // Factors within a tenth of alpha of zero (0.001 for a session) count as not in use; they
    // neither enter the mean nor get shifted.
    const double limit = s->alpha / 10;
    int active = 0;
    double sum = 0;
    for (auto &row : s->factors)
        for (double f : row)
            if (f < -limit || f > limit) {
                active++;
                sum += f;
            }
    if (active < 5) return 0;
    const double m = sum / active;
    for (auto &row : s->factors)
        for (double &f : row)
            if (f < -limit || f > limit) f -= m;
    return 4 * m;
}

// Models ln(1 + x) as a base level plus four factors: the hour of the reply and three fields of
// the request. Each sample adjusts the base by alpha and the factors by a tenth. do_median also
// feeds the medians.
void smooth_update(smooth_t *s, int64_t x, const pdu_t *request, const pdu_t *reply, int do_median) {
    const double y = std::log1p(static_cast<double>(x));
    if (s->expected == -1) {
        s->expected = y;
        return;
    }
    // The mask keeps field values within the 256 columns of a row.
    const int ix[4] = {reply->tm.tm_hour & 0xFF, request->data_coding & 0xFF, request->esm_class & 0xFF,
                       request->registered_delivery & 0xFF};
    double F = 0;
    for (int k = 0; k < 4; k++) F += s->factors[k][ix[k]];
    const double base = y - F;
    const double e = s->alpha * base + (1 - s->alpha) * s->expected;
    for (int k = 0; k < 4; k++) {
        // Moves the factor a tenth of the way to what the base and the other three leave over. F
        // stays the old sum throughout, so the order of the rows does not matter. With factors of
        // 0, alpha 0.01, a level of 6 and y = 7: e is 6.01 and each factor becomes 0.1 * 0.99 =
        // 0.099.
        double &f = s->factors[k][ix[k]];
        f = 0.9 * f + 0.1 * (y - (F - f + e));
    }
    // Exponentially weighted variance. It needs the previous level, which is why s->expected is
    // replaced only at the very end.
    s->variance = s->alpha * (base - e) * (base - s->expected) + (1 - s->alpha) * s->variance;
    s->stddev = std::sqrt(std::max(0.0, s->variance));
    const double correction = smooth_normalize(s);
    if (do_median) {
        int level = 0;
        // A cascade: a level passes its median on only when its ring wraps, so level k is fed once
        // per 5^k samples. Level 1 sees every 5th, level 3 every 125th.
        while (level < LFA_MEDIAN_LEVELS) {
            // Level 0 takes the round trip itself.  With the corrections
            // removed the medians could never show a slow period: the
            // factors learn a tenth of every residual per sample, so a
            // slowdown is absorbed into them within a dozen samples.
            const double v = level == 0 ? static_cast<double>(x) : s->median[level - 1].current;
            if (!median_update(&s->median[level], v)) break;
            level++;
        }
        // level is now the last level fed.
        if (level >= 3) {
            fprintf(out(), "%s: medians: %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f\n", "smooth_update",
                    s->median[0].current, s->median[1].current, s->median[2].current, s->median[3].current,
                    s->median[4].current, s->median[5].current, s->median[6].current);
        }
    }
    // The correction returns to the base level what smooth_normalize took out of the factors.
    s->expected = e + correction;
}

// Figures are on the ln(1 + x) scale: a base level of 6.00 means about 402 microseconds, and a
// factor of 0.69 about twice the time. Without a sample nothing is printed.
void smooth_report(const smooth_t *s, const char *label) {
    if (s->expected == -1) return;
    fprintf(out(), "%s: adjustments for %s traffic, with base level %.2f\n", "smooth_report", label, s->expected);
    for (int h = 0; h < 24; h++) fprintf(out(), "hour %2d: %.2f\n", h, s->factors[0][h]);
    static const char *const kNames[] = {"data_coding", "esm_class", "registered_delivery"};
    for (int k = 1; k < 4; k++)
        for (int v = 0; v < 256; v++)
            if (s->factors[k][v] < -0.001 || s->factors[k][v] > 0.001)
                fprintf(out(), "%s %3d: %.2f\n", kNames[k - 1], v, s->factors[k][v]);
}

// Returns 1 when the medians from level 2 up, as far as they are filled, stay within a factor of
// two, both inside a level and across levels. Without a filled level there is nothing against
// stability, so the result is 1.
int smooth_stable(const smooth_t *s) {
    bool examined = false;
    double smallest = 0, largest = 0;
    for (int level = 2; level < LFA_MEDIAN_LEVELS && s->median[level].filled; level++) {
        const median_t &m = s->median[level];
        // values2 is sorted, so these are the largest and the smallest of the level.
        if (m.values2[4] > 2 * m.values2[0]) return 0;
        if (!examined || m.values2[0] < smallest) smallest = m.values2[0];
        if (!examined || m.values2[4] > largest) largest = m.values2[4];
        examined = true;
    }
    if (!examined) return 1;
    // A level at zero or below has no quota to speak of.
    if (!(smallest > 0)) return 0;
    // With level 2 spanning 100 to 180 and level 3 spanning 90 to 170, the quota is 180 / 90 = 2,
    // which still counts as stable.
    const double quota = largest / smallest;
    fprintf(out(), "%s: quota %.2f\n", "smooth_stable", quota);
    return quota <= 2 ? 1 : 0;
}

// ---- Sessions and connectors ------------------------------------------------------

session_t *session_create(lfa_connector_t *c, int instance) {
    auto *s = new session_t;
    // 0 is no day of the month, so the first dated round trip already prints a "stats before"
    // line, with no figures yet.
    s->last_summary_at = 0;
    s->connector = c;
    s->instance = instance;
    s->notified_slow[0] = s->notified_slow[1] = 0;
    smooth_init(&s->smooth[0], kSessionAlpha);
    smooth_init(&s->smooth[1], kSessionAlpha);
    return s;
}

// Files a request in *requests, or matches a reply against *others, the open requests of the
// opposite direction, and evaluates the round trip. Both maps belong to s; session_add_pdu chooses
// which is which.
void session_update_pdu(session_t *s, std::unique_ptr<pdu_t> pdu,
                        std::unordered_map<int, std::unique_ptr<pdu_t>> *requests,
                        std::unordered_map<int, std::unique_ptr<pdu_t>> *others, pdu_direction_t direction) {
    // Without a usable transaction number the PDU cannot be paired.
    if (pdu->trn == -1) return;
    if (!pdu->isreply) {
        // A newer request with the same number replaces the older one.
        (*requests)[pdu->trn] = std::move(pdu);
        return;
    }
    auto it = others->find(pdu->trn);
    // A reply whose request is not in the map, for example because it was sent before the log
    // begins, is dropped.
    if (it == others->end()) return;
    // Taken out of the map first: the request's fields are needed to the end, and the clearing
    // below would destroy it.
    std::unique_ptr<pdu_t> request = std::move(it->second);
    others->erase(it);
    // After the reply to a bind the remaining open requests are forgotten, so that a reused number
    // cannot pair with one from before the bind.
    if (pdu->opname.compare(0, 4, "BIND") == 0) {
        s->unmatched_pdus_outgoing.clear();
        s->unmatched_pdus_incoming.clear();
    }
    const int64_t x = usecs_of(pdu.get()) - usecs_of(request.get());
    if (x < 0) {
        // The reply's line came first (a clock step, a reader that logs
        // before the writer): no round trip to take.
        zav.negative_roundtrips++;
        return;
    }
    smooth_t *sm = &s->smooth[direction];
    // The medians are kept per session only; the connector's smoother gets the base level and the
    // factors.
    smooth_update(sm, x, request.get(), pdu.get(), 1);
    smooth_update(&s->connector->smooth[direction], x, request.get(), pdu.get(), 0);
    const pdu_t *r = pdu.get();
    fprintf(out(), "%s: at %4d-%02d-%02d_%02d:%02d:%02d trn %d x_n %" PRId64 " medians %.0f %.0f %.0f %.0f %.0f %.0f\n",
            "session_update_pdu", r->tm.tm_year + 1900, r->tm.tm_mon + 1, r->tm.tm_mday, r->tm.tm_hour,
            r->tm.tm_min, r->tm.tm_sec, r->trn, x, sm->median[0].current, sm->median[1].current,
            sm->median[2].current, sm->median[3].current, sm->median[4].current, sm->median[5].current);
    // Level 5 is the long-term value, set after 5^6 = 15625 samples; level 3 covers the last 625
    // and shows the present. Until level 5 is filled q is -1 and no slowness is reported.
    const double q = sm->median[5].current, rr = sm->median[3].current;
    // Reported once per slow period. With q = 400 it begins when rr exceeds 800 and ends only when
    // rr falls below q, so values in between do not make the messages alternate.
    if (!s->notified_slow[direction] && q > 0 && rr > 2 * q) {
        fprintf(out(), "%s: slow %s at %4d-%02d-%02d_%02d:%02d:%02d with median quota %.2f\n", "session_update_pdu",
                direction_text(direction), r->tm.tm_year + 1900, r->tm.tm_mon + 1, r->tm.tm_mday, r->tm.tm_hour,
                r->tm.tm_min, r->tm.tm_sec, rr / q);
        s->notified_slow[direction] = 1;
    } else if (s->notified_slow[direction] && q > rr) {
        const int stable = smooth_stable(sm);
        fprintf(out(), "%s: slow no more - ok at %4d-%02d-%02d_%02d:%02d:%02d, stable says %s\n",
                "session_update_pdu", r->tm.tm_year + 1900, r->tm.tm_mon + 1, r->tm.tm_mday, r->tm.tm_hour,
                r->tm.tm_min, r->tm.tm_sec, stable ? "yes" : "no");
        s->notified_slow[direction] = 0;
    }
    // Round trips are grouped by the request's split value, not the reply's.
    const std::string key = request->split_value;
    keyed_stats_t *k = keyed_list_find_or_create(&s->stats, key);
    statistics_t *st = stats_of(k, direction);
    // On a new day the figures so far are printed and moved to the connector. The hour in progress
    // has not been flushed yet, so it goes along with the next transfer.
    if (r->tm.tm_mday != s->last_summary_at) {
        print_date("session_update_pdu: stats before %4d-%02d-%02d\n", r);
        keyed_list_report_latency(&s->stats, nullptr, 0);
        keyed_list_add_all(&s->connector->stats, &s->stats, 1);
        s->last_summary_at = r->tm.tm_mday;
    }
    // Runs after the transfer, so that the new day's first round trip does not count towards the
    // days before.
    statistics_roundtrip(st, x, r, direction_text(direction), key.c_str());
}

// Takes over the PDU and sends it on by type. After a DISCONNECT s no longer exists, so the caller
// must not use it again.
void session_add_pdu(session_t *s, std::unique_ptr<pdu_t> pdu) {
    switch (pdu->pdutype) {
    case CONNECT_OUT:
    case CONNECT_IN: return;
    case DISCONNECT: lfa_connector_remove_session(s->connector, s->instance); return;
    case READ_OP:
        // A request read waits for the gateway's answer; a reply read ends
        // a request the gateway wrote.
        session_update_pdu(s, std::move(pdu), &s->unmatched_pdus_outgoing, &s->unmatched_pdus_incoming,
                           DIRECTION_OUTGOING);
        return;
    case WRITE_OP:
        session_update_pdu(s, std::move(pdu), &s->unmatched_pdus_incoming, &s->unmatched_pdus_outgoing,
                           DIRECTION_INCOMING);
        return;
    }
}

// Prints the session's last figures and hands them to the connector. The flush inside the
// throughput report has to precede the transfer, or the final hour would be lost. The session
// itself is freed by lfa_connector_remove_session.
void session_close(session_t *s) {
    fprintf(out(), "%s: connector %s instance %d\n", "session_close", s->connector->name.c_str(), s->instance);
    keyed_list_flush_and_report_throughput(&s->stats);
    smooth_report(&s->smooth[DIRECTION_OUTGOING], "outgoing");
    smooth_report(&s->smooth[DIRECTION_INCOMING], "incoming");
    keyed_list_add_all(&s->connector->stats, &s->stats, 1);
}

lfa_connector_t *lfa_connector_find_or_create(const std::string &name) {
    for (auto &c : zav.connectors)
        if (c->name == name) return c.get();
    auto c = std::make_unique<lfa_connector_t>();
    c->name = name;
    smooth_init(&c->smooth[0], kConnectorAlpha);
    smooth_init(&c->smooth[1], kConnectorAlpha);
    // New connectors go to the front, so reports list them in reverse order of first appearance.
    // The vector's elements are owning pointers, so connector pointers held by sessions survive
    // the shift.
    zav.connectors.insert(zav.connectors.begin(), std::move(c));
    return zav.connectors.front().get();
}

// Sessions are keyed by instance number. After a disconnect the same number gets a new session
// with empty maps and smoothers.
session_t *lfa_connector_find_or_create_session(lfa_connector_t *c, int instance) {
    auto it = c->sessions.find(instance);
    if (it != c->sessions.end()) return it->second.get();
    session_t *s = session_create(c, instance);
    c->sessions.emplace(instance, std::unique_ptr<session_t>(s));
    return s;
}

// Closes and frees the session. instance is passed by value because the caller's copy may sit in
// the very session or map entry that is erased.
void lfa_connector_remove_session(lfa_connector_t *c, int instance) {
    auto it = c->sessions.find(instance);
    if (it == c->sessions.end()) return;
    session_close(it->second.get());
    fprintf(out(), "%s: connector `%s' clears instance %d\n", "lfa_connector_remove_session", c->name.c_str(),
            instance);
    c->sessions.erase(it);
}

void lfa_connector_close_sessions(lfa_connector_t *c) {
    while (!c->sessions.empty()) lfa_connector_remove_session(c, c->sessions.begin()->first);
}

// Covers only what sessions have handed over, so they must be closed before this is called.
void lfa_connector_report(lfa_connector_t *c) {
    fprintf(out(), "%s: Total stats for connector `%s'\n", "lfa_connector_report", c->name.c_str());
    keyed_list_report_latency(&c->stats, c->name.c_str(), 1);
}

// ---- The run ----------------------------------------------------------------------

void zav_init(FILE *o) {
    zav.tolerance = 1.0;
    zav.connectors.clear();
    zav.stats.clear();
    zav.split_key.clear();
    zav.filter_key.clear();
    zav.filter_value.clear();
    zav.logdir = pdulog_directory();
    zav.out = o;
    zav.negative_roundtrips = 0;
}

void zav_close_sessions(void) {
    fprintf(out(), "%s: closing sessions on %d connectors\n", "zav_close_sessions",
            static_cast<int>(zav.connectors.size()));
    for (auto &c : zav.connectors) {
        // Moves the remaining session figures into the connector before those are added to the
        // total.
        lfa_connector_close_sessions(c.get());
        smooth_report(&c->smooth[DIRECTION_OUTGOING], "total outgoing");
        smooth_report(&c->smooth[DIRECTION_INCOMING], "total incoming");
        // Added without clearing, because zav_report still prints the figures of each connector.
        keyed_list_add_all(&zav.stats, &c->stats, 0);
    }
}

void zav_report(void) {
    for (auto &c : zav.connectors) lfa_connector_report(c.get());
    if (zav.negative_roundtrips > 0)
        fprintf(out(), "%s: %ld replies logged before their requests were left out\n", "zav_report",
                zav.negative_roundtrips);
}

void zav_clear(void) {
    zav.connectors.clear();
    zav.stats.clear();
}

// A PDU with neutral values: trn -1 means it cannot be paired, and the time stays at zero when the
// date does not parse.
std::unique_ptr<pdu_t> pdu_create(const char *text, size_t len) {
    auto p = std::make_unique<pdu_t>();
    p->pdutype = READ_OP;
    memset(&p->tm, 0, sizeof p->tm);
    p->tv = timeval{0, 0};
    p->data_coding = p->esm_class = p->registered_delivery = 0;
    p->isreply = 0;
    p->trn = -1;
    p->status = 0;
    p->rawdate.assign(text, len);
    int Y, M, D, h, m, s, frac;
    // Needs all seven parts; the digits after the point are taken as microseconds. rawdate
    // supplies the terminating NUL that sscanf requires and text need not have.
    if (sscanf(p->rawdate.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%6d", &Y, &M, &D, &h, &m, &s, &frac) == 7) {
        struct tm tm {};
        tm.tm_year = Y - 1900;
        tm.tm_mon = M - 1;
        tm.tm_mday = D;
        tm.tm_hour = h;
        tm.tm_min = m;
        tm.tm_sec = s;
        // Lets mktime find out whether daylight saving time applies to this local time.
        tm.tm_isdst = -1;
        const time_t t = mktime(&tm);
        if (t != static_cast<time_t>(-1)) {
            // Copied after mktime, which normalizes the fields, so tm_hour is within 0 to 23 and
            // can serve as an index.
            p->tm = tm;
            p->tv.tv_sec = t;
            p->tv.tv_usec = frac;
        }
    }
    return p;
}

void process(logfile_t *lf) {
    fprintf(out(), "%s: %s\n", "process_file", vbuf_tostring(&lf->name));
    std::string line, error;
    pdulog_line_t m;
    // Lines that do not match are skipped one at a time; only a failure of the pattern itself
    // (-1000) gives up the file.
    while (logfile_readline(lf, &line) >= 0) {
        const int rc = pdulog_match(line.data(), line.size(), &m, &error);
        if (rc == -1000) {
            xlog(XLOG_ERROR, "%s: regexp errorpos %ld: `%s'\n", "process_file", 0L, error.c_str());
            return;
        }
        // Groups 1 to 3 (date, connector, instance) are read below without a further check.
        if (rc < 4) continue;
        auto pdu = pdu_create(m.group[1].data(), m.group[1].size());
        int instance = 0;
        if (!decimal(m.group[3], &instance)) continue;
        lfa_connector_t *c = lfa_connector_find_or_create(std::string(m.group[2]));
        session_t *s = lfa_connector_find_or_create_session(c, instance);
        if (m.present[4])
            pdu->pdutype = CONNECT_OUT;
        else if (m.present[6])
            pdu->pdutype = CONNECT_IN;
        else if (m.present[9])
            pdu->pdutype = DISCONNECT;
        else
            pdu->pdutype = m.group[10] == "Write" ? WRITE_OP : READ_OP;
        if (m.present[12]) {
            pdu->opname.assign(m.group[12]);
            // The prefix also matches the reply's name, so link checks are left out on both sides.
            if (pdu->opname.compare(0, 12, "ENQUIRE_LINK") == 0) continue;
            pdu->isreply = pdu->opname.find("_RESP") != std::string::npos ? 1 : 0;
            if (zav.split_key == "op") pdu->split_value = pdu->opname;
            if (zav.filter_key == "op") pdu->filter_value = pdu->opname;
        }
        if (m.present[13] && !m.group[13].empty()) {
            // Numeric fields that do not parse fall back to their neutral value; for trn that is
            // -1, which keeps the PDU from being paired.
            pdu_parse_params(m.group[13], [&](std::string_view key, std::string_view value) {
                int v = 0;
                if (key == "trn")
                    pdu->trn = decimal(value, &v) ? v : -1;
                else if (key == "status")
                    pdu->status = decimal(value, &v) ? v : 0;
                else if (key == "ESMCLASS")
                    pdu->esm_class = decimal(value, &v) ? v : 0;
                else if (key == "DATACODING")
                    pdu->data_coding = decimal(value, &v) ? v : 0;
                else if (key == "REGISTEREDDELIVERY")
                    pdu->registered_delivery = decimal(value, &v) ? v : 0;
                if (!zav.filter_key.empty() && key == zav.filter_key)
                    pdu->filter_value.assign(value);
                else if (!zav.split_key.empty() && key == zav.split_key)
                    pdu->split_value.assign(value);
                return true;
            });
        }
        // Only requests are filtered. The reply to a rejected request finds no partner in
        // session_update_pdu and drops out there.
        if (!pdu->isreply && !zav.filter_key.empty() && !pdu->filter_value.empty() &&
            pdu->filter_value != zav.filter_value)
            continue;
        session_add_pdu(s, std::move(pdu));
    }
}

bool zlfa_add_connector(const std::string &name, std::vector<logfile_t *> *sets) {
    // The base file and the numbered ones up to the first missing number,
    // read as one set, highest number first.  Their order comes from the
    // numbers: files rotated within one clock tick (or flushed late) have
    // modification times that cannot order them.  Right after a rotation
    // the base file does not exist yet; the numbered files are still read.
    const std::string base = zav.logdir + "/pdu." + name;
    auto there = [](const std::string &path) {
        FILE *f = fopen(path.c_str(), "r");
        if (f == nullptr) return false;
        fclose(f);
        return true;
    };
    int highest = 0;
    while (there(base + "." + std::to_string(highest + 1))) highest++;
    // The connector counts as missing only when neither the base file nor .1 can be opened.
    if (highest == 0 && !there(base)) return false;
    if (logfile_t *lf = logfile_create_charp(base.c_str(), highest)) sets->push_back(lf);
    return true;
}

namespace {

void lfa_usage(FILE *o) {
    fputs("usage: zavlfa [-c connector]... [-k key=value] [-s key] [-t tolerance] [--logdir dir] [file...]\n"
          "  -c connector   analyse the connector's logs (pdu.<connector>, then .1, .2, ... up to the\n"
          "                 first number missing); repeatable\n"
          "  -k key=value   only requests whose field key has this value; a key is a key of the\n"
          "                 key:value pairs the log lines carry (ESMCLASS, DATACODING, SERVICETYPE, ...),\n"
          "                 or op for the operation name (-k op=SUBMIT_SM); requests without the field\n"
          "                 count as well\n"
          "  -s key         split the figures by the value of that field (op: by operation name)\n"
          "  -t tolerance   of the slow-hour test (default 1.0)\n"
          "  --logdir dir   the directory of the logs (default $ZAVDIR/log)\n"
          "  -h, --help     this text\n"
          "  file           a log file, read on its own\n"
          "Without -c and files, every connector's log in the log directory is analysed.\n",
          o);
}

}  // namespace

// Runs the whole analysis and returns 0, or 1 when a connector has no log or the directory cannot
// be used; what could be read is still reported.
int zavlfa_main(int argc, char **argv, FILE *o, FILE *err) {
    zav_init(o);
    const char *prog = argc > 0 && argv[0] != nullptr ? argv[0] : "zavlfa";
    std::vector<logfile_t *> sets;
    std::vector<std::string> connectors;
    static const struct option kLong[] = {{"help", no_argument, nullptr, 'H'},
                                          {"logdir", required_argument, nullptr, 'L'},
                                          {nullptr, 0, nullptr, 0}};
    optind = 0;  // the parser starts afresh on every call
    opterr = 0;  // unknown options get our own message
    int c;
    while ((c = getopt_long(argc, argv, "c:e:hk:s:t:", kLong, nullptr)) != -1) {
        switch (c) {
        case 'h':
        case 'H':
            lfa_usage(o);
            fflush(o);
            return 0;
        // The directory is used only after the options are parsed, so --logdir may come before or
        // after -c.
        case 'L': zav.logdir = optarg; break;
        case 'c':
            fprintf(o, "%s: will examine connector `%s'\n", prog, optarg);
            connectors.emplace_back(optarg);
            break;
        case 'k': {
            // Split at the first "=", so the value may itself contain one. Without "=" the option
            // is reported and ignored, and the run goes on.
            const char *eq = strchr(optarg, '=');
            if (eq == nullptr) {
                fprintf(o, "%s: the -k parameter must be 'key=value'\n", prog);
                break;
            }
            zav.filter_key.assign(optarg, static_cast<size_t>(eq - optarg));
            zav.filter_value = eq + 1;
            fprintf(o, "%s: will only examine entries where key `%s' is `%s'\n", prog, zav.filter_key.c_str(),
                    zav.filter_value.c_str());
            break;
        }
        case 's':
            zav.split_key = optarg;
            fprintf(o, "%s: will split on key `%s'\n", prog, optarg);
            break;
        case 't':
            zav.tolerance = atof(optarg);
            fprintf(o, "%s: will use tolerance %.2f\n", prog, zav.tolerance);
            break;
        case 'e': fprintf(err, "%s: unknown option key `%c'\n", prog, 'e'); break;
        default: fprintf(err, "%s: unknown option key `%c'\n", prog, '?'); break;
        }
    }
    int rc = 0;
    if (!connectors.empty()) {
        // The connectors' files are looked for in the directory: one that
        // cannot be read is reported as the scan reports it.
        std::vector<std::string> names;
        // Called for its message and result only; the names it collects are not needed here.
        if (!pdulog_open_directory(zav.logdir, "zavlfa", o, &names)) rc = 1;
    }
    for (const std::string &name : connectors) {
        if (zlfa_add_connector(name, &sets)) continue;
        fprintf(err, "%s: connector `%s' has no log file (%s/pdu.%s)\n", prog, name.c_str(), zav.logdir.c_str(),
                name.c_str());
        rc = 1;
    }
    for (int i = optind; i < argc; i++)
        if (logfile_t *lf = logfile_create_single(argv[i])) sets.push_back(lf);
    // The whole directory is scanned only when neither a connector nor a file was given.
    if (connectors.empty() && optind >= argc && pdulog_scan(zav.logdir, "zavlfa", o, 9, "", &sets) < 0) rc = 1;
    logfile_sort(sets);
    // The sets are read one after another with the sessions kept in between, so a request at the
    // end of one set can meet its reply in the next.
    for (logfile_t *lf : sets) process(lf);
    // Has to precede the report: until they are closed, sessions hold figures their connectors do
    // not have.
    zav_close_sessions();
    zav_report();
    for (logfile_t *lf : sets) logfile_free(lf);
    zav_clear();
    fflush(o);
    return rc;
}
