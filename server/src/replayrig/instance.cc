/*
 * Plays the peer's side of one logged session against the server. An entry arrives at the
 * dispatcher, which chooses by state: an idle session can be opened, a connected one sends,
 * receives or closes. Sending encodes the entry's record by the connector's protocol and checks
 * the length; receiving feeds bytes to the protocol's parser until a PDU is complete and then
 * compares it with the entry. Failures clear the run's shared all_ok flag and mark the session
 * broken, and the replay goes on. Network calls block the calling thread up to a shared timeout.
 */
#include "replayrig/instance.h"

#include <atomic>
#include <string>

#include "model/zrpframe.h"
#include "replayrig/compare.h"
#include "replayrig/entry.h"
#include "replayrig/report.h"

#include "replayrig/instance_cimd2.h"
#include "replayrig/instance_ois.h"
#include "replayrig/instance_smpp.h"
#include "replayrig/instance_ucp.h"
#include "replayrig/instance_zrp.h"

// Sets the parser and its starting state as a pair; a parser started in another protocol's state
// would misread its first bytes. A null connector is treated as SMPP.
instance_t *instance_create(pdu_connector_t *c, int number) {
    auto *in = new instance_t;
    in->connector = c;
    in->no = number;
    vbuf_init0(&in->data_read);
    vbuf_init0(&in->parsed_value);
    switch (c != nullptr ? c->protocol : PROTOCOL_SMPP) {
    case PROTOCOL_ZRP:
        in->data_parser = instance_parse_zrp;
        in->parse_state = INSTANCE_ZRP_WAIT_FOR_STX;
        break;
    case PROTOCOL_UCP:
        in->data_parser = instance_parse_ucp;
        in->parse_state = INSTANCE_UCP_WAIT_FOR_STX;
        break;
    case PROTOCOL_CIMD2:
        in->data_parser = instance_parse_cimd2;
        in->parse_state = INSTANCE_CIMD2_WAIT_FOR_START;
        break;
    case PROTOCOL_OIS:
        in->data_parser = instance_parse_ois;
        in->parse_state = INSTANCE_OIS_READ_HEADER;
        break;
    case PROTOCOL_SMPP:
        in->data_parser = instance_parse_smpp;
        in->parse_state = INSTANCE_SMPP_READ_HEADER;
        break;
    default: in->data_parser = nullptr; break;
    }
    // All four records are set up whatever the protocol, so that clearing and freeing need not ask
    // which one is in use. They are handed buffers inside the instance itself.
    smpp_op_init(&in->smpp_op, in->smpp_buf, sizeof in->smpp_buf);
    ucp_op_init(&in->ucp_op, in->ucp_buf, sizeof in->ucp_buf);
    cimd2_op_init(&in->cimd2_op, in->cimd2_buf, sizeof in->cimd2_buf);
    ois_op_init(&in->ois_op, in->ois_buf, sizeof in->ois_buf);
    return in;
}

// Empties the received records and readies them for the next PDU. The bytes in data_read are left
// alone on purpose, since one read may have brought the start of the following PDU, or all of it.
void instance_clear_received(instance_t *in) {
    smpp_op_clear(&in->smpp_op);
    ucp_op_clear(&in->ucp_op);
    cimd2_op_clear(&in->cimd2_op);
    ois_op_clear(&in->ois_op);
    smpp_op_init(&in->smpp_op, in->smpp_buf, sizeof in->smpp_buf);
    ucp_op_init(&in->ucp_op, in->ucp_buf, sizeof in->ucp_buf);
    cimd2_op_init(&in->cimd2_op, in->cimd2_buf, sizeof in->cimd2_buf);
    ois_op_init(&in->ois_op, in->ois_buf, sizeof in->ois_buf);
    if (in->parsed_zrp_oh != nullptr) {
        zrp_options_free(in->parsed_zrp_oh);
        in->parsed_zrp_oh = nullptr;
    }
    in->truncated = 0;
}

