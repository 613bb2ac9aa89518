// The gateway as real processes for end-to-end tests: zavd in the
// foreground as a child of the test, in a scratch base directory with its
// own spool, log directory and control-segment key, started, stopped with
// its own control client or killed with SIGKILL and started again on the
// same spool; and the built zavsink as a message centre on a local port.
//
// Tests that run side by side (ctest -j) never share a port, a key or a
// directory: ports come from the kernel (free_tcp_port), keys from the
// test's process id (unique_shmkey), directories from the caller.
//
// Thread-safety: one object is driven by one thread.  Failure: start()
// returns false and leaves the reason in the server's output and logs
// (output(), log()); stop() returns -1 when the server did not end in time
// (it is then killed).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zavtest {

// A TCP port on 127.0.0.1 that nothing listens on right now (the kernel's
// choice of an ephemeral port); 0 when none could be had.
int free_tcp_port();

// A control-segment key no other test process and no segment in use has;
// each call within a process gives another one.
int unique_shmkey();

class ZavdProcess {
public:
    // basedir must exist; server.cfg goes there, the spool to basedir/spool,
    // the logs to basedir/log.  A server.cfg written by the test must carry
    // shmkey_line() (the default written by write_config does).
    explicit ZavdProcess(const std::string &basedir);
    // Kills a server still running and removes its control segment.
    ~ZavdProcess();
    ZavdProcess(const ZavdProcess &) = delete;
    ZavdProcess &operator=(const ZavdProcess &) = delete;

    // Writes text to basedir/name (replacing it).
    void write_file(const std::string &name, const std::string &text);
    // server.cfg: SPOOLDIR, SHMKEY, then extra.
    void write_config(const std::string &extra);
    // "SHMKEY=<this server's key>\n".
    std::string shmkey_line() const;
    int shmkey() const { return key_; }

    // Starts `zavd --fg` as a child with ZAVDIR, ZAVLOGDIR and ZAV_SPOOLDIR
    // set, and waits until it logs "zavd started" (a later start waits for
    // a new line).  False, with the server killed, when it ended or did not
    // start in time; output() and log() tell why.
    bool start(int timeout_ms = 60000);
    // Runs `zavd --stop` with the same environment and waits for the server
    // to end: its exit status, or -1 when it did not end in time (it is then
    // killed with SIGKILL).  The control client's output is in
    // stop_output().
    int stop(int timeout_ms = 60000);
    // SIGTERM to the server, then as stop(): its exit status, or -1 when it
    // did not end in time (it is then killed with SIGKILL).
    int terminate(int timeout_ms = 60000);
    // Waits for the server to end by itself (a crash): its exit status (128
    // + signal when killed by one), or -1 when it still runs after
    // timeout_ms (it is left running).  Once it ended, returns when nothing
    // is attached to its control segment any more (at most 10 s), as kill9.
    int wait_end(int timeout_ms);
    // Runs zavd once more with the same environment and these arguments
    // (a control request such as --refresh, or an offline run mode) and
    // waits for it: its exit status, or -1 when it did not end in time (it
    // is then killed).  Its output goes to *output when given.
    int run(const std::vector<std::string> &args, std::string *output = nullptr, int timeout_ms = 60000);
    // SIGKILL to the server, reaped; returns once nothing is attached to its
    // control segment any more (at most 10 s).  The segment stays behind as
    // after a real crash.
    void kill9();
    // True while the server process has not ended.
    bool running();
    pid_t pid() const { return pid_; }

    // A log file under basedir/log ("" when absent).
    std::string log(const std::string &file = "general") const;
    // What the server wrote to its standard output and error (every start).
    std::string output() const;
    const std::string &stop_output() const { return stop_output_; }
    const std::string &dir() const { return dir_; }
    std::string spool() const { return dir_ + "/spool"; }

private:
    std::vector<std::string> env() const;
    pid_t spawn(const std::vector<std::string> &args, const std::string &outfile) const;
    // Waits for pid_ to end within timeout_ms: its exit status (128 +
    // signal when killed), or -1.
    int reap(int timeout_ms);
    void wait_detached();

    std::string dir_;
    int key_;
    pid_t pid_ = -1;
    std::string stop_output_;
};

// The built zavsink with "--port <port> --protocol smpp" and the extra
// arguments; standard output and error go to a scratch file.
class SinkProcess {
public:
    SinkProcess(int port, std::vector<std::string> extra_args);
    ~SinkProcess();
    SinkProcess(const SinkProcess &) = delete;
    SinkProcess &operator=(const SinkProcess &) = delete;

    // Starts it and waits until the port accepts connections (up to
    // timeout_ms).  False when it ended or the port never opened.
    bool start(int timeout_ms = 30000);
    // SIGTERM, then SIGKILL when it has not ended within a few seconds.
    void stop();
    bool running();
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    std::string output() const;

private:
    int port_;
    std::vector<std::string> args_;
    std::string outfile_;
    pid_t pid_ = -1;
};

// CPU seconds (user and system) a process has used so far (0 when its
// record cannot be read).
double process_cpu_seconds(pid_t pid);

// How many times what stands in text (overlapping ones counted).
int count_of(const std::string &text, const std::string &what);

}  // namespace zavtest
