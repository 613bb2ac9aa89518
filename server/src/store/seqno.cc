// Message ids: counter, persisted limit, restore at start-up.
#include "store/seqno.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include <uuid/uuid.h>

#include "base/log.h"
#include "base/xtime.h"
#include "store/ldb.h"
#include "store/tcdriver.h"

int64_t seqno_start = -1;

namespace {

const char kStoreName[] = "seqno";
const char kKey[] = "seqno";
const int kKeyLen = 5;

// Module state, all under seqnolock.
std::mutex seqnolock;
int64_t seqno = 0;       // the last id handed out (or restored)
int64_t seqno_last = 0;  // the limit on disk; 0 until the first id of a run
int64_t seqnowindow = 1;
// Group commit of the limit: callers that find no id below the limit on
// disk queue up (queued); the first of them writes one limit covering every
// caller queued at that moment, outside the lock, while the others wait on
// limit_written.  Writes are numbered; a caller fails when the write that
// started after it queued up failed.
std::condition_variable limit_written;
int queued = 0;
bool writing = false;
uint64_t writes_started = 0;
uint64_t write_failed = 0;  // number of the last write that failed, 0: none
int nodeid = 0;
bool use_uuid = false;
bool opened = false;
leveldb_t *seqno_ldb = nullptr;
TCHDB *seqno_tc = nullptr;
int schema_version = -1;

// A whole decimal number (optional sign) that fits 64 bits.
bool seqno_read_from_buffer(const char *text, size_t len, int64_t *out) {
    std::string s(text, len);
    if (s.empty()) return false;
    const char *p = s.c_str();
    if (*p == '-' || *p == '+') ++p;
    if (*p == '\0') return false;
    for (const char *q = p; *q != '\0'; ++q) {
        if (*q < '0' || *q > '9') return false;
    }
    errno = 0;
    long long v = strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    *out = v;
    return true;
}

// Reads the limit from the Tokyo Cabinet file: 8 bytes, or 4 from an older
// file.  False for a value of any other size.
bool seqno_get_from_tokyo(int64_t *out) {
    *out = 0;
    if (seqno_tc == nullptr) return true;
    int size = 0;
    void *v = tchdbget(seqno_tc, kKey, kKeyLen, &size);
    if (v == nullptr) return true;
    bool ok = true;
    if (size == 8) {
        int64_t x = 0;
        memcpy(&x, v, 8);
        *out = x;
    } else if (size == 4) {
        int32_t x = 0;
        memcpy(&x, v, 4);
        *out = x;
    } else {
        xlog(XLOG_ERROR, "%s: stored seqno has %d bytes, expected 8 or 4\n", "seqno_get_from_tokyo",
             size);
        ok = false;
    }
    tcfree(v);
    return ok;
}

// False for a read error or a value that is not a number.
bool seqno_get_from_leveldb(int64_t *out) {
    *out = 0;
    if (seqno_ldb == nullptr) return true;
    vbuf_t v;
    vbuf_init0(&v);
    bool ok = ldb_read_vbuf2(seqno_ldb, kKey, kKeyLen, &v) == 0;
    if (ok && vbuf_length(&v) > 0 &&
        !seqno_read_from_buffer(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)), out)) {
        xlog(XLOG_ERROR, "%s: stored seqno `%.*s' is not a number\n", "seqno_get_from_leveldb",
             vbuf_length(&v) > 64 ? 64 : vbuf_length(&v), vbuf_tostring(&v));
        ok = false;
    }
    vbuf_freeptr(&v);
    return ok;
}

std::string old_file_path(const char *dir) { return std::string(dir) + "/" + kStoreName; }

// The first line of an older "seqno" text file (at most 63 characters).
// False when the file holds something that is not a number.
bool seqno_get_from_file(const char *dir, int64_t *out) {
    *out = 0;
    if (dir == nullptr) return true;
    std::string path = old_file_path(dir);
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) return true;
    char line[66];
    bool ok = true;
    if (fgets(line, sizeof line, fp) != nullptr) {
        size_t n = strcspn(line, "\r\n");
        bool whole = line[n] != '\0' || feof(fp);
        while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) --n;
        if (!whole || n > 63 || (n > 0 && !seqno_read_from_buffer(line, n, out))) {
            xlog(XLOG_ERROR, "%s: `%s' does not hold a sequence number\n", "seqno_get_from_file",
                 path.c_str());
            ok = false;
        }
    }
    fclose(fp);
    if (ok) xlog(XLOG_DEBUG, "%s: read %lld from `%s'\n", "seqno_get_from_file",
                 static_cast<long long>(*out), path.c_str());
    return ok;
}

