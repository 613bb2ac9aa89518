// A stand-in for the connector engine as the delivery-report store sees it:
// connectors with their report settings, sessions with user data, and a
// report delivery that records each report and then ends the record's use
// the way the real delivery does (keep or drop by the status).
//
// One object at a time: the constructor installs the hooks (dlr_set_engine),
// the destructor removes them.  Connectors and children are plain test
// structs handed to the store as opaque pointers.
#pragma once

#include <sys/time.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/dlr.h"

namespace zavtest {

struct FakeConnector;

struct FakeChild {
    FakeConnector *connector = nullptr;
    std::string remoteip;
    std::string routedlr;
    bool has_delay = false;
    struct timeval delay {};
    connectorchild_t *cc() { return reinterpret_cast<connectorchild_t *>(this); }
};

struct FakeConnector {
    std::string name;
    int dlrexpires = DLR_DEFAULT_EXPIRES;
    int expires_status = 0;
    std::string dlraddress;
    int dlr_to_same_ip = 0;
    int dlrminmatchlength = 0;
    int set_dlr_text = 0;
    FakeChild dummy;
    connector_t *c() { return reinterpret_cast<connector_t *>(this); }
};

// One report handed to the delivery.
struct FakeReport {
    std::string id;
    int status = 0;
    int bufferedstatus = -1;
    int message_error = 0;
    std::string keyword;
    std::string err;
    std::string infotext;
    std::string sourceaddr;
    std::string destaddr;
    std::string child;  // the connector whose child delivered it ("" for none)
    bool dummy = false; // delivered on the connector's dummy child
};

class FakeDlrEngine {
public:
    // Without with_forward_cancel the store's own cancel forwarding runs.
    explicit FakeDlrEngine(bool with_forward_cancel = true);
    ~FakeDlrEngine();
    FakeDlrEngine(const FakeDlrEngine &) = delete;
    FakeDlrEngine &operator=(const FakeDlrEngine &) = delete;

    // A connector of that name (found by name until removed).
    FakeConnector *add_connector(const std::string &name);
    void remove_connector(const std::string &name);
    // A session child of the connector, owned by the engine.
    FakeChild *child(FakeConnector *c);

    std::vector<FakeReport> reports();
    void clear_reports();
    // Ids of the separate parts the engine reports for the entry's id.
    void set_parts(const std::string &qeid, const std::vector<std::string> &ids);
    int before_dlr_calls();
    std::vector<std::string> cancels();

private:
    friend struct FakeDlrHooks;
    std::mutex lock_;
    std::map<std::string, std::unique_ptr<FakeConnector>> connectors_;
    std::vector<std::unique_ptr<FakeChild>> children_;
    std::vector<FakeReport> reports_;
    std::map<std::string, std::vector<std::string>> parts_;
    std::vector<std::string> cancels_;
    int before_dlr_calls_ = 0;
};

}  // namespace zavtest
