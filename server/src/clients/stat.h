// zavstat's core: a one-shot status table of a running zavd over one ZRP
// session (clients/client.h): its connectors with their instances, queues
// and throughput (the default view), or its database profiles, plugins,
// connector groups or geo-redundancy peers.  One information request, its
// answer formatted as fixed-width text on standard output, then log-off.
//
// Who calls it: the zavstat program (stat_main) and the tests; the replay
// runner runs it as a liveness probe of the server it started.
//
// Exit status: 0 when the server answered the view's request (the liveness
// probe relies on exactly this); STAT_EXIT_NOT_DONE when the request was
// refused or not answered (the refusal is printed); start-up failures 1 to
// 5 (client.h), usage errors 1.
//
// Thread-safety: single-threaded program state.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define STAT_EXIT_NOT_DONE 6

// The program's option parser (client_set_get_options).
int stat_get_options(int argc, char **argv);

// The whole program; returns the exit status.
int stat_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif
