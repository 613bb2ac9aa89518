// Version of the zav programs, printed by --version and in the start-up log.
#pragma once

extern "C" const char* zav_version(void);
