// Driver-library connectors.  See dllconnector.h.
#include "drivers/dllconnector.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/profiling.h"
#include "base/xtime.h"
#include "drivers/dll.h"
#include "drivers/ucp_session.h"
#include "engine/connectorconnect.h"
#include "engine/connectorintake.h"
#include "engine/connectorlog.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorresponse.h"
#include "engine/connectorserver.h"
#include "engine/connectorsession.h"
#include "engine/dlrreceipt.h"
#include "engine/qstats.h"
#include "engine/queue.h"
#include "engine/throttle.h"
#include "model/dlrinfo.h"
#include "store/dlr.h"

namespace {

// Runs connectors whose protocol lives in a loadable driver library or a Perl script. Opening a
// library fills the connector's protodriver_t with the entry points found, and dll_call_func sends
// calls through that table. dll_serve is the instance loop: it takes a queue entry, serve_one
// connects, logs in and sends it, and dll_dialog alternates the driver's encoder with transport
// write and read until the driver is done. One dll_encoder_arg_t block carries buffers, flags, the
// current entry and incoming messages through these calls. This hook table supplies the HTTP
// transport and the Perl bridge, so it must be filled before a connector needs either.
dll_hooks_t g_dll_hooks;

bool ends_with(const char *s, const char *suffix) {
    // The length test comes first so that s + n - m cannot point before the string: "driver.pl"
    // compares from offset 9 - 3 = 6, while "pl" (2 < 3) is refused.
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcmp(s + n - m, suffix) == 0;
}

template <typename F>
F sym(void *h, const char *name) {
    // A missing symbol gives null, which the callers store as it is; an optional driver function
    // is simply a null pointer in the table.
    return reinterpret_cast<F>(dll_symbol(h, name));
}

// The gateway's HTTP client transport as the driver's transport.
void install_http_transport(protodriver_t *pd) {
    // The hooks are copied when the driver is set up, so a hook changed later does not reach a
    // connector that is already loaded.
    const dll_hooks_t &h = g_dll_hooks;
    pd->transport_init = h.http_transport_init;
    pd->transport_free = h.http_transport_free;
    pd->read2 = h.http_transport_read;
    pd->write2 = h.http_transport_write;
    // The plain forms are cleared because the HTTP transport works on the whole argument block,
    // through write2 and read2.
    pd->write = nullptr;
    pd->read = nullptr;
}

// Derives the transport flags from the pointers. It must run after the last change to them, since
// dll_dialog and dll_call_func go by funcexists.
void mark_transport(protodriver_t *pd) {
    pd->funcexists[DLL_FUNCNO_TRANSPORT_INIT] = pd->transport_init != nullptr;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_FREE] = pd->transport_free != nullptr;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE] = pd->write != nullptr;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2] = pd->write2 != nullptr;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_READ] = pd->read != nullptr;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_READ2] = pd->read2 != nullptr;
}

}  // namespace

