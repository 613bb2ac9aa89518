// Shared pieces of the replay runner's tests: a captured prlog stream,
// a macro map, and replay connectors of each protocol.
#pragma once

#include <tcutil.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "replayrig/compare.h"
#include "replayrig/connector.h"
#include "replayrig/entry.h"
#include "replayrig/report.h"

namespace replaytest {

// Reports go to a memory stream for the test's life; all_ok starts at 1.
class Reports {
public:
    Reports() {
        stream_ = open_memstream(&buf_, &len_);
        prlog_set_stream(stream_);
        all_ok = 1;
        verbosity = 0;
        map_ = tcmapnew();
        compare_set_map(map_);
    }
    ~Reports() {
        prlog_set_stream(nullptr);
        compare_set_map(nullptr);
        tcmapdel(map_);
        fclose(stream_);
        free(buf_);
    }
    std::string text() {
        fflush(stream_);
        return std::string(buf_, len_);
    }
    TCMAP *map() { return map_; }

private:
    FILE *stream_ = nullptr;
    char *buf_ = nullptr;
    size_t len_ = 0;
    TCMAP *map_ = nullptr;
};

inline std::unique_ptr<pdu_connector_t, void (*)(pdu_connector_t *)> connector(const char *name, protocol_t p,
                                                                                int subprotocol = 0) {
    pdu_connector_t *c = pdu_connector_create(name);
    c->protocol = p;
    c->subprotocol = subprotocol;
    return {c, pdu_connector_free};
}

inline std::string logline(const std::string &conn, int instance, const std::string &event) {
    return "2026-03-02 10:00:00.000001 INFO     (" + conn + "," + std::to_string(instance) + ") " + event;
}

}  // namespace replaytest
