/*
 * Puts a runnable copy of the sample configuration into a test's base directory, with its loopback
 * ports replaced by free ones. install_sample() passes server.cfg through move_ports() and copies
 * the other files as they are; the port map tells the test where each sample port went.
 */
#include "support/sampleconf.h"

#include <filesystem>
#include <regex>

#include "support/tmpdir.h"

namespace zavtest {

const std::string kSampleEtc = std::string(ZAV_TEST_DATADIR) + "/../../etc/";

std::string move_ports(std::string cfg, std::map<int, int> *ports) {
    static const std::regex address("127\\.0\\.0\\.1:([0-9]+)");
    std::string out;
    size_t at = 0;
    for (auto it = std::sregex_iterator(cfg.begin(), cfg.end(), address); it != std::sregex_iterator(); ++it) {
        const int sample = std::stoi((*it)[1].str());
        // A port seen before keeps its replacement, so a listener and a client naming the same
        // address still meet.
        if (ports->count(sample) == 0) (*ports)[sample] = free_tcp_port();
        out += cfg.substr(at, static_cast<size_t>(it->position()) - at) + "127.0.0.1:" +
               std::to_string((*ports)[sample]);
        at = static_cast<size_t>(it->position() + it->length());
    }
    return out + cfg.substr(at);
}

std::map<int, int> install_sample(ZavdProcess &zavd, const std::string &extra) {
    std::map<int, int> ports;
    const std::string cfg = TmpDir::read(kSampleEtc + "server.cfg");
    if (cfg.empty()) return ports;
    zavd.write_config(move_ports(cfg, &ports) + "\n" + extra);
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(kSampleEtc, ec)) {
        const std::string name = entry.path().filename().string();
        // server.cfg is left out, as copying it would overwrite the moved one written above.
        if (entry.is_regular_file() && name != "server.cfg") zavd.write_file(name, TmpDir::read(entry.path().string()));
    }
    return ports;
}

}  // namespace zavtest