extern "C" {

dll_hooks_t *dll_hooks(void) { return &g_dll_hooks; }

// Returns 1 when the driver is ready and 0 on failure; a Perl script returns the bridge's own
// result. With no instances configured it reports success without loading anything, as no thread
// would use the driver.
int connector_openlibrary(connector_t *c, const char *library, const char *config) {
    static const char *const kFn = "connector_openlibrary";
    if (c == nullptr || c->protodriver == nullptr) return 0;
    if (c->instances <= 0) return 1;
    if (library == nullptr || *library == '\0') return 0;
    protodriver_t *pd = c->protodriver;
    if (ends_with(library, ".pl")) {
        int r = g_dll_hooks.perl_open_library(c, library, config);
        // A script that brings no transport of its own gets the HTTP one here.
        if (r != 0) connector_protodriver_setdefault(c);
        return r;
    }
    void *h = dll_open(library);
    if (h == nullptr) {
        CLOG(c, XLOG_ERROR, "%s: %s Can't open library: %s\n", kFn, connector_name_or_empty(c), dll_lasterror());
        return 0;
    }
    auto setup = sym<int (*)(const char *, connector_t *)>(h, "driver_setup");
    if (setup == nullptr) {
        fprintf(stderr, "Can't find driver_setup: %s\n", library);
        CLOG(c, XLOG_ERROR, "%s: %s Can't find driver_setup in library %s: the connector cannot start\n", kFn,
             connector_name_or_empty(c), library);
        // Gives back the use that dll_open just counted; the connector's previous handle and
        // driver table are still untouched at this point.
        dll_close(h);
        return 0;
    }
    // A handle left from an earlier load (the pass unloads first, so only a
    // second LIBRARY in one pass gets here) is given back before the new one
    // takes its place.
    if (c->dllhandle != nullptr && c->dllhandle != h) dll_close(c->dllhandle);
    else if (c->dllhandle == h) dll_close(h);
    // The connector holds exactly one use of its library. Opening the same unchanged file again
    // raises the count from 1 to 2, and the dll_close above brings it back to 1.
    c->dllhandle = h;
    // A connector that ran a Perl script before now runs the library.
    if (c->perlinfo != nullptr) {
        connectorplugin_hooks()->http_pluginconfig_free(c->perlinfo);
        c->perlinfo = nullptr;
    }
    // Cleared before driver_setup runs, so that no pointer into the previous library survives for
    // a function that the new one lacks.
    memset(pd, 0, sizeof *pd);
    pd->flags = setup(config, c);
    pd->shutdown = sym<void (*)(connector_t *)>(h, "driver_shutdown");
    pd->init = sym<void (*)(connectorchild_t *)>(h, "driver_init");
    pd->func_free = sym<void (*)(connectorchild_t *)>(h, "driver_free");
    pd->encodelogin = sym<dll_encoder_t>(h, "driver_encodelogin");
    pd->encodemessage = sym<dll_encoder_t>(h, "driver_encodemessage");
    pd->encodepoll = sym<dll_encoder_t>(h, "driver_encodepoll");
    pd->encodelogout = sym<dll_encoder_t>(h, "driver_encodelogout");
    pd->setmessagestatus = sym<void (*)(connectorchild_t *, message_t *, int)>(h, "driver_setmessagestatus");
    // Encoders count as present only when their symbol was found; dll_dialog skips a step whose
    // flag is 0 and returns 0 for it.
    pd->funcexists[DLL_FUNCNO_ENCODE_LOGIN] = pd->encodelogin != nullptr;
    pd->funcexists[DLL_FUNCNO_ENCODE_MESSAGE] = pd->encodemessage != nullptr;
    pd->funcexists[DLL_FUNCNO_ENCODE_POLL] = pd->encodepoll != nullptr;
    pd->funcexists[DLL_FUNCNO_ENCODE_LOGOUT] = pd->encodelogout != nullptr;
    // The driver's flags decide on the transport. With its own transport it may export either the
    // plain or the "2" forms; dll_dialog prefers the latter when both exist.
    if ((pd->flags & DLL_DRIVER_OWN_TRANSPORT) != 0) {
        pd->write = sym<int (*)(connectorchild_t *, vbuf_t *)>(h, "transport_write");
        pd->write2 = sym<dll_encoder_t>(h, "transport_write2");
        pd->read = sym<int (*)(connectorchild_t *, vbuf_t *, int *, int *)>(h, "transport_read");
        pd->read2 = sym<dll_encoder_t>(h, "transport_read2");
        pd->transport_init = sym<void (*)(connectorchild_t *)>(h, "transport_init");
        pd->transport_free = sym<void (*)(connectorchild_t *)>(h, "transport_free");
    } else {
        install_http_transport(pd);
    }
    mark_transport(pd);
    return 1;
}

void connector_protodriver_setdefault(connector_t *c) {
    if (c == nullptr || c->protodriver == nullptr) return;
    protodriver_t *pd = c->protodriver;
    // A driver with transport_init or transport_write keeps its transport. A second call changes
    // nothing, because the init flag is set to 1 below.
    if (pd->funcexists[DLL_FUNCNO_TRANSPORT_INIT] != 0 || pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE] != 0) return;
    CLOG(c, XLOG_DEBUG, "%s: %s neither transport_init nor transport_write found, using http\n",
         "connector_protodriver_setdefault", connector_name_or_empty(c));
    install_http_transport(pd);
    pd->funcexists[DLL_FUNCNO_TRANSPORT_INIT] = 1;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_FREE] = 1;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2] = 1;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_READ2] = 1;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE] = 0;
    pd->funcexists[DLL_FUNCNO_TRANSPORT_READ] = 0;
}

// Hooks the loader and the serving loop into the engine, which reaches both through
// connector_protocol_hooks.
void dll_install(void) {
    connector_protocol_hooks_t *h = connector_protocol_hooks();
    h->dll_close = dll_close;
    h->dll_serve = dll_serve;
}

}  // extern "C"

