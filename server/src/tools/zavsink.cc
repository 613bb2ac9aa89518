// zavsink: a message-centre and mail-server simulator for load tests of the
// gateway's outgoing connectors (see tools/sink.h).
#include "tools/sink.h"

int main(int argc, char **argv) { return sink_main(argc, argv); }
