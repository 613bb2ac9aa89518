// Export of every store to one XML file, "zav.xml", and its import into
// empty stores: how a server's state moves between storage backends or
// machines (the --exportxml and --importxml run modes).
//
// The file: "<zav>\n", every queued message (<qe>), pending report
// (<dlr>), address-translation entry (<sat>) and keyword session
// (<keywordsession>), "</zav>\n".  Each value is one child element on a
// line of its own; numbers in decimal (times as 64-bit seconds); texts
// escaped, or in upper-case hex with encoding='hex' when they hold bytes
// below 32 or above 127 and for the binary options.  Both sides carry the
// same fields, so an export read back gives the same records.
//
// The import reads the file with libxml2 and trusts nothing in it: a
// document with a document type declaration (where entities, external or
// expanding ones, would be declared) is refused before any of it is
// processed, nothing is fetched over the network, and elements nested
// deeper than PERSIST_XML_MAXDEPTH are refused.  Records are placed in file
// order; the import stops at the first record that cannot be placed (a
// SAT entry of an unknown pool, a session option without key or value),
// keeping what was imported before.
//
// What it needs of the engine (placing an imported message on its queue)
// it takes through persist_set_engine (persist.h).
//
// Thread-safety: offline run modes only, on the main thread.
#pragma once

#include "store/persist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PERSIST_XML_FILE "zav.xml"
// Deepest element nesting accepted (the format needs 4).
#define PERSIST_XML_MAXDEPTH 32

// Writes the file at path (null: "zav.xml" in the working directory),
// created with mode 0600; an existing file is never overwritten.  0, or -1
// (the file exists, cannot be created or could not be written whole).
int persist_exportxml(const char *path);
// Imports "zav.xml" from the working directory.
int persist_importxml(void);
// Imports the file at path: 0 when every record was taken, 1 when the
// import stopped at a record, -1 when the file cannot be opened, does not
// parse or was refused (nothing imported).
int persist_importxml_file(const char *path);

#ifdef __cplusplus
}
#endif
