// A unit's API as a program uses it, timed in-process: lookups by path
// (read_file, and find_file on its first ask and once kept), list_files,
// one read of a large file, and recreation with or without durable. run.sh
// compiles it against each generated unit:
//
//   g++ -std=c++23 -O2 -DUNIT_HEADER='"_tree.hpp"' -DUNIT=recreate_tree -DRECREATE=recreate_tree \
//       -I UNIT_DIR bench/unit_api.cpp UNIT_DIR/_tree.cpp
//
//   unit_api lookups            every file by path, in a shuffled order:
//                               "read_file_us", "find_first_us", "find_kept_us" a lookup
//   unit_api listing            "list_files_us" a call
//   unit_api read PATH          read_file once (run.sh takes its peak memory)
//   unit_api find PATH          find_file once
//   unit_api recreate DIR [durable]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include UNIT_HEADER

namespace {

using clock_type = std::chrono::steady_clock;

double microseconds_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

// The median of the rounds' times, each divided by count.
double median_per(std::vector<double> rounds, std::size_t count) {
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2] / static_cast<double>(count);
}

int lookups() {
    std::vector<std::string> paths;
    for (const UNIT::embedded_file &file : UNIT::list_files()) paths.push_back(file.path);
    std::shuffle(paths.begin(), paths.end(), std::mt19937(42));
    std::size_t bytes = 0;
    std::vector<double> reads;
    for (int round = 0; round < 5; ++round) {
        clock_type::time_point start = clock_type::now();
        for (const std::string &path : paths) {
            std::string content;
            if (!UNIT::read_file(path, content)) return 1;
            bytes += content.size();
        }
        reads.push_back(microseconds_since(start));
    }
    clock_type::time_point start = clock_type::now();
    for (const std::string &path : paths) {
        std::string_view content;
        if (!UNIT::find_file(path, content)) return 1;
        bytes += content.size();
    }
    double first = microseconds_since(start);
    std::vector<double> kept;
    for (int round = 0; round < 5; ++round) {
        start = clock_type::now();
        for (const std::string &path : paths) {
            std::string_view content;
            if (!UNIT::find_file(path, content)) return 1;
            bytes += content.size();
        }
        kept.push_back(microseconds_since(start));
    }
    std::printf("files %zu\nbytes %zu\nread_file_us %.3f\nfind_first_us %.3f\nfind_kept_us %.3f\n",
                paths.size(), bytes, median_per(reads, paths.size()),
                first / static_cast<double>(paths.size()), median_per(kept, paths.size()));
    return 0;
}

int listing() {
    std::size_t files = 0;
    std::vector<double> rounds;
    for (int round = 0; round < 21; ++round) {
        clock_type::time_point start = clock_type::now();
        files += UNIT::list_files().size();
        rounds.push_back(microseconds_since(start));
    }
    std::printf("files %zu\nlist_files_us %.3f\n", files / 21, median_per(rounds, 1));
    return 0;
}

int read_once(const char *path, bool find) {
    clock_type::time_point start = clock_type::now();
    std::size_t size = 0;
    if (find) {
        std::string_view content;
        if (!UNIT::find_file(path, content)) return 1;
        size = content.size();
    } else {
        std::string content;
        if (!UNIT::read_file(path, content)) return 1;
        size = content.size();
    }
    std::printf("bytes %zu\nms %.3f\n", size, microseconds_since(start) / 1000);
    return 0;
}

int recreate(const char *dir, bool durable) {
    UNIT::options how;
    how.print = false;
    how.durable = durable;
    std::printf("changes %zu\n", UNIT::RECREATE(dir, how).size());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "lookups") return lookups();
    if (mode == "listing") return listing();
    if ((mode == "read" || mode == "find") && argc == 3) return read_once(argv[2], mode == "find");
    if (mode == "recreate" && argc >= 3) return recreate(argv[2], argc > 3 && std::strcmp(argv[3], "durable") == 0);
    std::fprintf(stderr, "usage: unit_api lookups | listing | read PATH | find PATH | recreate DIR [durable]\n");
    return 2;
}
