// zavlfa: latency analysis of zavd's PDU logs, after the fact.
//
// Every session (connector instance) is followed: each request is paired
// with its response by transaction number and the round trip taken, in two
// directions: requests the gateway wrote and the peer answered
// ("outgoing"), requests it read and answered itself ("incoming").  Per
// session and connector the round trips go into log-scale histograms per
// hour of the day with running means and deviations on the ln(1 + x)
// scale; a clock hour whose latency departs from the same hour on earlier
// days is flagged; each session's level is followed by an exponential
// smoother (with learnt corrections for the hour and the request's
// data_coding, esm_class and registered_delivery) and a cascade of
// medians, from which slow periods and their end are reported.
//
// Round trips are held as 64-bit microseconds: a reply logged before its
// request (clock steps, a reader that logs first) gives a negative round
// trip, which is counted and dropped, never taken the logarithm of.
//
// Thread-safety: none; one analysis per process (the global `zav`).
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/pdulog.h"

typedef enum pdutype_t { CONNECT_OUT = 1, CONNECT_IN = 2, DISCONNECT = 3, READ_OP = 4, WRITE_OP = 5 } pdutype_t;

typedef enum pdu_direction_t { DIRECTION_OUTGOING = 0, DIRECTION_INCOMING = 1 } pdu_direction_t;

// One log line as a record.
typedef struct pdu_t {
    pdutype_t pdutype;
    struct tm tm;       // broken-down local time of the time stamp
    struct timeval tv;  // the time stamp; 0 when it did not read
    int data_coding, esm_class, registered_delivery;
    int isreply;
    int trn;  // -1 when absent
    int status;
    std::string opname, rawdate, split_value, filter_value;
} pdu_t;

// Running statistics on the ln(1 + x) scale (Welford).
typedef struct average_t {
    int n;
    double mean;
    double s;  // sum of squared deviations
} average_t;

void average_init(average_t *a);
void average_add(average_t *a, double y);
// Merges source into target (Chan et al.'s pairwise update).
void average_combine(average_t *target, const average_t *source);
double average_mean(const average_t *a);
double average_logmean(const average_t *a);
double average_stddev(const average_t *a);
double average_stddev_left(const average_t *a);
double average_stddev_right(const average_t *a);

enum { LFA_BUCKETS = 64 };

typedef struct buckets_t {
    double expected_floor;  // latency window, ln(1 + x) scale
    double expected_ceil;
    int buckets[LFA_BUCKETS];
    average_t avg;
} buckets_t;

void buckets_init(buckets_t *b);
int buckets_value_to_index(int64_t v);
int64_t buckets_index_to_value(double i);
void buckets_add(buckets_t *b, int64_t v);
void buckets_add_all(buckets_t *target, buckets_t *source, int clear);
// Updates the bucket's latency window from its mean.
void buckets_get_limits(buckets_t *b);
void buckets_report(const buckets_t *b, FILE *out);

typedef struct statistics_t {
    int last_hour;      // whole hours since the epoch of the latest sample; -1 at start
    int current_index;  // hour of day being gathered; -1 at start
    int n_slow[24];
    int n_really_slow[24];
    buckets_t current_bucket;
    buckets_t latency_buckets[24];
} statistics_t;

statistics_t *statistics_create(void);
void statistics_roundtrip(statistics_t *st, int64_t x, const pdu_t *reply, const char *direction,
                          const char *split_value);
void statistics_flush_bucket(statistics_t *st, const char *direction, const char *split_value);
void statistics_add_all_buckets(statistics_t *target, statistics_t *source, int clear);
void statistics_report_latency(statistics_t *st, const char *direction, const char *connector, int print_ratios);
void statistics_report_throughput(statistics_t *st, const char *direction);

typedef struct keyed_stats_t {
    std::string value;
    std::unique_ptr<statistics_t> stats_outgoing, stats_incoming;
} keyed_stats_t;

// By value; std::string orders bytes as unsigned, which is the report order.
typedef std::map<std::string, keyed_stats_t> keyed_list_t;