namespace {

constexpr int kArrayRoom = 4;
constexpr int kRestartSecs = 300;
constexpr int kAcked = 0x1000000;

// Element destructor for the dlrs and messages arrays, which own the messages a driver puts into
// them until dll_handle_incoming takes them out.
void free_message(void *m) { message_free(static_cast<message_t *>(m)); }

// Only the Perl bridge gives a connector a Perl configuration.
bool is_perl(connector_t *c) { return c->perlinfo != nullptr; }


}  // namespace

extern "C" {

dll_http_request_t *dll_http_request_create(void) {
    auto *r = static_cast<dll_http_request_t *>(oqa_calloc(1, sizeof(dll_http_request_t)));
    if (r == nullptr) return nullptr;
    // The content type starts at -1 rather than the 0 that oqa_calloc leaves; dll_encoder_arg_init
    // puts the same value back before each exchange.
    r->contenttype = -1;
    vbuf_init0(&r->urldata);
    vbuf_init0(&r->headers);
    return r;
}

void dll_http_request_free(dll_http_request_t *r) {
    if (r == nullptr) return;
    vbuf_freeptr(&r->urldata);
    vbuf_freeptr(&r->headers);
    oqa_free(r);
}

// Builds the block that one serving loop or one log-out uses. errortext, receipt, username and
// password stay null until something sets them, but the block owns them and frees them at its end.
dll_encoder_arg_t *dll_encoder_arg_create(void) {
    auto *a = static_cast<dll_encoder_arg_t *>(oqa_calloc(1, sizeof(dll_encoder_arg_t)));
    if (a == nullptr) return nullptr;
    vbuf_init0(&a->vbuf);
    vbuf_init0(&a->outbuf);
    a->httpdata = dll_http_request_create();
    a->dlrs = pbuf_create(kArrayRoom, 0, free_message);
    a->messages = pbuf_create(kArrayRoom, 0, free_message);
    // Both buffers are initialised before this check and unset pointers are null from oqa_calloc,
    // so the normal free function also serves a half-built block.
    if (a->httpdata == nullptr || a->dlrs == nullptr || a->messages == nullptr) {
        dll_encoder_arg_free(a);
        return nullptr;
    }
    return a;
}

void dll_encoder_arg_free(dll_encoder_arg_t *a) {
    if (a == nullptr) return;
    vbuf_freeptr(&a->vbuf);
    vbuf_freeptr(&a->outbuf);
    dll_http_request_free(a->httpdata);
    pbuf_free(a->dlrs);
    pbuf_free(a->messages);
    vbuf_destroy(a->errortext);
    vbuf_destroy(a->receipt);
    oqa_free(a->username);
    oqa_free(a->password);
    oqa_free(a);
}

// Empties the buffers for the next exchange but keeps the rest: the entry, the message, flags,
// error and the collected dlrs and messages. Whoever needs those reset must do it, as serve_one
// does with error.
void dll_encoder_arg_init(dll_encoder_arg_t *a) {
    if (a == nullptr) return;
    vbuf_init(&a->vbuf);
    vbuf_init(&a->outbuf);
    if (a->receipt != nullptr) vbuf_init(a->receipt);
    if (a->httpdata != nullptr) {
        a->httpdata->protocol = 0;
        a->httpdata->contenttype = -1;
        vbuf_init(&a->httpdata->urldata);
        vbuf_init(&a->httpdata->headers);
    }
}

void dll_func_setup(connector_t *c) {
    if (c == nullptr) return;
    c->func_logout = dll_logout;
    // The slot's untyped argument must be a dll_encoder_arg_t; dll_serve and serve_one pass theirs
    // through check_pollreceive. The poll's status is dropped here, and a wish to close comes back
    // in arg->forceclose.
    c->func_pollreceive = [](connectorthread_t *ct, void *arg) {
        dll_poll(ct, static_cast<dll_encoder_arg_t *>(arg));
    };
    // The matching ucp_trninfo_free is called when dll_serve ends.
    c->func_trninfo_init = ucp_trninfo_init;
}

// The single gate to driver code. A function that is absent, out of range or has a null pointer
// yields 0, which dll_dialog reads as "nothing more to do". The argument first is 1 when a step
// begins and 0 when the driver is to look at what was read.
int dll_call_func(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg, int first) {
    if (cc == nullptr || cc->connector == nullptr || arg == nullptr) return 0;
    connector_t *c = cc->connector;
    protodriver_t *pd = c->protodriver;
    if (pd == nullptr || funcno < 0 || funcno >= DLL_FUNCNO_LAST || pd->funcexists[funcno] == 0) return 0;
    arg->first = first;
    switch (funcno) {
    // The transport set-up and the "2" forms are handled before the Perl test, so a Perl connector
    // also runs them through the native pointers, such as the HTTP transport.
    case DLL_FUNCNO_TRANSPORT_INIT:
        if (pd->transport_init != nullptr) pd->transport_init(cc);
        return 0;
    case DLL_FUNCNO_TRANSPORT_FREE:
        if (pd->transport_free != nullptr) pd->transport_free(cc);
        return 0;
    case DLL_FUNCNO_TRANSPORT_WRITE2: return pd->write2 != nullptr ? pd->write2(cc, arg) : 0;
    case DLL_FUNCNO_TRANSPORT_READ2: return pd->read2 != nullptr ? pd->read2(cc, arg) : 0;
    default: break;
    }
    // From here on a Perl connector's calls go to the bridge, which gets the function number
    // instead of a pointer.
    if (is_perl(c)) return dll_hooks()->perl_call_dll_func(cc, funcno, arg);
    dll_encoder_t enc = nullptr;
    switch (funcno) {
    case DLL_FUNCNO_ENCODE_LOGIN: enc = pd->encodelogin; break;
    case DLL_FUNCNO_ENCODE_MESSAGE: enc = pd->encodemessage; break;
    case DLL_FUNCNO_ENCODE_POLL: enc = pd->encodepoll; break;
    case DLL_FUNCNO_ENCODE_LOGOUT: enc = pd->encodelogout; break;
    case DLL_FUNCNO_SET_MESSAGE_STATUS:
        if (pd->setmessagestatus != nullptr) pd->setmessagestatus(cc, arg->message, arg->error);
        return 0;
    case DLL_FUNCNO_SET_MESSAGE_STATUS2: enc = pd->setmessagestatus2; break;
    case DLL_FUNCNO_TRANSPORT_WRITE: return pd->write != nullptr ? pd->write(cc, &arg->vbuf) : 0;
    case DLL_FUNCNO_TRANSPORT_READ:
        return pd->read != nullptr ? pd->read(cc, &arg->vbuf, &arg->forceclose, &arg->error) : 0;
    default: return 0;
    }
    return enc != nullptr ? enc(cc, arg) : 0;
}

// Hands an incoming message to the engine and leaves the outcome in m->status: 0 for taken, 2 for
// refused or a missing argument. Only a taken message gets the new queue id in place of its old
// one; the caller keeps ownership of m.
int dll_dohandle_message(message_t *m, connectorchild_t *cc) {
    if (m == nullptr || cc == nullptr) return 2;
    qeid_t id{};
    const int rc = connector_handle_message(cc, m, &id) == 0 ? 0 : 2;
    m->status = rc;
    if (rc == 0) {
        oqa_free(m->id);
        m->id = xstrdup(id.s);
    }
    return rc;
}

// Takes ownership of m. The message is queued first, so that the driver's status call sees the
// final status and id, and it is freed only after that call has returned.
int dll_handle_message(message_t *m, dll_encoder_arg_t *arg) {
    connectorchild_t *cc = arg->ct->cc;
    const int rc = dll_dohandle_message(m, cc);
    // The outgoing message of a running dialog stays the dialog's: the
    // incoming one is in the block only for the status call.
    message_t *outgoing = arg->message;
    const int error = arg->error;
    arg->message = m;
    arg->error = rc;
    dll_call_func(cc, DLL_FUNCNO_SET_MESSAGE_STATUS2, arg, 1);
    arg->message = outgoing;
    arg->error = error;
    message_free(m);
    return rc;
}

void dll_handle_dlr(message_t *m, connectorchild_t *cc) {
    connector_t *c = cc->connector;
    // Without this flag an incoming report is dropped silently; the caller frees the message in
    // either case.
    if ((c->flags2 & CF1_ALLOW_INJECT_DLR) == 0) return;
    const char *src = vbuf_notnull(&m->sourceaddr), *dst = vbuf_notnull(&m->destaddr);
    const char *keyword = m->receipt != nullptr ? m->receipt : "";
    CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s sourceaddr=%s, destaddr=%s, keyword=%s\n", "dll_handle_dlr",
          cc->nameno, src, dst, keyword);
    dlrinfo_t *info = dlrinfo_create();
    if (info == nullptr) return;
    const char *s = zrp_oh_get(&m->oh, ZRP_KEY_SUBMITTS);
    const char *d = zrp_oh_get(&m->oh, ZRP_KEY_DONETS);
    // The times travel as decimal text in the message's options; a missing one becomes 0.
    info->sdate = s != nullptr ? static_cast<time_t>(atoll(s)) : 0;
    info->ddate = d != nullptr ? static_cast<time_t>(atoll(d)) : 0;
    info->status = static_cast<zrp_status_t>(m->status);
    vbuf_append(&info->keyword, keyword);
    dlr_extract_and_send(cc, src, dst, info, nullptr);
}

