/*
 * Reads log files one line at a time for a merge over several files. Each file holds one line
 * ahead in next_line, and each call of the update lets it compete with the best candidate so far.
 */
#include "replayrig/file.h"

#include "replayrig/entry.h"
#include "replayrig/report.h"

file_t *file_create(const char *dir, const char *name) {
    const std::string path = std::string(dir != nullptr ? dir : ".") + "/" + (name != nullptr ? name : "");
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        prlog(0, "cannot open file `%s'\n", path.c_str());
        return nullptr;
    }
    auto *f = new file_t;
    f->path = path;
    f->fp = fp;
    return f;
}

void file_free(file_t *f) {
    if (f == nullptr) return;
    if (f->fp != nullptr) fclose(f->fp);
    delete f;
}

void file_update(file_t *f, entry_t **candidate) {
    if (f == nullptr) return;
    // A line still waiting is offered again without reading, so it must be emptied once it has
    // been carried out.
    if (f->next_line.empty()) {
        while (!f->at_end && f->next_line.empty()) {
            int c;
            bool got = false;
            while ((c = getc_unlocked(f->fp)) != EOF) {
                got = true;
                if (c == '\n') break;
                f->next_line.push_back(static_cast<char>(c));
            }
            // A last line without a newline still counts as read; the end is noted only when a
            // pass gets no character at all.
            if (!got) f->at_end = true;
            if (!f->next_line.empty() && f->next_line.back() == '\r') f->next_line.pop_back();
        }
        if (f->next_line.empty()) return;
    }
    // On equal lines the earlier candidate stays.
    if (*candidate == nullptr || f->next_line < (*candidate)->line) {
        entry_free(*candidate);
        *candidate = entry_create(f);
    }
}
