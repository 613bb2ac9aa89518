// zavd: the gateway server (see daemon/zavdrun.h and daemon/zavdctl.h).
#include "daemon/zavdrun.h"

int main(int argc, char **argv, char **envp) { zavd_main(argc, argv, envp); }
