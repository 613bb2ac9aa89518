// zavlfa: latency analysis of the PDU logs (see tools/lfa.h).
#include "tools/lfa.h"

int main(int argc, char **argv) { return zavlfa_main(argc, argv, stdout, stderr); }
