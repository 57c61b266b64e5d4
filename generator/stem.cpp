#include "generator.hpp"

#include <stdexcept>

namespace quennate {

// Every character that may not stand in an identifier, each byte of a
// multi-byte character included, becomes "_".
std::string identifier_from(std::string_view name) {
    std::string identifier;
    for (char c : name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
        identifier += keep ? c : '_';
    }
    return identifier;
}

static std::string last_component(const fs::path &input) {
    fs::path normal = input.lexically_normal();
    if (!normal.empty() && !normal.has_filename()) normal = normal.parent_path();
    std::string name = normal.filename().string();
    if (name.empty() || name == "." || name == "..")
        name = fs::absolute(input).lexically_normal().parent_path().filename().string();
    if (name == "." || name == "..") name.clear();
    return name;
}

std::string stem_for_input(const fs::path &input) {
    std::string name = last_component(input);
    if (!fs::is_directory(input)) {
        // path::stem keeps a leading dot as part of the name (".bashrc").
        name = fs::path(name).stem().string();
    }
    if (name.empty())
        throw std::runtime_error("cannot derive a unit stem from \"" + input.string() +
                                 "\"; give one with --stem");
    return identifier_from(name);
}

unit_file_names unit_files_for(const std::string &stem) {
    return {"_" + stem + ".hpp", "_" + stem + ".cpp"};
}

}  // namespace quennate
