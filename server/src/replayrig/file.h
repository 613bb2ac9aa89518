// A PDU log file as the replay runner reads it: opened once, offering its
// next non-empty line to the main loop until that line has been carried
// out.  The main loop replays the lines of all files in byte order of the
// lines, which is time order for the server's dated time stamps.
#pragma once

#include <cstdio>
#include <string>

struct pdu_connector_t;
struct entry_t;

typedef struct file_t {
    std::string path;                    // directory, "/", file name
    FILE *fp = nullptr;
    pdu_connector_t *connector = nullptr;  // named by the file name, or none
    std::string next_line;               // empty: a new line must be read
    bool at_end = false;
} file_t;

// Opens dir/name; null after "cannot open file `path'" when it cannot.
file_t *file_create(const char *dir, const char *name);
void file_free(file_t *f);
// Makes the file offer its next line: reads one when next_line is empty
// (empty lines are skipped), and when the offered line sorts before the
// candidate's (or there is none) replaces the candidate by a new entry of
// this file.
void file_update(file_t *f, entry_t **candidate);
