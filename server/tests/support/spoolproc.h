// Child processes for store tests on real files: a worker that reports each
// finished step over a pipe and is killed with SIGKILL at a random moment,
// and a run under a file-size limit or without write permission.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace zavtest {

// Runs body(report) in a child process; report(step) writes one step
// number to the parent once the step has finished.  The parent reads steps
// until it has min_steps plus a random number below spread (or the child
// ends), kills the child with SIGKILL and returns every step the child
// reported, in order.  *killed tells whether the kill ended the child
// (false: it finished first).
std::vector<int> run_and_kill(const std::function<void(const std::function<void(int)> &report)> &body,
                              int min_steps, int spread, unsigned seed, bool *killed = nullptr);

// Runs body in a child process and kills it with SIGKILL after usecs
// microseconds (or lets it finish).  True when the kill ended it.
bool run_and_kill_after(const std::function<void()> &body, long usecs);

// Runs body in a child process and returns its exit code (-1 when it died
// of a signal).  body's return value is the exit code.
int run_in_child(const std::function<int()> &body);

// For a child: blocks SIGXFSZ and limits the size of every file it writes
// to bytes (soft limit; the hard limit stays so it can be lifted again).
void limit_file_size(long long bytes);
void lift_file_size_limit();

// For a child: makes dir and everything below it readable but not
// writable, then drops to the unprivileged user "nobody", so that the
// files can be read but nothing can be created, changed or renamed there.
// False when the privileges could not be dropped.
bool read_only_as_nobody(const std::string &dir);

// Restores write permission below dir for the owner (after such a child).
void make_writable(const std::string &dir);

}  // namespace zavtest