// Empties what the driver left in the block: first the receipt of the message just sent, then the
// reports, then the messages. dll_dialog calls it several times per exchange, so each part is
// removed as it is handled and a repeated call finds nothing.
void dll_handle_incoming(connectorchild_t *cc, dll_encoder_arg_t *arg) {
    if (arg->receipt != nullptr && vbuf_length(arg->receipt) > 0) {
        const char *r = vbuf_tostring(arg->receipt);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s arg->qe %s arg->receipt `%s'\n", "dll_handle_incoming", cc->nameno,
              arg->qe != nullptr ? qe_id_s(arg->qe) : "(none)", r);
        if (arg->qe != nullptr) {
            CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s DLR updating with keyword `%s'\n", "dll_handle_incoming",
                  cc->nameno, r);
            // The receipt is stored on the entry as its SCTS and given to dlr_update, so that a
            // later report carrying the same keyword can be matched.
            qe_option_replace(arg->qe, ZRP_KEY_SCTS, r);
            dlr_update(cc, arg->qe, r);
        }
        // Reset even when there is no entry; otherwise the next call would apply the same receipt
        // again.
        vbuf_init(arg->receipt);
    }
    // Taken out first: a handler may add more while these are handed on.
    // Taking closes the gap, so the next one is at the front again.
    while (pbuf_size(arg->dlrs) > 0) {
        auto *m = static_cast<message_t *>(pbuf_extractfirst(arg->dlrs));
        if (m == nullptr) {
            // A null slot still counts in the size, so the gaps are closed before the loop tests
            // it again.
            pbuf_compress(arg->dlrs);
            continue;
        }
        dll_handle_dlr(m, cc);
        message_free(m);
    }
    while (pbuf_size(arg->messages) > 0) {
        auto *m = static_cast<message_t *>(pbuf_extractfirst(arg->messages));
        if (m == nullptr) {
            pbuf_compress(arg->messages);
            continue;
        }
        dll_handle_message(m, arg);
    }
}

