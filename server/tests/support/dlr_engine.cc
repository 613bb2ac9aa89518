// The delivery-report store's engine stand-in.
#include "support/dlr_engine.h"
#include "support/hook_standins.h"

#include <string.h>

namespace zavtest {

namespace {

// The hooks are static functions with no context argument, so they reach the live object through
// this pointer. The constructor sets it and the destructor nulls it; it is read without a lock, so
// the store must not call a hook that uses it outside that span.
FakeDlrEngine *current = nullptr;

// A handle is simply the fake's own address under the opaque type, so these casts are valid only
// for pointers that came from FakeConnector::c() and FakeChild::cc().
FakeConnector *conn(connector_t *c) { return reinterpret_cast<FakeConnector *>(c); }
FakeChild *child_of(connectorchild_t *cc) { return reinterpret_cast<FakeChild *>(cc); }

// Copies by length rather than up to a terminator, so a zero byte inside the buffer does not cut
// the recorded text short.
std::string text(const vbuf_t *v) {
    return std::string(vbuf_tostring(v), static_cast<size_t>(vbuf_length(v)));
}

}  // namespace

// The hooks sit in one struct so that a single friend declaration in FakeDlrEngine opens its
// private members to them.
struct FakeDlrHooks {
    static connector_t *child_connector(connectorchild_t *cc) {
        FakeChild *ch = child_of(cc);
        // A child made with a null connector yields null here instead of a call through a null
        // pointer.
        return ch->connector != nullptr ? ch->connector->c() : nullptr;
    }
    // The name becomes a std::string key, so it must not be null. The lock covers only the lookup:
    // the returned pointer stays valid until remove_connector or the engine's destructor, so a
    // test must not remove a connector the store is still using.
    static connector_t *find_connector(const char *name) {
        std::lock_guard<std::mutex> g(current->lock_);
        auto it = current->connectors_.find(name);
        return it != current->connectors_.end() ? it->second->c() : nullptr;
    }
    // Reads the connector's plain fields without the lock. A test sets them before another thread
    // can make the store ask for them.
    static void connector_settings(connector_t *c, dlr_connsettings_t *out) {
        FakeConnector *fc = conn(c);
        vbuf_append(&out->name, fc->name.c_str());
        out->dlrexpires = fc->dlrexpires;
        out->expires_status = fc->expires_status;
        vbuf_append(&out->dlraddress, fc->dlraddress.c_str());
        out->dlr_to_same_ip = fc->dlr_to_same_ip;
        out->dlrminmatchlength = fc->dlrminmatchlength;
        out->set_dlr_text = fc->set_dlr_text;
    }
    static void session(connectorchild_t *cc, dlr_session_t *out) {
        FakeChild *ch = child_of(cc);
        vbuf_append(&out->remoteip, ch->remoteip.c_str());
        vbuf_append(&out->routedlr, ch->routedlr.c_str());
        out->has_delay = ch->has_delay ? 1 : 0;
        // Copied whatever has_delay says; it is zero unless the test set it, so the flag alone
        // tells an absent delay from a zero one.
        out->delay = ch->delay;
    }
    // The dummy child is a member of the connector, so this handle lives exactly as long as the
    // connector does.
    static connectorchild_t *dummychild(connector_t *c) { return conn(c)->dummy.cc(); }
    // Appends the ids set with set_parts and returns their number: after set_parts(id, {"a", "b"})
    // the list gains two strings and the result is 2. An unknown entry id returns 0 and leaves the
    // list untouched.
    static int part_ids(QE *qe, pbuf_t *ids) {
        std::lock_guard<std::mutex> g(current->lock_);
        auto it = current->parts_.find(qe_id_s(qe));
        if (it == current->parts_.end()) return 0;
        // Each id is duplicated so that the caller's list does not point into parts_, which a
        // later set_parts may replace.
        for (const std::string &id : it->second) pbuf_append(ids, xstrdup(id.c_str()));
        return static_cast<int>(it->second.size());
    }
    static void before_dlr(connectorchild_t *, QE *, dlrinfo_t *) {
        std::lock_guard<std::mutex> g(current->lock_);
        ++current->before_dlr_calls_;
    }
    // Copies the report out of the record and the info first, stores it under the lock, and only
    // then lets go of the record. It returns 1 whatever the status was.
    static int send2(connectorchild_t *cc, dlr_t *dlr, const char *, const char *, dlrinfo_t *info,
                     const char *) {
        FakeReport r;
        r.id = dlr->id != nullptr ? dlr->id : "";
        r.status = info->status;
        r.bufferedstatus = info->bufferedstatus;
        r.message_error = info->message_error;
        r.keyword = text(&info->keyword);
        r.err = text(&info->err);
        r.infotext = text(&info->infotext);
        r.sourceaddr = text(&info->sourceaddr);
        r.destaddr = text(&info->destaddr);
        {
            std::lock_guard<std::mutex> g(current->lock_);
            // Without a child, or with a child that has no connector, the report keeps its
            // defaults: an empty child name and dummy false.
            if (cc != nullptr) {
                FakeChild *ch = child_of(cc);
                if (ch->connector != nullptr) {
                    r.child = ch->connector->name;
                    // Compared by address: this is true only for the child embedded in the
                    // connector, not for one made by child(), even when both belong to the same
                    // connector.
                    r.dummy = &ch->connector->dummy == ch;
                }
            }
            current->reports_.push_back(r);
        }
        // This comes last because the record may be dropped here, and dlr->id has been copied by
        // then. It also runs after the lock is released, since lock_ is not recursive and a hook
        // called from here could not take it again.
        dlr_keepifneeded(dlr, info->status);
        return 1;
    }
    static void forward_cancel(connectorchild_t *, dlr_t *dlr, QE *) {
        std::lock_guard<std::mutex> g(current->lock_);
        // A record without a keyword is still noted, as an empty string, so the number of entries
        // equals the number of cancels forwarded.
        current->cancels_.push_back(dlr->keyword != nullptr ? dlr->keyword : "");
    }
};

FakeDlrEngine::FakeDlrEngine(bool with_forward_cancel) {
    // Set before the hooks are installed, because a hook may be called as soon as the store has
    // them.
    current = this;
    // Value-initialised, so a slot not assigned below stays null; forward_cancel is one when the
    // caller asks for none.
    dlr_engine_t e{};
    e.child_connector = FakeDlrHooks::child_connector;
    e.find_connector = FakeDlrHooks::find_connector;
    e.connector_settings = FakeDlrHooks::connector_settings;
    e.session = FakeDlrHooks::session;
    e.dummychild = FakeDlrHooks::dummychild;
    e.part_ids = FakeDlrHooks::part_ids;
    e.before_dlr = FakeDlrHooks::before_dlr;
    e.send2 = FakeDlrHooks::send2;
    if (with_forward_cancel) e.forward_cancel = FakeDlrHooks::forward_cancel;
    dlr_set_engine(&e);
}

// The hooks come out before current is nulled, as most of them dereference it. No thread may still
// be inside a hook at this point, since the members they use are destroyed next.
FakeDlrEngine::~FakeDlrEngine() {
    dlr_set_engine(nullptr);
    zavtest::fill_empty_hook_slots();
    current = nullptr;
}

// Asking for an existing name returns the same object with the settings the test has already made;
// nothing is reset. The map holds pointers, so the address handed out stays the same when other
// connectors are added.
FakeConnector *FakeDlrEngine::add_connector(const std::string &name) {
    std::lock_guard<std::mutex> g(lock_);
    auto &slot = connectors_[name];
    if (!slot) {
        slot = std::make_unique<FakeConnector>();
        slot->name = name;
        // The link back lets child_connector and send2 find the connector when they are given its
        // dummy child.
        slot->dummy.connector = slot.get();
    }
    return slot.get();
}

// Destroys the connector together with its dummy child. Children made for it by child() remain but
// keep their old pointer, so they must not be given to the store afterwards. An unknown name does
// nothing.
void FakeDlrEngine::remove_connector(const std::string &name) {
    std::lock_guard<std::mutex> g(lock_);
    connectors_.erase(name);
}

// The children are held by pointer, so growth of the vector does not move them and earlier handles
// stay valid. They live until the engine is destroyed.
FakeChild *FakeDlrEngine::child(FakeConnector *c) {
    std::lock_guard<std::mutex> g(lock_);
    children_.push_back(std::make_unique<FakeChild>());
    children_.back()->connector = c;
    return children_.back().get();
}

// Returns a copy taken under the lock, so a test can walk it while other threads go on delivering.
std::vector<FakeReport> FakeDlrEngine::reports() {
    std::lock_guard<std::mutex> g(lock_);
    return reports_;
}

// Clears the reports only; the cancels and the before_dlr count run on for the life of the object.
void FakeDlrEngine::clear_reports() {
    std::lock_guard<std::mutex> g(lock_);
    reports_.clear();
}

// Replaces the ids set earlier for this entry. An empty list makes part_ids return 0, the same
// answer as for an entry that was never set.
void FakeDlrEngine::set_parts(const std::string &qeid, const std::vector<std::string> &ids) {
    std::lock_guard<std::mutex> g(lock_);
    parts_[qeid] = ids;
}

int FakeDlrEngine::before_dlr_calls() {
    std::lock_guard<std::mutex> g(lock_);
    return before_dlr_calls_;
}

std::vector<std::string> FakeDlrEngine::cancels() {
    std::lock_guard<std::mutex> g(lock_);
    return cancels_;
}

}  // namespace zavtest