// Declared ahead because the function that does the closing has internal linkage and is defined
// further down.
void close_stream_of(instance_t *in);

void instance_free(instance_t *in) {
    if (in == nullptr) return;
    // The connection goes first, while the rest of the instance is still whole.
    close_stream_of(in);
    smpp_op_clear(&in->smpp_op);
    ucp_op_clear(&in->ucp_op);
    cimd2_op_clear(&in->cimd2_op);
    ois_op_clear(&in->ois_op);
    if (in->parsed_zrp_oh != nullptr) zrp_options_free(in->parsed_zrp_oh);
    vbuf_freeptr(&in->data_read);
    vbuf_freeptr(&in->parsed_value);
    delete in;
}

void instance_feed(instance_t *in, const void *bytes, size_t len) {
    vbuf_append2(&in->data_read, bytes, static_cast<int>(len));
}

// To the receiver 0 means that a PDU is complete and anything else that more bytes are needed. A
// protocol without a parser therefore counts as complete.
int instance_parse(instance_t *in) {
    if (in == nullptr || in->data_parser == nullptr) return 0;
    return in->data_parser(in);
}

// ---- the connection -------------------------------------------------------------


namespace {

// In milliseconds. It is read when an operation is created, so a change applies to later
// operations and not to one already waiting.
std::atomic<int> g_timeout_ms{30000};
std::atomic<long> g_compared{0};

const char *cname(const instance_t *in) { return in->connector != nullptr ? in->connector->name.c_str() : ""; }

// One asynchronous operation run to its end on the calling thread,
// bounded by the timeout.  The result of nng, 0 on success.
struct Aio {
    nng_aio *aio = nullptr;
    Aio() {
        nng_aio_alloc(&aio, nullptr, nullptr);
        nng_aio_set_timeout(aio, g_timeout_ms.load());
    }
    ~Aio() { nng_aio_free(aio); }
    // The destructor frees the handle, so a copy would free it twice.
    Aio(const Aio &) = delete;
    Aio &operator=(const Aio &) = delete;
    int wait() {
        nng_aio_wait(aio);
        return nng_aio_result(aio);
    }
};

// Closes what the session owns and clears the pointers, so a second call finds nothing to do. The
// listener belongs to the connector, not the session, and is left open for further accepts.
void close_stream(instance_t *in) {
    if (in->stream != nullptr) {
        nng_stream_close(in->stream);
        nng_stream_free(in->stream);
        in->stream = nullptr;
    }
    if (in->dialer != nullptr) {
        nng_stream_dialer_close(in->dialer);
        nng_stream_dialer_free(in->dialer);
        in->dialer = nullptr;
    }
}

// The state is written under the same lock that the dispatcher reads it under.
void set_state(instance_t *in, instance_state_t s) {
    std::lock_guard<std::mutex> l(in->lock);
    in->state = s;
}

// Opens the session: a dial to the server's incoming connector, or the
// accept of the server's outgoing connection.  A failure fails the run:
// the session's PDUs can then not be compared.
void open_session(instance_t *in, bool dial) {
    static const char *const kFn = "instance_process_idle";
    pdu_connector_t *c = in->connector;
    Aio op;
    int rv;
    if (dial) {
        if (c->port.empty()) {
            prlog(0, "%s: connector %s has no address to connect to\n", kFn, c->name.c_str());
            all_ok = 0;
            // Remembered so that PDUs logged for this session later are reported as not compared,
            // instead of being passed over.
            in->broken = 1;
            return;
        }
        prlog(1, "Will connect to connector %s on port %s.\n", c->name.c_str(), c->port.c_str());
        const std::string url = "tcp://" + (c->host.empty() ? std::string("127.0.0.1") : c->host) + ":" + c->port;
        rv = nng_stream_dialer_alloc(&in->dialer, url.c_str());
        if (rv == 0) {
            nng_stream_dialer_dial(in->dialer, op.aio);
            rv = op.wait();
        }
    } else {
        if (c->listener == nullptr) {
            prlog(0, "%s: connector %s has no listener to accept on\n", kFn, c->name.c_str());
            all_ok = 0;
            in->broken = 1;
            return;
        }
        prlog(1, "Instance %s,%d waits for an incoming connection.\n", c->name.c_str(), in->no);
        nng_stream_listener_accept(c->listener, op.aio);
        rv = op.wait();
    }
    if (rv != 0) {
        prlog(0, "%s: %s,%d could not %s: %s\n", kFn, c->name.c_str(), in->no, dial ? "connect" : "accept",
              nng_strerror(rv));
        all_ok = 0;
        in->broken = 1;
        // A failed dial leaves its dialer allocated; it is released here so that a later attempt
        // can start with a new one.
        close_stream(in);
        return;
    }
    // Dial and accept both deliver the new stream as output 0, and from here on the session owns
    // it. Clearing broken lets a session recover when a later opening succeeds.
    in->stream = static_cast<nng_stream *>(nng_aio_get_output(op.aio, 0));
    in->broken = 0;
    set_state(in, INSTANCE_CONNECTED);
}

// Sends the whole buffer, as one send may take only part of it: if 60 of 100 bytes go out, the
// next round offers the remaining 40. The timeout applies to each round and not to the total.
// False means that an unknown part of the data may already have been sent.
bool write_all(instance_t *in, const char *data, size_t len) {
    size_t done = 0;
    while (done < len) {
        Aio op;
        nng_iov iov{const_cast<char *>(data + done), len - done};
        nng_aio_set_iov(op.aio, 1, &iov);
        nng_stream_send(in->stream, op.aio);
        const int rv = op.wait();
        if (rv != 0) return false;
        done += nng_aio_count(op.aio);
    }
    return true;
}

}  // namespace

