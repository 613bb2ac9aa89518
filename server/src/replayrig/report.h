// The replay runner's verdict and diagnostics.
//
// `all_ok` starts at 1; every mismatch or malformed PDU sets it to 0 and
// nothing sets it back, so the run ends with exit code 1.  prlog prints
// on standard error when its level is at most `verbosity`; level 0 and
// below (mismatches and errors) always print, preceded by "*** ".
//
// Thread-safety: all_ok is atomic (the network callbacks report too);
// prlog writes one formatted text per call.
#pragma once

#include <atomic>
#include <cstdio>

extern std::atomic<int> all_ok;
extern int verbosity;

void prlog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Where prlog writes (standard error unless a test captures it).
void prlog_set_stream(FILE *f);
