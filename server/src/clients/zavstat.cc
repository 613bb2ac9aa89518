// zavstat: the status display (see clients/stat.h).
#include "clients/stat.h"

int main(int argc, char **argv) { return stat_main(argc, argv); }