void instance_set_timeout(int ms) { g_timeout_ms = ms; }
long instance_compared(void) { return g_compared.load(); }

// Builds the PDU that the server is to read and writes it to the stream. Where a datalen is known
// from the log, the encoded length must agree with it, since a difference means the record does
// not reproduce the logged PDU. A mismatch fails the run, but the PDU is sent all the same so that
// the session can go on.
void instance_send(instance_t *in, entry_t *e) {
    static const char *const kFn = "instance_send";
    vbuf_t out;
    vbuf_init0(&out);
    const pdu_connector_t *c = in->connector;
    switch (c->protocol) {
    case PROTOCOL_ZRP: {
        prlog(2, "%s: %s,%d send operation %d with %d options\n", kFn, cname(in), in->no, e->protocol_op,
              e->oh != nullptr ? e->oh->noptions : 0);
        zrp_encode(e->protocol_op, e->oh, &out);
        break;
    }
    case PROTOCOL_SMPP: {
        smpp_op_t *op = &e->smpp_op;
        // Kept aside before encoding, to compare with the result.
        const int logged = op->header.datalen;
        op->header.command_id = static_cast<uint32_t>(e->protocol_op);
        // The top bit of an SMPP command id marks a response: 0x80000004 answers 0x00000004.
        const bool resp = (op->header.command_id & 0x80000000u) != 0;
        prlog(2, "%s: %s,%d send %s 0x%02x over SMPP, which should have datalen %d\n", kFn, cname(in), in->no,
              resp ? "response" : "operation", op->header.command_id, logged);
        // The version comes from an SCINTERFACEVERSION logged earlier in the session; until one
        // has been seen, 34 is used.
        smpp_op_encode(op, &out, in->smpp_interface_version > 0 ? in->smpp_interface_version : 34);
        if (e->has_datalen && logged == 0 && !e->any_datalen && vbuf_length(&out) > 16) {
            // The peer sent the header alone (a centre may answer a bind
            // so): so does the runner, though the encoder writes at least
            // the mandatory fields.
            out.ptr[0] = out.ptr[1] = out.ptr[2] = 0;
            // The first four bytes of an SMPP PDU are its total length, high byte first, so they
            // must say 16 once the body is cut off. The length check below then finds 16 - 16 = 0,
            // as logged.
            out.ptr[3] = 16;
            vbuf_truncateat(&out, out.ptr + 16);
        }
        // The datalen leaves out the 16 header bytes: a PDU of 50 bytes must have been logged with
        // 34.
        if (!e->any_datalen && vbuf_length(&out) - 16 != logged) {
            prlog(0, "%s: %s,%d created pdu for %s 0x%02x with %d bytes of data but expected it to be %d\n", kFn,
                  cname(in), in->no, resp ? "response" : "operation", op->header.command_id, vbuf_length(&out) - 16,
                  logged);
            all_ok = 0;
        }
        break;
    }
    case PROTOCOL_UCP: {
        ucp_op_t *op = &e->ucp_op;
        // The encoder puts the length it produced into the same header field, so the logged one
        // has to be saved first.
        const int logged = op->header.datalen;
        const char *kind = op->header.o_r == 'R' ? "response" : "operation";
        prlog(2, "%s: %s,%d send %s %d over UCP, which should have datalen %d\n", kFn, cname(in), in->no, kind,
              op->header.operation, logged);
        ucp_op_encode(op, &out, op->header.o_r == 'R');
        if (!e->any_datalen && op->header.datalen != logged) {
            prlog(0, "%s: %s,%d created pdu for %s %d got datalen %d but expected it to be %d\n", kFn, cname(in),
                  in->no, kind, op->header.operation, op->header.datalen, logged);
            all_ok = 0;
        }
        break;
    }
    case PROTOCOL_CIMD2:
        prlog(2, "%s: %s,%d send operation %d (%s) over CIMD2\n", kFn, cname(in), in->no, e->cimd2_op.header.operation,
              cimd2_opname(e->cimd2_op.header.operation));
        // There is no length check here, because the CIMD2 parser reads no datalen from the log.
        cimd2_encode_pdu(&e->cimd2_op, &out, c->subprotocol);
        break;
    case PROTOCOL_OIS: {
        ois_op_t *op = &e->ois_op;
        // Saved for the same reason as for UCP: after encoding, the header holds the new length.
        const int logged = op->header.datalen;
        const char *kind = op->header.result != 0 ? "result" : "operation";
        prlog(2, "%s: %s,%d send %s %d (%s) over OIS\n", kFn, cname(in), in->no, kind, op->header.operation,
              ois_opname(op->header.zav_op));
        ois_encode_pdu(op, &out);
        if (!e->any_datalen && op->header.datalen != logged) {
            prlog(0, "%s: %s,%d created pdu for %s %d got datalen %d but expected it to be %d\n", kFn, cname(in),
                  in->no, kind, op->header.operation, op->header.datalen, logged);
            all_ok = 0;
        }
        break;
    }
    default: break;
    }
    // An unhandled protocol leaves the buffer empty, and then nothing is written. A failed write
    // does not change the state, so later entries still find the session connected.
    if (vbuf_length(&out) > 0 && !write_all(in, vbuf_tostring(&out), static_cast<size_t>(vbuf_length(&out)))) {
        prlog(0, "%s: %s,%d could not write the PDU\n", kFn, cname(in), in->no);
        all_ok = 0;
        in->broken = 1;
    }
    vbuf_freeptr(&out);
}

