// Perl plugins: a PLUGIN section whose LIBRARY ends in ".pl" is a script
// run by the embedded Perl interpreter.  Every worker thread of the plugin
// owns one interpreter with the script parsed and run in it; a hook call
// hands the sub of the hook's name a request hash and a response hash and
// writes back what the sub returned and what it left in the message hash.
//
// Interpreters: the interpreter library's process set-up runs once, before
// the first interpreter of any kind (plugin_perl_init, from the server's
// start, before threads; zav_perl_parse runs it too when nothing did).
// Building and parsing an interpreter is serialised by one process-wide
// parse lock.  An interpreter is used by one thread at a time, and is made
// the current one of that thread before every use, its destruction (END
// blocks) included.
//
// Failure: a script that cannot be parsed leaves the worker without an
// interpreter and marks the plugin failed; its calls answer -1.  A later
// successful parse of the script (a refresh, or a busy worker renewing its
// interpreter) clears the mark.  A sub that dies is logged and answers 0
// with nothing applied.
#pragma once

#include <time.h>

#include "drivers/dllconnector.h"
#include "plugin/httpplugin.h"
#include "plugin/plugin.h"

// The interpreter library's own type, opaque outside perlplugin.cc.
struct interpreter;

extern "C" {

// The interpreter holder kept in a plugininfo_t's driverinfo.
typedef struct plugindriverinfo_t {
    time_t timestamp;             // the script's modification time when parsed
    struct interpreter *my_perl;  // the interpreter, or null
} plugindriverinfo_t;

// Runs the interpreter library's process set-up once; later calls do
// nothing.  Call before threads start.
void plugin_perl_init(void);
void plugin_perl_shutdown(void);

// Makes a registered plugin a Perl plugin (its workers' per-thread data,
// the kind).  1.
int plugin_load_perl(http_pluginconfig_t *config);
void *plugin_perl_thread_start(void *config, http_pluginconfig_t *pc);
void plugin_perl_thread_stop(void *threadlocal);
// The language call of one worker: 1 when the sub ran, 0 when it did not
// (the response's result then tells why: -1 not loaded, 0 no such sub).
int plugin_perl_make_call(pluginthread_t *t, pluginrequest_t *request, pluginresponse_t *response, int *timedout);

// A new interpreter with the script parsed and its main part run, or null
// (logged).  Destroy with zav_perl_destroy.
struct interpreter *zav_perl_parse(const char *path);
void zav_perl_destroy(struct interpreter *my_perl);
// 1 when the script parses and its main package has an entry of that name.
int zav_perl_check_func(const char *perlfile, const char *funcname);

// The interpreter of a holder, made on first use and made again when the
// configuration's timestamp is newer; null when the script cannot be
// parsed (the configuration is then marked failed).
struct interpreter *http_plugin_get_perl(connectorchild_t *cc, plugininfo_t *plugininfo);
void plugindriverinfo_free(void *driverinfo);

// Serves one request with a Perl URL handler: the handler's sub gets the
// connector hash and an argument hash ("operation" 0, "data" the request
// data) and answers with "status" and "data" (the request data when it
// leaves "data" alone).  A sub that dies fails that request alone (500).
// 1 when the sub ran, 0 when the script cannot be parsed (500).
int http_plugin_call_perl(http_request_t *req, plugininfo_t *plugininfo);

// ---- Perl protocol drivers -------------------------------------------------------
//
// A DLL connector whose LIBRARY ends in ".pl" runs a Perl script as its
// driver: subs named "driver_encodelogin", "driver_encodemessage",
// "driver_encodepoll", "driver_encodelogout", "driver_set_message_status"
// and "transport_write"/"transport_read" get a reference to the connector
// hash and one to an argument hash ("first", "flags", "smscop", "retcode",
// "data", "message", "connectors"), answer an integer and leave in the
// argument hash what goes back into the driver's block ("data",
// "receipt", "error", "errortext", "messages", "dlrs", ...).  Every
// connector child owns an interpreter of its own, made at its set-up and
// used by one thread at a time.  A sub that dies fails that call alone
// (2); the next call runs normally.

// Binds the script: 1, or 0 when it does not parse or has neither
// "driver_encodemessage" nor "driver_encodepoll".
int zav_perl_open_library(connector_t *c, const char *name, const char *config);
void zav_perl_dll_init(connectorchild_t *cc);
void zav_perl_dll_free(connectorchild_t *cc);
// One driver sub for the child: its integer (0 when it answered none), or 2
// when the child has no interpreter, the sub died, or a returned message
// could not be decoded.
int zav_perl_call_dll_func(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg);

// Fills the Perl slots of plugin_lang_hooks() and the Perl driver slots of
// dll_hooks().  Once at start.
void plugin_perl_install(void);

}  // extern "C"
