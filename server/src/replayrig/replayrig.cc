// replayrig: replays PDU logs against a fresh zavd (see replayrig/runner.h).
#include "replayrig/runner.h"

int main(int argc, char **argv, char **envp) { return replayrig_main(argc, argv, envp); }