// Waits for the PDU that the log says the server wrote, then compares it with the entry. The loop
// may need several reads for one PDU, and each read has the full timeout to itself.
void instance_receive(instance_t *in, entry_t *e) {
    static const char *const kFn = "instance_receive";
    // Must come before parsing, or fields of the previous PDU would show up in this comparison.
    instance_clear_received(in);
    // A PDU already wholly buffered is taken without waiting.
    bool complete = vbuf_length(&in->data_read) > 0 && instance_parse(in) == 0;
    char buf[1024];
    while (!complete) {
        Aio op;
        nng_iov iov{buf, sizeof buf};
        nng_aio_set_iov(op.aio, 1, &iov);
        nng_stream_recv(in->stream, op.aio);
        const int rv = op.wait();
        const size_t n = rv == 0 ? nng_aio_count(op.aio) : 0;
        prlog(2, "%s: %s,%d in state %d with result %d read %d bytes\n", "instance_read", cname(in), in->no, in->state,
              rv, static_cast<int>(n));
        // A read of 0 bytes without an error means that the peer closed the connection.
        if (rv != 0 || n == 0) {
            prlog(0, "%s: %s,%d the connection ended before the whole PDU arrived (%s)\n", kFn, cname(in), in->no,
                  rv != 0 ? nng_strerror(rv) : "closed");
            all_ok = 0;
            in->broken = 1;
            // The comparison below still runs, on whatever was parsed so far, and the PDU is
            // included in the count.
            break;
        }
        instance_feed(in, buf, n);
        complete = instance_parse(in) == 0;
    }
    g_compared++;
    entry_compare(e, in);
    // The pointer is cleared along with the options, so that the next receive or the freeing of
    // the instance does not release them again.
    if (in->parsed_zrp_oh != nullptr) {
        zrp_options_free(in->parsed_zrp_oh);
        in->parsed_zrp_oh = nullptr;
    }
}

