// Ships its default configuration inside the binary and writes what is
// missing on every start; what is there, edits included, stays as it is.
//
//   restore_config [CONFIG_DIR]           write the defaults that are missing, show the theme
//   restore_config --check [CONFIG_DIR]   say what differs from the defaults, change nothing
//   restore_config --defaults             print the default settings.ini, touching no disk
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "_config.hpp"

namespace {

std::filesystem::path config_dir(int argc, char **argv, int first) {
    if (argc > first) return argv[first];
    if (const char *home = std::getenv("HOME"))
        return std::filesystem::path(home) / ".config" / "restore_config";
    return {};
}

int print_defaults() {
    std::string_view settings;
    if (!recreate_config::find_file("settings.ini", settings)) return 1;
    std::cout << settings;
    return 0;
}

// How --check words each difference, as the changes recreation would make.
const char *difference(recreate_config::outcome what) {
    switch (what) {
        case recreate_config::outcome::created: return "missing";
        case recreate_config::outcome::content_updated: return "differs from the default";
        case recreate_config::outcome::permissions_updated: return "has other permissions than the default";
        case recreate_config::outcome::removed: return "is not part of the defaults";
    }
    return "differs";
}

int check(const std::filesystem::path &dir) {
    recreate_config::options quiet;
    quiet.print = false;
    std::vector<recreate_config::change> differences = recreate_config::verify_tree(dir.string(), quiet);
    for (const recreate_config::change &change : differences)
        std::cout << "restore_config: " << change.path << ": " << difference(change.what) << "\n";
    std::cout << "restore_config: " << dir.string()
              << (differences.empty() ? " holds the defaults\n" : " differs from the defaults\n");
    return differences.empty() ? 0 : 1;
}

// The defaults that are missing are written; a file that is there is the
// user's, whatever it holds.
int start(const std::filesystem::path &dir) {
    recreate_config::options first_start;
    first_start.print = false;
    first_start.keep_existing = true;
    std::vector<recreate_config::change> written = recreate_config::recreate_tree(dir.string(), first_start);
    if (!written.empty()) {
        std::cout << "restore_config: wrote the default configuration to " << dir.string() << ":";
        for (const recreate_config::change &change : written) std::cout << " " << change.path;
        std::cout << "\n";
    }
    std::ifstream settings(dir / "settings.ini");
    std::string line;
    while (std::getline(settings, line))
        if (line.rfind("theme", 0) == 0) std::cout << "restore_config: " << line << "\n";
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "--defaults") return print_defaults();
    bool checking = command == "--check";
    std::filesystem::path dir = config_dir(argc, argv, checking ? 2 : 1);
    if (dir.empty()) {
        std::cerr << "usage: restore_config [--check] [CONFIG_DIR] | --defaults\n";
        return 2;
    }
    try {
        return checking ? check(dir) : start(dir);
    } catch (const std::exception &error) {
        std::cerr << "restore_config: " << error.what() << "\n";
        return 1;
    }
}
