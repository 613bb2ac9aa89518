// zavclient's core: the interactive administration console.  One ZRP
// session with a running zavd (clients/client.h); each command line is
// parsed, turned into one ZRP request and the answer printed in plain
// text.  Commands act in the top context or in the context of one
// connector chosen with `connector <name>`.
//
// Who calls it: the zavclient program (console_main) and the tests.
//
// Result and exit status: every command is done, refused (by the server or
// by the console: usage, unknown command, wrong context, line over the
// limits) or unanswered.  The console goes on after a refusal, but its exit
// status remembers it: 0 when every command of the session was done,
// CONSOLE_EXIT_NOT_DONE otherwise (a script feeding the console learns that
// something it asked was not done); start-up failures exit 1 to 5.
//
// Limits: a line of at most CONSOLE_MAX_LINE characters, at most
// CONSOLE_MAX_ARGS arguments of at most CONSOLE_MAX_ARG characters.  A line
// over a limit is refused whole and not cut: a cut id or name could act on
// another message or connector.
//
// Thread-safety: single-threaded program state.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CONSOLE_MAX_LINE 263
#define CONSOLE_MAX_ARGS 10
#define CONSOLE_MAX_ARG 255
#define CONSOLE_EXIT_NOT_DONE 6

// One parsed command: the command word and up to ten arguments (unused
// slots empty).
typedef struct cmd_t {
    char cmd[CONSOLE_MAX_LINE + 1];
    char args[CONSOLE_MAX_ARGS][CONSOLE_MAX_ARG + 1];
} cmd_t;

// Results of parsecmd.
#define PARSECMD_OK 0
#define PARSECMD_SYNTAX -1    // "Syntax error": ends the console
#define PARSECMD_LIMIT -2     // over a limit: the line is refused (message printed)

// Parses one command line into cmd.  Prints "Syntax error" or the limit
// message itself.
int parsecmd(const char *line, cmd_t *cmd);

// Results of processcmd.
#define PROCESSCMD_QUIT -1
#define PROCESSCMD_DONE 0
#define PROCESSCMD_NOT_DONE 1

// Runs one parsed command on the session and prints its answer.
int processcmd(const cmd_t *cmd);

// The program's option parser (client_set_get_options).
int console_get_options(int argc, char **argv);

// The prompt text "host:port (context)> ".
const char *console_prompt(void);

// The whole program; returns the exit status.
int console_main(int argc, char **argv);

#ifdef __cplusplus
}
#endif
