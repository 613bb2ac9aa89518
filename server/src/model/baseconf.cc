// Log and spool settings read from the configuration.  See baseconf.h.
#include "model/baseconf.h"

#include <limits.h>
#include <stdint.h>

#include "base/vbuf.h"
#include "base/xtime.h"
#include "model/dynconf3.h"
#include "model/dynconf_units.h"

namespace {

// Values of the typed getters are longs; a level or flag that does not fit
// an int is out of range anyway, so it is pinned rather than truncated.
int conf_int(const dynconf3_t *conf, conf_name_t name, int dflt) {
    long v = dynconf3_get_long_value(conf, name, dflt);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

extern "C" {

int log_parse_rotate_values(const char *kw, const char *text, rotate_params_t *rp) {
    if (rp == nullptr) return 0;
    int64_t vals[2] = {0, 0};
    int n = 0;
    char unit = 0;
    if (dynconf_parse_rotate_values(kw ? kw : "", text ? text : "", vals, &n, &unit) != 0) return 0;
    if (n == 1) {
        int64_t secs = 0;
        if (__builtin_mul_overflow(vals[0], static_cast<int64_t>(dynconf_time_unit(unit)), &secs) ||
            secs > INT_MAX)
            secs = INT_MAX;
        rp->secs = static_cast<int>(secs);
        rp->size = 0;
        xlog(XLOG_DEBUG, "%s: rotatelogseconds = %d\n", "log_parse_rotate_values", rp->secs);
    } else {
        int64_t size = 0;
        if (__builtin_mul_overflow(vals[0], dynconf_size_unit(unit), &size)) size = INT64_MAX;
        rp->size = size;
        rp->count = vals[1] > INT_MAX ? INT_MAX : static_cast<int>(vals[1]);
        rp->secs = 0;
        xlog(XLOG_DEBUG, "%s: rotatelogsize %lld rotatelogcount %d\n", "log_parse_rotate_values",
             static_cast<long long>(rp->size), rp->count);
    }
    return n;
}

void log_update_rotate_values2(const char *rotatelogs, const char *rotatelogs_debug) {
    rotate_params_t rp = {0, static_cast<int64_t>(1) << 30, 10};
    if (rotatelogs && *rotatelogs) log_parse_rotate_values("ROTATELOGS", rotatelogs, &rp);
    log_set_rotate_params(&rp, nullptr);
    if (rotatelogs_debug && *rotatelogs_debug)
        log_parse_rotate_values("ROTATELOGS_DEBUG", rotatelogs_debug, &rp);
    log_set_rotate_params(nullptr, &rp);
}

void logserver_initvalues(const struct dynconf3_t *conf) {
    logserver_initvalues2(conf_int(conf, CONF_NOLOGSERVER, 0), conf_int(conf, CONF_LOGYEAR, 1));
}

void log_setlevels(const struct dynconf3_t *conf, int fromcmd, int first) {
    // Checked here too so that a start with command-line levels does not
    // even read the configuration.
    if (fromcmd && first) return;
    // -1: not configured, the setter gives these the new general level.
    log_setlevels2(fromcmd, first, conf_int(conf, CONF_DEBUG, 0),
                   conf_int(conf, CONF_LOGLEVEL, XLOG_INFO),
                   conf_int(conf, CONF_GENERAL_CONNECTOR_LOGLEVEL, -1),
                   conf_int(conf, CONF_DLR_LOGLEVEL, -1), conf_int(conf, CONF_SAT_LOGLEVEL, -1));
}

void log_update_rotate_values(const struct dynconf3_t *conf) {
    vbuf_t *rotatelogs = nullptr;
    vbuf_t *rotatelogs_debug = nullptr;
    dynconf3_get_string_value(conf, CONF_ROTATELOGS, &rotatelogs);
    dynconf3_get_string_value(conf, CONF_ROTATELOGS_DEBUG, &rotatelogs_debug);
    log_update_rotate_values2(rotatelogs ? vbuf_tostring(rotatelogs) : nullptr,
                              rotatelogs_debug ? vbuf_tostring(rotatelogs_debug) : nullptr);
    vbuf_destroy(rotatelogs);
    vbuf_destroy(rotatelogs_debug);
}

char *spooldir_init(const struct dynconf3_t *conf) {
    vbuf_t *value = nullptr;
    dynconf3_get_string_value(conf, CONF_SPOOLDIR, &value);
    char *path = spooldir_init_path(vbuf_nonempty_string(value));
    vbuf_destroy(value);
    return path;
}

}  // extern "C"
