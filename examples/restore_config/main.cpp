// Ships its default configuration inside the binary and writes it out on
// first start; later starts use what is there, edits included.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "_config.hpp"

int main(int argc, char **argv) {
    std::filesystem::path dir;
    if (argc > 1) {
        dir = argv[1];
    } else if (const char *home = std::getenv("HOME")) {
        dir = std::filesystem::path(home) / ".config" / "restore_config";
    } else {
        std::cerr << "usage: restore_config [CONFIG_DIR]\n";
        return 2;
    }
    try {
        if (!std::filesystem::exists(dir / "settings.ini")) {
            recreate_config::recreate_tree(dir.string());
            std::cout << "restore_config: wrote the default configuration to " << dir.string() << "\n";
        }
        std::ifstream settings(dir / "settings.ini");
        std::string line;
        while (std::getline(settings, line))
            if (line.rfind("theme", 0) == 0) std::cout << "restore_config: " << line << "\n";
    } catch (const std::exception &error) {
        std::cerr << "restore_config: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
