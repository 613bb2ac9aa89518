/*
 * Prints from PDU log sets the lines of the sessions a user asked for. zavpdu_main turns the
 * options into a list of file sets, sorts them by time and passes them one by one to process_file.
 * That function matches each line against the log grammar and keeps two maps by instance number,
 * one of show decisions and one of held "Incoming connection from" lines. Both live in the
 * zavpdu_t shared by all sets, so the sets must be read oldest first for a session to carry over.
 */
#include "tools/pduextract.h"

#include <getopt.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace {

constexpr int kDefaultMaxSuffix = 9;

// Returns -1 for empty input, a non-digit or a value above 1000000000, so the result fits an int:
// "0042" gives 42, "12a" gives -1. The limit is tested after every digit, before a long run of
// digits can overflow v.
int instance_of(std::string_view digits) {
    long v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
        if (v > 1000000000L) return -1;
    }
    return digits.empty() ? -1 : static_cast<int>(v);
}

// logfile_readline has stripped the line end, so it is put back here.
void print_line(zavpdu_t *z, std::string_view line) {
    fwrite(line.data(), 1, line.size(), z->out);
    fputc('\n', z->out);
}

// A recorded decision wins. Without one, the line is shown only if no client was asked for, so a
// session stays hidden until its bind.
bool shown(zavpdu_t *z, int instance) {
    auto it = z->show_entry.find(instance);
    if (it != z->show_entry.end()) return it->second;
    return !z->have_client;
}

// The first SYSTEMID pair of a bind decides whether its session is shown.
bool binds_as(std::string_view rest, const std::string &wanted) {
    bool found = false, equal = false;
    pdu_parse_params(rest, [&](std::string_view key, std::string_view value) {
        if (key != "SYSTEMID") return true;
        found = true;
        equal = value == wanted;
        return false;
    });
    return found && equal;
}

}  // namespace

bool is_login(const char *text, int len) {
    // A negative length must be rejected before the cast, which would turn it into a huge size.
    if (text == nullptr || len < 0) return false;
    const std::string_view name(text, static_cast<size_t>(len));
    return name == "BIND_TRANSCEIVER" || name == "BIND_TRANSMITTER" || name == "BIND_RECEIVER";
}

void usage(FILE *err) {
    fputs("usage: zavpdu [-c/--client username] [-n/--suffix max_suffix_no] { -f/--file pdu.file OR "
          "connector_name }\n",
          err);
}

void process_file(zavpdu_t *z, logfile_t *lf) {
    std::string line, error;
    pdulog_line_t m;
    long unmatched = 0;
    while (logfile_readline(lf, &line) >= 0) {
        // The groups in m are views into line, valid only until the next read overwrites it.
        const int rc = pdulog_match(line.data(), line.size(), &m, &error);
        // The pattern itself failed to compile, so no line could match and the rest of the set is
        // left unread.
        if (rc == -1000) {
            fprintf(z->out, "%s: %s\n", "zavpdu", error.c_str());
            return;
        }
        const int instance = rc >= 4 && m.present[3] ? instance_of(m.group[3]) : -1;
        if (instance < 0) {
            // Connection failures and other lines the grammar has no case
            // for are passed over: stopping here would hide every later
            // session of the set.
            unmatched++;
            continue;
        }
        if (rc == PDULOG_DISCONNECTED) {
            // Print before clearing the flag, or the closing line of a shown session would be
            // lost. The cleared flag keeps a later session with the same instance number hidden
            // until it binds.
            if (shown(z, instance)) print_line(z, line);
            if (z->have_client) z->show_entry[instance] = false;
            z->incoming_lines.erase(instance);
        } else if (rc == PDULOG_READWRITE_REST) {
            if (z->have_client) {
                const std::string_view op = m.group[12];
                if (m.present[12] && is_login(op.data(), static_cast<int>(op.size()))) {
                    const bool show = binds_as(m.group[13], z->client_name);
                    z->show_entry[instance] = show;
                    auto it = z->incoming_lines.find(instance);
                    // The held line goes out first, as the bind itself is printed further down. It
                    // is erased in either case, so a second bind cannot print it again.
                    if (show && it != z->incoming_lines.end()) print_line(z, it->second);
                    z->incoming_lines.erase(instance);
                }
            }
            if (shown(z, instance)) print_line(z, line);
        } else if (rc == PDULOG_INCOMING) {
            // Held back because the system id is known only at the bind; a newer connection on the
            // same instance replaces it.
            z->incoming_lines[instance] = line;
        }
    }
    if (unmatched > 0) {
        z->skipped_lines += unmatched;
        fprintf(z->err, "zavpdu: %s: %ld lines passed over (no PDU log event, or no year in the time stamp: "
                        "the server needs LOGYEAR)\n",
                vbuf_tostring(&lf->name), unmatched);
    }
}

int zavpdu_main(int argc, char **argv, FILE *out, FILE *err) {
    zavpdu_t z;
    z.out = out;
    z.err = err;
    z.max_suffix = kDefaultMaxSuffix;
    std::vector<std::string> files;
    static const struct option kLong[] = {
        {"client", required_argument, nullptr, 'c'}, {"file", required_argument, nullptr, 'f'},
        {"suffix", required_argument, nullptr, 'n'}, {"help", no_argument, nullptr, 'h'},
        {"after", required_argument, nullptr, 'A'},  {"before", required_argument, nullptr, 'B'},
        {"logdir", required_argument, nullptr, 'L'}, {nullptr, 0, nullptr, 0}};
    z.logdir = pdulog_directory();
    optind = 0;  // the parser starts afresh on every call (tests call this repeatedly)
    int c;
    while ((c = getopt_long(argc, argv, "c:f:hn:", kLong, nullptr)) != -1) {
        switch (c) {
        case 'c':
            z.client_name = optarg;
            z.have_client = true;
            break;
        case 'f': files.emplace_back(optarg); break;
        // Text that is no number counts as 0, which leaves just the base file; 3 reads .3, .2, .1
        // and then the base.
        case 'n': z.max_suffix = std::max(0, atoi(optarg)); break;
        case 'h':
            usage(err);
            fputs("       --logdir dir: the directory of the PDU logs (default $ZAVDIR/log)\n", err);
            return 0;
        case 'L': z.logdir = optarg; break;
        default: break;  // --after/--before are accepted and ignored; unknown ones reported by getopt
        }
    }
    if (optind < argc) z.connector_name = argv[optind];
    if (z.connector_name.empty() && files.empty()) {
        usage(err);
        return 0;
    }
    for (const std::string &f : files)
        if (logfile_t *lf = logfile_create_charp(f.c_str(), z.max_suffix)) z.logfiles.push_back(lf);
    // The connector's set by its name (a name with a further "." would be
    // a rotated file or another connector's).
    int rc = 0;
    // Files given with -f take precedence: the connector name is then not looked up.
    if (files.empty() && z.connector_name.find('.') == std::string::npos) {
        const int found = pdulog_scan(z.logdir, "zavpdu", out, z.max_suffix, z.connector_name, &z.logfiles);
        if (found < 0) rc = 1;
        if (found == 0) {
            fprintf(err, "zavpdu: connector `%s' has no log file (%s/pdu.%s)\n", z.connector_name.c_str(),
                    z.logdir.c_str(), z.connector_name.c_str());
            rc = 1;
        }
    }
    // Oldest modification time first, so that a bind is seen before the later lines it decides on.
    logfile_sort(z.logfiles);
    for (logfile_t *lf : z.logfiles) process_file(&z, lf);
    for (logfile_t *lf : z.logfiles) logfile_free(lf);
    fflush(out);
    return rc;
}