// Handles an entry while there is no connection. Only connect and accept do any work here; the
// return value is 1 on each path, also when the opening failed.
int instance_process_idle(instance_t *in, entry_t *e) {
    switch (e->operation) {
    case ENTRY_CONNECT:
    case ENTRY_ACCEPT: open_session(in, e->operation == ENTRY_CONNECT); return 1;
    case ENTRY_READ:
    case ENTRY_WRITE:
        // A PDU of a session that never opened (it began before the log)
        // is passed over; one of a session whose opening failed counts as
        // not compared.
        if (in->broken) {
            prlog(0, "%s: %s,%d could not compare a PDU of a session that did not open\n", "instance_process",
                  cname(in), in->no);
            all_ok = 0;
        }
        return 1;
    default: return 1;
    }
}

// Operations are named from the server's side, so the directions are swapped: what the server
// wrote is received here, and what it read is sent here.
int instance_process_connected(instance_t *in, entry_t *e) {
    switch (e->operation) {
    case ENTRY_WRITE: instance_receive(in, e); return 1;
    case ENTRY_READ: instance_send(in, e); return 1;
    case ENTRY_DISCONNECT:
        close_stream(in);
        set_state(in, INSTANCE_IDLE);
        return 1;
    case ENTRY_CONNECT:
    case ENTRY_ACCEPT:
        // The log lost this session's disconnection: start afresh.
        close_stream(in);
        // The state must be idle before the opening is tried again. If that fails, the session
        // stays idle and is marked broken, with no stale stream left behind.
        set_state(in, INSTANCE_IDLE);
        return instance_process_idle(in, e);
    default: return 1;
    }
}

// Entry point for one entry, dispatched by the session's state. Entries with nothing to do, or
// that name no connector, count as done.
int instance_process(instance_t *in, entry_t *e) {
    if (in == nullptr || e == nullptr || e->operation == ENTRY_NOP || e->connector == nullptr) return 1;
    instance_state_t s;
    {
        // The lock covers only the copy of the state. The handlers take the same mutex to change
        // it, and it is not recursive, so holding it across them would deadlock.
        std::lock_guard<std::mutex> l(in->lock);
        s = in->state;
    }
    switch (s) {
    case INSTANCE_IDLE: return instance_process_idle(in, e);
    case INSTANCE_CONNECTED: return instance_process_connected(in, e);
    default: return 1;
    }
}

// Gives instance_free, which stands above the unnamed namespace, a way to reach the closing
// function inside it.
void close_stream_of(instance_t *in) { close_stream(in); }