// Runs one step (log-in, message, poll or log-out) to its end. The encoder answers 1 for "send
// this and come back", 0 for done and 2 for failed. A plain request runs as encoder 1, write 0,
// read 0, encoder with first = 0 returning 0, and the loop ends. A driver needing a second request
// answers 1 again and goes round once more.
int dll_dialog(connectorthread_t *ct, int funcno, dll_encoder_arg_t *arg, int *forceclose, int *error) {
    static const char *const kFn = "dll_dialog";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    protodriver_t *pd = c->protodriver;
    *forceclose = 0;
    *error = 0;
    dll_encoder_arg_init(arg);
    // A step the driver does not implement succeeds at once; function number 0 is not accepted as
    // a dialog.
    if (funcno < 1 || funcno >= DLL_FUNCNO_LAST || pd->funcexists[funcno] == 0) return 0;
    const int ignore = (c->flags3 & CF2_DLL_IGNORE_TRANSPORT_STATUS) != 0 ? DLL_ARG_IGNORE_TRANSPORT_STATUS : 0;
    // Set afresh for each dialog, so a hold or stop flag from an earlier one does not carry over.
    arg->flags = ((c->flags & CF0_HOLD) != 0 ? DLL_ARG_ONHOLD : 0) | ignore;
    arg->forceclose = 0;
    int status = dll_call_func(cc, funcno, arg, 1);
    while (status == 1) {
        // Messages the encoder has already produced are handed on before the network is touched,
        // so a failed connect or write does not hold them up.
        dll_handle_incoming(cc, arg);
        if ((cc_getflags(cc) & CCF_CLOSE_AFTER_REPLIES) != 0) *forceclose = 1;
        if (!connector_isconnected(cc)) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s Connecting...\n", kFn, cc->nameno);
            // Tested on every round, because the connection may have closed after the previous
            // exchange while the driver still has something to send.
            if (connector_connect_ct(ct) != 0) {
                status = 2;
                break;
            }
            CCLOG(cc, XLOG_DEBUG, "%s: %s Connected!\n", kFn, cc->nameno);
        }
        // Of write's results only 2 stops the dialog. With neither write function, the driver goes
        // straight on to the read.
        if (pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2] != 0) status = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_WRITE2, arg, 0);
        else if (pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE] != 0) status = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_WRITE, arg, 0);
        else status = 0;
        if (status == 2) break;
        // The request has been written, so the buffers are emptied for the answer. Anything the
        // driver wants to keep between rounds must live outside them.
        dll_encoder_arg_init(arg);
        arg->flags |= ignore;
        arg->forceclose = 0;
        if (pd->funcexists[DLL_FUNCNO_TRANSPORT_READ2] != 0) status = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_READ2, arg, 0);
        else if (pd->funcexists[DLL_FUNCNO_TRANSPORT_READ] != 0) status = dll_call_func(cc, DLL_FUNCNO_TRANSPORT_READ, arg, 0);
        else status = 0;
        CCLOG(cc, XLOG_DEBUG, "%s: %s transport.read returned %d, error=%d flags=0x%02x\n", kFn, cc->nameno, status,
              arg->error, static_cast<unsigned>(arg->flags));
        if (arg->forceclose != 0) *forceclose = 1;
        // Only a non-zero error is copied, so the last transport error survives later rounds that
        // read without one.
        if (arg->error != 0) *error = arg->error;
        if (status == 2) {
            *forceclose = 1;
            break;
        }
        // A receipt may come only from the encoder's look at the answer, not from the transport
        // read.
        if (arg->receipt != nullptr) vbuf_init(arg->receipt);
        // The same encoder now interprets the answer, with the transport's error and forceclose
        // still in the block.
        status = dll_call_func(cc, funcno, arg, 0);
        CCLOG(cc, XLOG_DEBUG, "%s: %s got status %d, %d dlrs, %d messages, flags 0x%02x\n", kFn, cc->nameno, status,
              pbuf_size(arg->dlrs), pbuf_size(arg->messages), static_cast<unsigned>(arg->flags));
        // On status 2 the driver's own forceclose replaces the earlier value, even with 0; on
        // another status it can only raise it.
        if (status == 2 || arg->forceclose != 0) *forceclose = arg->forceclose;
        dll_handle_incoming(cc, arg);
        // A driver that sets the stop flag can be interrupted between rounds when the thread is to
        // end; the dialog then counts as failed.
        if ((arg->flags & DLL_ARG_STOP) != 0 && ct_is_terminating(ct)) status = 2;
        if (status == 2) break;
        connector_hold(cc, c, (arg->flags & DLL_ARG_HOLD) != 0 ? 1 : 0);
    }
    // Needed for the paths that skip the loop's own calls: a first encoder call that returned 0,
    // and the breaks after a failed write or read.
    dll_handle_incoming(cc, arg);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s return for funcno=%d status=%d\n", kFn, cc->nameno, funcno, status);
    return status;
}