// Writes a value to the stores: LevelDB as decimal text, synced; while the
// Tokyo Cabinet file is open, its record is dropped once LevelDB holds the
// value (and the file deleted when empty), or the value is written and
// synced there when LevelDB is not in use or failed.  True when at least
// one store now holds the value.
bool seqno_leveldb_update(int64_t value) {
    bool stored = false;
    if (seqno_ldb != nullptr) {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_appendint64(&v, value);
        stored = ldb_update_record3(seqno_ldb, kKey, kKeyLen, &v, 1) == 0;
        vbuf_freeptr(&v);
    }
    if (seqno_tc == nullptr) return stored;
    if (stored) {
        tchdbout(seqno_tc, kKey, kKeyLen);
        tc_close_and_remove_empty(&seqno_tc, nullptr, kStoreName);
        return true;
    }
    int64_t x = value;
    if (tchdbput(seqno_tc, kKey, kKeyLen, &x, sizeof x) && tchdbsync(seqno_tc)) return true;
    xlog(XLOG_ERROR, "%s: could not save seqno: %s\n", "seqno_leveldb_update",
         tchdberrmsg(tchdbecode(seqno_tc)));
    return false;
}

void close_stores() {
    ldb_close(seqno_ldb);
    seqno_ldb = nullptr;
    tc_close(seqno_tc);
    seqno_tc = nullptr;
}

// The id after the current one; *restarted when the counter ran over
// and starts at 1 again.
int64_t next_id(bool *restarted) {
    int64_t counter = (seqno < 0 ? 0 : seqno % SEQNO_NODE_FACTOR) + 1;
    *restarted = counter > SEQNO_COUNTER_MAX;
    if (*restarted) counter = 1;
    return seqno_nodemask(nodeid) + counter;
}

// The next id; 0 when the limit it needs could not be stored.  The lock is
// held on entry and on return; a caller that writes the limit releases it
// during the write.
//
// An id is handed out only once a limit above it is on disk, so a crash can
// never make the next start hand it out again.  The limit written covers
// the caller that writes it and every caller queued behind it, plus the
// window: one synced write serves them all, and a crash skips at most one
// id per queued caller more than the window.
int64_t getseqno2(std::unique_lock<std::mutex> &lock) {
    bool is_queued = false;
    uint64_t after = 0;
    for (;;) {
        bool restarted = false;
        int64_t id = next_id(&restarted);
        if (!restarted && id < seqno_last) {
            seqno = id;
            if (is_queued) --queued;
            return id;
        }
        if (!is_queued) {
            is_queued = true;
            ++queued;
            after = writes_started;
        } else if (write_failed > after) {
            --queued;
            return 0;
        }
        if (writing) {
            limit_written.wait(lock);
            continue;
        }
        // This caller writes the limit for itself and everyone queued.
        writing = true;
        const uint64_t number = ++writes_started;
        const int64_t limit = id + (queued - 1) + seqnowindow;
        lock.unlock();
        const bool stored = seqno_leveldb_update(limit);
        lock.lock();
        writing = false;
        --queued;
        if (stored) {
            seqno_last = limit;
            seqno = id;
        } else {
            write_failed = number;
        }
        limit_written.notify_all();
        return stored ? id : 0;
    }
}

}  // namespace