keyed_stats_t *keyed_stats_create(keyed_list_t *list, const std::string &value);
keyed_stats_t *keyed_list_find_or_create(keyed_list_t *list, const std::string &value);
void keyed_list_add_all(keyed_list_t *target, keyed_list_t *source, int clear);
void keyed_list_report_latency(keyed_list_t *list, const char *connector, int print_ratios);
void keyed_list_flush_and_report_throughput(keyed_list_t *list);

enum { LFA_MEDIAN_LEVELS = 8 };

typedef struct median_t {
    int filled;
    int next_ix;
    double current;  // -1 at start
    double values[5];
    double values2[5];
    double previous_values[5];
} median_t;

void median_init(median_t *m);
// 1 when the ring wrapped with this value (every fifth).
int median_update(median_t *m, double value);

typedef struct smooth_t {
    double alpha;
    double alpha_target;
    double expected;  // ln(1 + x) scale; -1 before the first sample
    double variance;
    double stddev;
    double factors[4][256];
    median_t median[LFA_MEDIAN_LEVELS];
} smooth_t;

void smooth_init(smooth_t *s, double alpha);
void smooth_update(smooth_t *s, int64_t x, const pdu_t *request, const pdu_t *reply, int do_median);
double smooth_normalize(smooth_t *s);
void smooth_report(const smooth_t *s, const char *label);
int smooth_stable(const smooth_t *s);

struct lfa_connector_t;

typedef struct session_t {
    int last_summary_at;
    lfa_connector_t *connector;
    int instance;
    int notified_slow[2];
    keyed_list_t stats;
    smooth_t smooth[2];
    // By transaction number: requests read, waiting for the gateway's
    // response, and requests written, waiting for the peer's.
    std::unordered_map<int, std::unique_ptr<pdu_t>> unmatched_pdus_outgoing;
    std::unordered_map<int, std::unique_ptr<pdu_t>> unmatched_pdus_incoming;
} session_t;

typedef struct lfa_connector_t {
    keyed_list_t stats;
    std::string name;
    std::map<int, std::unique_ptr<session_t>> sessions;
    smooth_t smooth[2];
} lfa_connector_t;

session_t *session_create(lfa_connector_t *c, int instance);
void session_add_pdu(session_t *s, std::unique_ptr<pdu_t> pdu);
void session_update_pdu(session_t *s, std::unique_ptr<pdu_t> pdu,
                        std::unordered_map<int, std::unique_ptr<pdu_t>> *requests,
                        std::unordered_map<int, std::unique_ptr<pdu_t>> *others, pdu_direction_t direction);
void session_close(session_t *s);

lfa_connector_t *lfa_connector_find_or_create(const std::string &name);
session_t *lfa_connector_find_or_create_session(lfa_connector_t *c, int instance);
void lfa_connector_remove_session(lfa_connector_t *c, int instance);
void lfa_connector_close_sessions(lfa_connector_t *c);
void lfa_connector_report(lfa_connector_t *c);

typedef struct zav_t {
    double tolerance;
    std::vector<std::unique_ptr<lfa_connector_t>> connectors;  // newest first
    keyed_list_t stats;
    std::string split_key, filter_key, filter_value;  // the key "op": the operation name
    std::string logdir;  // where -c and the scan look; --logdir
    FILE *out;
    long negative_roundtrips;  // counted and dropped
} zav_t;

extern zav_t zav;

void zav_init(FILE *out);
void zav_close_sessions(void);
void zav_report(void);
void zav_clear(void);

// A record of a time stamp ("YYYY-MM-DD hh:mm:ss.uuuuuu", local time).
std::unique_ptr<pdu_t> pdu_create(const char *text, size_t len);
// Reads one set, handing every record to its session.
void process(logfile_t *lf);
// The files of one connector in the log directory (base and numbered
// files up to the first gap), as one set; false when it has none.
bool zlfa_add_connector(const std::string &name, std::vector<logfile_t *> *sets);

// The whole program: 0, or 1 when the log directory cannot be read or a
// connector named with -c has no log file.
int zavlfa_main(int argc, char **argv, FILE *out, FILE *err);