int dll_poll(connectorthread_t *ct, dll_encoder_arg_t *arg) {
    if (ct == nullptr || arg == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    arg->smscop = cc->connector->smscop;
    CCLOG(cc, XLOG_DEBUG, "%s: %s polling\n", "dll_poll", cc->nameno);
    int forceclose = 0, error = 0;
    const int status = dll_dialog(ct, DLL_FUNCNO_ENCODE_POLL, arg, &forceclose, &error);
    // Only raises the flag for the caller, which closes the connection itself.
    if (forceclose != 0) arg->forceclose = 1;
    return status;
}

// Logs out and closes the connection. Without a connection it does nothing, so repeated calls do
// no harm.
int dll_logout(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    if (!connector_isconnected(cc)) return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s logging out\n", "dll_logout", cc->nameno);
    // A block of its own keeps the caller's current entry and message out of the log-out dialog.
    // If it cannot be allocated only the dialog is skipped; the connection is closed either way.
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    if (arg != nullptr) {
        arg->ct = ct;
        int forceclose = 0, error = 0;
        dll_dialog(ct, DLL_FUNCNO_ENCODE_LOGOUT, arg, &forceclose, &error);
        dll_encoder_arg_free(arg);
    }
    connector_disconnect(cc);
    return 0;
}

namespace {

// Sends one entry (or only polls when qe is null); forceclose is set when
// the connection is to be closed afterwards.
void serve_one(connectorthread_t *ct, dll_encoder_arg_t *arg, QE *qe, profiling_t *prof, int *forceclose) {
    static const char *const kFn = "dll_serve";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    protodriver_t *pd = c->protodriver;
    cc_register_instance(cc);
    profiling_start(prof);
    // A non-zero answer from the plugin ends the round before any connection is made, and the
    // entry is not touched again here.
    if (qe != nullptr && connector_plugin_before_send2(cc, qe) != 0) return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s checking if we should connect, qe is `%s' at %p, state is 0x%02x\n", kFn,
          cc->nameno, qe != nullptr ? qe_id_s(qe) : "", static_cast<void *>(qe),
          static_cast<unsigned>(cc_getstate(cc)));
    if (!connector_isconnected(cc) && connector_connect_ct(ct) != 0) {
        if (qe != nullptr) connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, 1);
        return;
    }
    // Throttled only once the connection stands; a round that merely polls passes through here as
    // well.
    throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
    *forceclose = 0;
    message_t *m = nullptr;
    // A driver with the raw flag reads the queue entry itself and gets a null message.
    if (qe != nullptr && (pd->flags & DLL_DRIVER_RAW_QE) == 0) {
        m = message_create();
        int st = 0;
        if (m == nullptr || qe_unpack(ct, qe, m, &st) != 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s could not unpack message id=%s status=%d\n", kFn, cc->nameno, qe_id_s(qe),
                  st);
            message_free(m);
            connector_retry_or_terminate(cc, qe, 11, CONNECTOR_EVENT_SEND, 0, st, nullptr);
            return;
        }
    }
    // A driver may look at the entry behind the message.
    if (m != nullptr) m->qe = qe;
    arg->qe = qe;
    arg->message = m;
    int error = 0;
    // Log-in runs only while the session is not bound. A driver without a log-in encoder is bound
    // as soon as it is connected.
    if (cc_getstate(cc) != OQATHREADSTATE_BOUND && pd->funcexists[DLL_FUNCNO_ENCODE_LOGIN] != 0) {
        const int st = dll_dialog(ct, DLL_FUNCNO_ENCODE_LOGIN, arg, forceclose, &error);
        CCLOG(cc, XLOG_DEBUG, "%s: %s login %s status %d\n", kFn, cc->nameno,
              c->authusername != nullptr ? c->authusername : "", st);
        if (st == 0) {
            cc_setstate(cc, OQATHREADSTATE_BOUND);
            connector_log_event(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, 1, 0, vbuf_notnull(&ct->username));
        } else {
            // The pointers are cleared together with the free, because the block outlives this
            // call and is used for later entries. The entry itself goes to
            // connector_connect_error.
            message_free(m);
            arg->message = nullptr;
            arg->qe = nullptr;
            if (qe != nullptr) connector_connect_error(cc, qe, CONNECTOR_EVENT_LOGIN, 0, error);
            dll_logout(ct);
            *forceclose = 0;
            return;
        }
    } else {
        cc_setstate(cc, OQATHREADSTATE_BOUND);
    }
    if (qe != nullptr) {
        const char *op = qe_option_get(qe, ZRP_KEY_SMSCOP);
        // The entry's own option wins over the connector's setting: an option "2" gives 2 whatever
        // the connector says.
        arg->smscop = op != nullptr ? atoi(op) : c->smscop;
        // The library sends the message as a whole, so it counts as one PDU with one result:
        // exactly one of the two counters may become 1 below.
        qe_option_replaceint(qe, ZRP_KEY_PDUSEQMAX, 1);
        qe->npdusacked = 0;
        qe->npdusnaked = 0;
        // dll_dialog resets only its out parameters, not arg->error, and it is arg->error that is
        // reported below. Without this an old error would be blamed on the new entry.
        arg->error = 0;
        const int st = dll_dialog(ct, DLL_FUNCNO_ENCODE_MESSAGE, arg, forceclose, &error);
        CCLOG(cc, XLOG_DEBUG, "%s: %s job done, status %d error %d\n", kFn, cc->nameno, st, error);
        if (profiling_enabled) {
            vbuf_t ptext;
            vbuf_init0(&ptext);
            vbuf_append(&ptext, "sending message ");
            vbuf_append(&ptext, qe_id_s(qe));
            vbuf_append(&ptext, " on ");
            vbuf_append(&ptext, cc->nameno);
            profiling_complete(prof, &ptext);
            vbuf_freeptr(&ptext);
        }
        if (st != 0) {
            qe->npdusnaked = 1;
            connector_after_send(ct, qe, 1, arg->error,
                                 arg->errortext != nullptr ? vbuf_tostring(arg->errortext) : nullptr, 0);
            *forceclose = 1;
        } else if ((pd->flags & DLL_DRIVER_COUNT_ONLY) != 0) {
            // With the count-only flag just the connector's and the instance's statistics move;
            // connector_after_send is not called for the entry.
            const time_t now = xtime_getsecs();
            if (c->qstats != nullptr) qstats_inc(c->qstats, now);
            if (cc->qstats != nullptr) qstats_inc(cc->qstats, now);
        } else {
            qe->npdusacked = 1;
            connector_after_send(ct, qe, 1, 0, nullptr, kAcked);
        }
        // Freed only after connector_after_send, since the message and the entry refer to the same
        // send.
        message_free(m);
        arg->message = nullptr;
        arg->qe = nullptr;
        if (arg->errortext != nullptr) vbuf_init(arg->errortext);
    }
    cc_setlastop(cc, xtime_getsecs());
    // Closed before the poll below, so the poll cannot run on a connection that was given up.
    if (*forceclose != 0) {
        dll_logout(ct);
        *forceclose = 0;
    }
    if (connector_isconnected(cc)) {
        // Cleared first, because dll_poll raises the flag but does not lower it.
        arg->forceclose = 0;
        check_pollreceive(ct, 0, arg);
        if (arg->forceclose != 0) dll_logout(ct);
    }
}

}  // namespace

// The instance thread's main function; returns -1 when it cannot start and 0 after a normal end.
// The driver is initialised once before the loop and again at each periodic restart.
int dll_serve(connectorthread_t *ct) {
    static const char *const kFn = "dll_serve";
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    if (arg == nullptr) return -1;
    arg->ct = ct;
    profiling_t prof;
    memset(&prof, 0, sizeof prof);
    profiling_init(&prof);
    dll_protodriver_init(arg);
    time_t started = xtime_getsecs();
    for (;;) {
        int brk = 0, cont = 0;
        ct_update_for_outgoing(ct, &brk, &cont);
        if (brk != 0) break;
        if (cont == 0) {
            QE *qe = ct_getqeorwait(ct, QMATCH_WAIT, nullptr);
            // With no entry waiting, a round still runs when a poll is due; serve_one then gets a
            // null entry.
            bool go = qe != nullptr || check_pollreceive(ct, 1, arg) != 0;
            if (go) {
                // The wait may have lasted long, so the connector's state is checked again before
                // anything is sent.
                ct_update_for_outgoing(ct, &brk, &cont);
                if (brk != 0 || cont != 0) {
                    // The entry was already taken from the queue, so it must be put back or it
                    // would be lost when the loop ends or starts over.
                    if (qe != nullptr) connector_addqe(c, qe);
                    if (brk != 0) break;
                    go = false;
                }
            }
            int forceclose = 0;
            if (go) serve_one(ct, arg, qe, &prof, &forceclose);
        }
        // Instances restart their drivers at different times.
        if (xtime_getsecs() - started > kRestartSecs + cc->instance) {
            // Due once more than 300 seconds plus the instance number have passed: instance 3
            // restarts after more than 303. The test runs between rounds, so a long wait or send
            // delays it. Log-out comes first because its dialog needs the driver still
            // initialised.
            dll_logout(ct);
            dll_protodriver_free(arg);
            dll_protodriver_init(arg);
            started = xtime_getsecs();
        } else if (c->msgdelay > 0) {
            xpause(c->msgdelay);
        }
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit, state=%d\n", kFn, cc->nameno, cc_getstate(cc));
    cc_unregister_instance(cc);
    // The order matters: the log-out uses the driver, and freeing the driver reads the connection
    // through arg, so the block goes last.
    dll_logout(ct);
    dll_protodriver_free(arg);
    dll_encoder_arg_free(arg);
    ucp_trninfo_free(cc);
    profiling_release(&prof);
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit done\n", kFn, cc->nameno);
    return 0;
}

// The driver is set up before its transport, which may build on it; dll_protodriver_free undoes
// the two in reverse order.
void dll_protodriver_init(dll_encoder_arg_t *arg) {
    connectorchild_t *cc = arg->ct->cc;
    protodriver_t *pd = cc->connector->protodriver;
    if (pd->init != nullptr) pd->init(cc);
    dll_call_func(cc, DLL_FUNCNO_TRANSPORT_INIT, arg, 1);
}

void dll_protodriver_free(dll_encoder_arg_t *arg) {
    connectorchild_t *cc = arg->ct->cc;
    protodriver_t *pd = cc->connector->protodriver;
    dll_call_func(cc, DLL_FUNCNO_TRANSPORT_FREE, arg, 0);
    if (pd->func_free != nullptr) pd->func_free(cc);
    // The driver has released its data by now, so the pointer is cleared to keep the next init
    // from finding a stale one.
    cc->driverinfo = nullptr;
}

}  // extern "C"
