// zavsend: submits short messages from the shell (see clients/send.h).
#include "clients/send.h"

int main(int argc, char **argv) { return send_main(argc, argv); }
