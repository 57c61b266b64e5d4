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

// C++ reserves names holding "__" or beginning with "_" and a capital; no
// name made of a stem (recreate_S, _S.hpp, QUENNATE_UNIT_S_HPP) may become
// one, so a derived stem has single "_" between its parts and none at its ends.
std::string stem_from_name(std::string_view name) {
    std::string stem;
    for (char c : identifier_from(name)) {
        if (c == '_' && (stem.empty() || stem.back() == '_')) continue;
        stem += c;
    }
    if (!stem.empty() && stem.back() == '_') stem.pop_back();
    return stem;
}

static std::string last_component(const fs::path &input) {
    fs::path normal = input.lexically_normal();
    if (!normal.empty() && !normal.has_filename()) normal = normal.parent_path();
    std::string name = text_of(normal.filename());
    if (name.empty() || name == "." || name == "..")
        name = text_of(fs::absolute(input).lexically_normal().parent_path().filename());
    if (name == "." || name == "..") name.clear();
    return name;
}

std::string stem_for_input(const fs::path &input) {
    std::string name = last_component(input);
    if (!fs::is_directory(input)) {
        // path::stem keeps a leading dot as part of the name (".bashrc").
        name = text_of(path_from_text(name).stem());
    }
    std::string stem = stem_from_name(name);
    if (stem.empty())
        throw std::runtime_error("cannot derive a unit stem from \"" + text_of(input) +
                                 "\": its name holds no letter or digit; give one with --stem");
    return stem;
}

unit_file_names unit_files_for(const std::string &stem) {
    return {"_" + stem + ".hpp", "_" + stem + ".cpp"};
}

}  // namespace quennate
