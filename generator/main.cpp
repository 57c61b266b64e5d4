#include <iostream>

#include "generator.hpp"

int main(int argc, char **argv) {
    std::string error;
    std::optional<quennate::options> chosen =
        quennate::parse_command_line(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!chosen) {
        std::cerr << "quennate: " << error << "\n\n" << quennate::usage_text();
        return 2;
    }
    return quennate::run(*chosen);
}
