#include "generator.hpp"

#include <stdexcept>

namespace quennate {

// The spelling both Make and Ninja read back: "$$" for "$", a backslash
// before a space, "#" or ":", other backslashes as they are (doubled right
// before a space). A backslash right before "#" or ":" or at the end, a tab
// or a line break cannot be written so that both agree.
std::optional<std::string> make_escaped(const std::string &path) {
    if (path.empty() || path.back() == '\\' || path.find_first_of("\t\n\r") != std::string::npos ||
        path.find("\\#") != std::string::npos || path.find("\\:") != std::string::npos)
        return std::nullopt;
    std::string escaped;
    std::size_t backslashes = 0;
    for (char c : path) {
        if (c == ' ') escaped.append(backslashes + 1, '\\');
        if (c == '#' || c == ':') escaped += '\\';
        if (c == '$') escaped += '$';
        backslashes = c == '\\' ? backslashes + 1 : 0;
        escaped += c;
    }
    return escaped;
}

// Files whose names cannot be written are left out, each with a warning:
// their directory is still listed, so adding or removing them is seen,
// though not an edit; the input stamp sees that too.
std::string depfile_text(const std::vector<std::string> &targets, const inventory &items,
                         const warning_callback &warn) {
    std::string text;
    for (const std::string &target : targets) {
        std::optional<std::string> name = make_escaped(target);
        if (!name)
            throw std::runtime_error("cannot name \"" + target + "\" in a dependency file");
        if (!text.empty()) text += ' ';
        text += *name;
    }
    text += ":";
    auto add = [&](const std::string &path) {
        if (std::optional<std::string> name = make_escaped(path))
            text += " \\\n  " + *name;
        else
            warn("the dependency file cannot name " + escaped_for_listing(path) +
                 "; a build that checks the input with --stamp still sees it change");
    };
    for (const entry &item : items.entries)
        if (!item.directory) add(text_of(item.source));  // a recorded directory is walked too
    for (const fs::path &directory : items.directories) add(text_of(directory));
    return text + "\n";
}

}  // namespace quennate
