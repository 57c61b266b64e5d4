// Ships its default configuration inside the binary and writes it out on
// first start; later starts use what is there, edits included.
//
//   restore_config [CONFIG_DIR]           write the defaults when missing, show the theme
//   restore_config --check [CONFIG_DIR]   say what differs from the defaults, change nothing
//   restore_config --defaults             print the default settings.ini, touching no disk
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "_config.hpp"

namespace {

std::filesystem::path config_dir(int argc, char **argv, int first) {
    if (argc > first) return argv[first];
    if (const char *home = std::getenv("HOME"))
        return std::filesystem::path(home) / ".config" / "restore_config";
    return {};
}

int print_defaults() {
    std::string settings;
    if (!recreate_config::read_file("settings.ini", settings)) return 1;
    std::cout << settings;
    return 0;
}

// verify_tree prints a "would be ..." line for each file that differs.
int check(const std::filesystem::path &dir) {
    if (recreate_config::verify_tree(dir.string())) {
        std::cout << "restore_config: " << dir.string() << " holds the defaults\n";
        return 0;
    }
    std::cout << "restore_config: " << dir.string() << " differs from the defaults\n";
    return 1;
}

int start(const std::filesystem::path &dir) {
    if (!std::filesystem::exists(dir / "settings.ini")) {
        recreate_config::recreate_tree(dir.string());
        std::cout << "restore_config: wrote the default configuration to " << dir.string() << "\n";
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
