// zavpdu: the lines of selected sessions from a connector's PDU logs (see
// tools/pduextract.h).
#include "tools/pduextract.h"

int main(int argc, char **argv) { return zavpdu_main(argc, argv, stdout, stderr); }
