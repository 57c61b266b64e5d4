#include "generator.hpp"

#include <algorithm>

#ifndef _WIN32
#include <fnmatch.h>
#endif

namespace quennate {

namespace {

struct parsed_pattern {
    std::string text;        // without a leading or trailing "/"
    bool anchored = false;   // held a "/": matched against the whole path
    bool directories = false;  // ended in "/": matches directories only
};

parsed_pattern parsed(std::string_view pattern) {
    parsed_pattern result;
    while (!pattern.empty() && pattern.back() == '/') {
        result.directories = true;
        pattern.remove_suffix(1);
    }
    result.anchored = pattern.find('/') != std::string_view::npos;
    while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
    result.text = pattern;
    return result;
}

// The last name of relative, still ending where relative does (for fnmatch).
const char *last_name(const std::string &relative) {
    std::size_t slash = relative.rfind('/');
    return relative.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

}  // namespace

std::string exclusion_problem(const std::string &pattern) {
    if (pattern.empty()) return "--exclude needs a non-empty pattern";
    if (parsed(pattern).text.empty()) return "--exclude '" + pattern + "' matches no path below INPUT";
    return {};
}

bool excluded_by_pattern(const std::string &relative, bool directory,
                         const std::vector<std::string> &patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string &pattern) {
        parsed_pattern p = parsed(pattern);
        if (p.text.empty() || (p.directories && !directory)) return false;
        // Without FNM_PERIOD: "*" matches a leading dot, as tar and rsync
        // read their patterns; with "/", "*" stays within one name.
#ifdef _WIN32
        if (p.anchored) return glob_match(p.text, relative, true);
        return glob_match(p.text, last_name(relative), false);
#else
        if (p.anchored) return ::fnmatch(p.text.c_str(), relative.c_str(), FNM_PATHNAME) == 0;
        return ::fnmatch(p.text.c_str(), last_name(relative), 0) == 0;
#endif
    });
}

}  // namespace quennate
