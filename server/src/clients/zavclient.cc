// zavclient: the administration console (see clients/console.h).
#include "clients/console.h"

int main(int argc, char **argv) { return console_main(argc, argv); }
