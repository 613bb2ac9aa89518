// The layers of the server call down only: a folder of src/ includes
// headers of its own layer and of the layers below it, never of a layer
// above.  The foundation (base, avl) includes nothing from another folder.
// A higher layer reaches a lower one's user through a setter, callback or
// hook it installs, so a wrong include here is a design error, not a style
// nit.  The tree is read when the test runs, so a new file is checked
// without anyone editing this one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Rank of each layered folder; a file may include headers of folders with
// the same or a lower rank.  Folders of the programs beside the server
// (clients, tools, the replay runner) are not ranked: nothing ranked may
// include them.
const std::map<std::string, int> kRank = {
    {"base", 0},    {"avl", 0},  {"model", 1},  {"store", 2}, {"engine", 3},
    {"drivers", 4}, {"web", 4},  {"plugin", 4}, {"daemon", 5},
};

fs::path src_dir() { return fs::path(ZAV_TEST_DATADIR) / ".." / ".." / "src"; }

// The folder part of every quoted include with a folder ("model/qe.h" ->
// "model"), in file order.
std::vector<std::string> included_folders(const fs::path &file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] != '#') continue;
        i = line.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos || line.compare(i, 7, "include") != 0) continue;
        i = line.find_first_not_of(" \t", i + 7);
        if (i == std::string::npos || line[i] != '"') continue;
        size_t end = line.find('"', i + 1);
        size_t slash = line.find('/', i + 1);
        if (end == std::string::npos || slash == std::string::npos || slash > end) continue;
        out.push_back(line.substr(i + 1, slash - i - 1));
    }
    return out;
}

TEST(Layering, EveryFolderIncludesOnlyItsOwnLayerAndBelow) {
    fs::path src = src_dir();
    ASSERT_TRUE(fs::is_directory(src)) << src;
    int checked = 0;
    std::vector<std::string> wrong;
    for (const auto &entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        if (ext != ".h" && ext != ".cc") continue;
        fs::path rel = fs::relative(entry.path(), src);
        auto own = kRank.find(rel.begin()->string());
        if (own == kRank.end()) continue;
        for (const auto &folder : included_folders(entry.path())) {
            checked++;
            auto target = kRank.find(folder);
            if (target == kRank.end() || target->second > own->second)
                wrong.push_back(rel.string() + " includes " + folder + "/");
        }
    }
    EXPECT_GT(checked, 100) << "the include scanner found almost nothing";
    std::string list;
    for (const auto &w : wrong) list += "  " + w + "\n";
    EXPECT_TRUE(wrong.empty()) << "includes against the layer order:\n" << list;
}

}  // namespace