extern "C" {

int seqno_nodeno(int64_t id) { return static_cast<int>(id / SEQNO_NODE_FACTOR); }

int64_t seqno_nodemask(int node) { return static_cast<int64_t>(node) * SEQNO_NODE_FACTOR; }

void qe_seqno_set_schema(int version) {
    std::lock_guard<std::mutex> g(seqnolock);
    schema_version = version;
}

int qe_seqno_get_nodeid(const dynconf3_t *conf) {
    long node = dynconf3_get_long_value(conf, CONF_NODEID, 0);
    if (node > SEQNO_NODE_MAX || node < 0) {
        xlog(XLOG_ERROR, "%s: NODEID can not be higher than 8999 => value %d ignored\n",
             "qe_seqno_get_nodeid", static_cast<int>(node));
        return 0;
    }
    return static_cast<int>(node);
}

int get_nodeid(const dynconf3_t *conf) { return qe_seqno_get_nodeid(conf); }

int qe_seqno_init(const dynconf3_t *conf, backend_t backend) {
    static const char *const kFn = "qe_seqno_init";
    std::lock_guard<std::mutex> g(seqnolock);
    if (opened) close_stores();
    opened = false;
    seqno = 0;
    seqno_last = 0;
    long window = dynconf3_get_long_value(conf, CONF_IDWINDOW, 1);
    seqnowindow = window < 0 ? 1 : window;

    use_uuid = dynconf3_get_long_value(conf, CONF_UUID, 0) != 0;
    if (use_uuid && schema_version <= 45) {
        xlog(XLOG_WARNING,
             "%s: global option UUID requires database schema 46 or later, but the database has "
             "schema %d. Please upgrade the schema or remove the UUID option. The UUID option is "
             "now ignored.\n",
             kFn, schema_version);
        use_uuid = false;
    }

    if (backend == BACKEND_LEVELDB) seqno_ldb = ldb_open(kStoreName);

    const bool have_start = seqno_start >= 0;
    vbuf_t path;
    vbuf_init0(&path);
    tc_getdbpath(kStoreName, &path);
    if (have_start) oqa_unlink(vbuf_tostring(&path));
    vbuf_freeptr(&path);
    // A file that fails to open stays where it is: moving it aside would
    // lose the limit and let the next start reuse ids.
    int flags = TC_FLAG_KEEP_BROKEN | (seqno_ldb != nullptr ? TC_FLAG_EXISTING : 0);
    if (tc_init2(kStoreName, &seqno_tc, 0, flags) != 0) {
        close_stores();
        return -1;
    }

    bool ok = true;
    if (!have_start) {
        int64_t from_tc = 0;
        int64_t from_ldb = 0;
        ok = seqno_get_from_tokyo(&from_tc) && seqno_get_from_leveldb(&from_ldb);
        if (seqno_tc != nullptr) {
            xlog(XLOG_DEBUG, "%s: restored seqno %lld\n", kFn, static_cast<long long>(from_tc));
        }
        // A value left in the Tokyo Cabinet file means LevelDB did not take
        // the last limit; the larger one is always safe.
        seqno = from_tc > from_ldb ? from_tc : from_ldb;
        bool from_file = false;
        if (ok && seqno <= 0) {
            int64_t v = 0;
            ok = seqno_get_from_file(ldb_get_spooldir(), &v);
            if (ok && v <= 0) ok = seqno_get_from_file(zavdir_get(), &v);
            if (ok && v > 0) {
                seqno = v;
                from_file = true;
            }
        }
        // The older file is deleted below; its value must be in a store first.
        if (ok && from_file && !seqno_leveldb_update(seqno)) ok = false;
    } else {
        seqno = seqno_start - 1;
    }
    if (!ok) {
        xlog(XLOG_ERROR, "%s: no usable sequence number store, refusing to start\n", kFn);
        close_stores();
        seqno = 0;
        return -1;
    }
    if (seqno < 0) seqno = 0;

    const char *spool = ldb_get_spooldir();
    if (spool != nullptr) oqa_unlink(old_file_path(spool).c_str());
    oqa_unlink(old_file_path(zavdir_get()).c_str());

    nodeid = qe_seqno_get_nodeid(conf);
    int oldnode = seqno_nodeno(seqno);
    if (oldnode != nodeid) {
        xlog(XLOG_INFO, "%s: NODEID changed from %d to %d\n", kFn, oldnode, nodeid);
        seqno = seqno % SEQNO_NODE_FACTOR + seqno_nodemask(nodeid);
    }
    opened = true;
    long long next = static_cast<long long>(seqno + 1);
    xlog(XLOG_DEBUG, "%s: next sequence no is %lld / 0x%04llx for node %d\n", kFn, next,
         static_cast<unsigned long long>(next), nodeid);
    return 0;
}

int xgetseqno(int64_t *id, char *text) {
    int64_t got = 0;
    bool uuid_text = false;
    {
        std::unique_lock<std::mutex> lock(seqnolock);
        if (opened) got = getseqno2(lock);
        uuid_text = use_uuid;
    }
    if (id != nullptr) *id = got;
    if (got == 0) {
        if (text != nullptr) text[0] = '\0';
        xlog(XLOG_ERROR, "%s: could not store the id limit, no id handed out\n", "xgetseqno");
        return -1;
    }
    if (text != nullptr) {
        if (uuid_text) {
            uuid_t u;
            uuid_generate_random(u);
            uuid_unparse_lower(u, text);
        } else {
            snprintf(text, SEQNO_TEXT_SIZE, "%lld", static_cast<long long>(got));
        }
    }
    xlog(XLOG_DEBUG2, "%s: return id %lld / `%s'\n", "xgetseqno", static_cast<long long>(got),
         text != nullptr ? text : "");
    return 0;
}

void qe_seqno_shutdown(void) {
    std::unique_lock<std::mutex> lock(seqnolock);
    limit_written.wait(lock, [] { return !writing; });
    if (opened) {
        // The current id, not the limit: after a clean stop the next start
        // continues right after the last id handed out.
        if (seqno_ldb != nullptr) {
            vbuf_t v;
            vbuf_init0(&v);
            vbuf_appendint64(&v, seqno);
            ldb_update_record3(seqno_ldb, kKey, kKeyLen, &v, 1);
            vbuf_freeptr(&v);
        }
        if (seqno_tc != nullptr) {
            int64_t x = seqno;
            tchdbput(seqno_tc, kKey, kKeyLen, &x, sizeof x);
            tchdbsync(seqno_tc);
        }
    }
    close_stores();
    opened = false;
    seqno = 0;
    seqno_last = 0;
    queued = 0;
    writes_started = 0;
    write_failed = 0;
}

}  // extern "C"
