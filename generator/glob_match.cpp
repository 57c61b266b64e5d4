// fnmatch(3)'s matching, as --exclude reads its patterns, for systems whose C
// library has none. generator_test holds it to the C library's fnmatch on a
// table of patterns.
#include "generator.hpp"

#include <cstring>

namespace quennate {

namespace {

// An unknown name gives false just as a non-member byte does, so match_bracket asks is_class_name
// first to tell the two apart. Bytes from 0x80 up belong to none of the classes.
bool in_class(std::string_view name, unsigned char c) {
    struct named_class {
        const char *name;
        bool (*test)(unsigned char);
    };
    // The C locale's classes, spelt out: no locale can change them here.
    static const named_class classes[] = {
        {"alpha", [](unsigned char x) { return (x >= 'a' && x <= 'z') || (x >= 'A' && x <= 'Z'); }},
        {"digit", [](unsigned char x) { return x >= '0' && x <= '9'; }},
        {"alnum", [](unsigned char x) { return (x >= 'a' && x <= 'z') || (x >= 'A' && x <= 'Z') || (x >= '0' && x <= '9'); }},
        {"upper", [](unsigned char x) { return x >= 'A' && x <= 'Z'; }},
        {"lower", [](unsigned char x) { return x >= 'a' && x <= 'z'; }},
        {"space", [](unsigned char x) { return x == ' ' || (x >= '\t' && x <= '\r'); }},
        {"blank", [](unsigned char x) { return x == ' ' || x == '\t'; }},
        {"punct", [](unsigned char x) {
             return x > ' ' && x < 0x7f && !((x >= 'a' && x <= 'z') || (x >= 'A' && x <= 'Z') || (x >= '0' && x <= '9'));
         }},
        {"print", [](unsigned char x) { return x >= ' ' && x < 0x7f; }},
        {"graph", [](unsigned char x) { return x > ' ' && x < 0x7f; }},
        {"cntrl", [](unsigned char x) { return x < ' ' || x == 0x7f; }},
        {"xdigit", [](unsigned char x) {
             return (x >= '0' && x <= '9') || (x >= 'a' && x <= 'f') || (x >= 'A' && x <= 'F');
         }},
    };
    for (const named_class &each : classes)
        if (name == each.name) return each.test(c);
    return false;
}

// These names must stay the same as those in in_class: one added only there would be refused as
// invalid, one added only here would be accepted but match no byte.
bool is_class_name(std::string_view name) {
    static const char *const names[] = {"alpha", "digit", "alnum", "upper", "lower", "space",
                                        "blank", "punct", "print", "graph", "cntrl", "xdigit"};
    for (const char *each : names)
        if (name == each) return true;
    return false;
}

// match_from treats the last two differently: not_a_bracket makes the "[" an ordinary character,
// while invalid, from an unknown class name, fails the match.
enum class bracket { no_match, match, not_a_bracket, invalid };

// The bracket expression at pattern[at] ('['), against c; end is set past it.
bracket match_bracket(std::string_view pattern, std::size_t at, unsigned char c, bool pathname,
                      std::size_t &end) {
    std::size_t p = at + 1;
    bool negated = p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^');
    if (negated) ++p;
    bool matched = false;
    // A "]" directly after "[" or "[!" is a member, not the end: "[]a]" matches "]" or "a".
    bool first = true;
    for (;;) {
        if (p >= pattern.size()) return bracket::not_a_bracket;  // "[" then stands for itself
        unsigned char low = static_cast<unsigned char>(pattern[p]);
        if (low == ']' && !first) break;
        first = false;
        if (low == '[' && p + 1 < pattern.size() && pattern[p + 1] == ':') {
            std::size_t close = pattern.find(":]", p + 2);
            if (close == std::string_view::npos) return bracket::not_a_bracket;
            std::string_view name = pattern.substr(p + 2, close - p - 2);
            if (!is_class_name(name)) return bracket::invalid;
            // A match does not end the loop, since the closing "]" must still be found for end and
            // a later part may yet prove invalid.
            if (in_class(name, c)) matched = true;
            p = close + 2;
            continue;
        }
        // Tested after the check for "]", so "\]" is a member and does not close the bracket.
        if (low == '\\') {
            if (++p >= pattern.size()) return bracket::not_a_bracket;
            low = static_cast<unsigned char>(pattern[p]);
        }
        ++p;
        unsigned char high = low;
        // A "-" just before "]" is a plain member: "[a-]" matches "a" or "-".
        if (p + 1 < pattern.size() && pattern[p] == '-' && pattern[p + 1] != ']') {
            p += 1;
            if (pattern[p] == '\\') {
                if (++p >= pattern.size()) return bracket::not_a_bracket;
            }
            high = static_cast<unsigned char>(pattern[p]);
            ++p;
        }
        // A single character is a range of itself, and a reversed range such as "[z-a]" holds
        // nothing.
        if (c >= low && c <= high) matched = true;
    }
    end = p + 1;
    // With pathname not even a negated bracket such as "[!a]" takes a slash.
    if (pathname && c == '/') return bracket::no_match;
    return matched != negated ? bracket::match : bracket::no_match;
}

// Each step other than "*" uses up one byte of text, so p and t move on together; "*" recurses to
// try the rest of the pattern at later positions.
bool match_from(std::string_view pattern, std::size_t p, std::string_view text, std::size_t t, bool pathname) {
    while (p < pattern.size()) {
        char c = pattern[p];
        if (c == '*') {
            while (p < pattern.size() && pattern[p] == '*') ++p;
            if (p == pattern.size()) return !pathname || text.find('/', t) == std::string_view::npos;
            for (std::size_t from = t; from <= text.size(); ++from) {
                if (match_from(pattern, p, text, from, pathname)) return true;
                if (from < text.size() && pathname && text[from] == '/') return false;
            }
            return false;
        }
        if (t >= text.size()) return false;
        unsigned char here = static_cast<unsigned char>(text[t]);
        if (c == '?') {
            if (pathname && here == '/') return false;
            ++p;
        } else if (c == '[') {
            std::size_t end = 0;
            bracket found = match_bracket(pattern, p, here, pathname, end);
            if (found == bracket::invalid || found == bracket::no_match) return false;
            if (found == bracket::not_a_bracket) {
                if (here != '[') return false;
                // Only the "[" is used up; what follows is read as pattern again, so "[a*" matches
                // "[abc".
                ++p;
            } else {
                p = end;
            }
        } else if (c == '\\') {
            if (p + 1 >= pattern.size()) return false;  // a trailing "\" matches nothing
            if (static_cast<unsigned char>(pattern[p + 1]) != here) return false;
            p += 2;
        } else {
            if (static_cast<unsigned char>(c) != here) return false;
            ++p;
        }
        ++t;
    }
    // The whole text must be used: "ab" does not match "abc", and an empty pattern matches only
    // empty text.
    return t == text.size();
}

}  // namespace

// Matching is by byte, so "?" takes one byte of a multibyte character, and a leading dot gets no
// special treatment: "*" matches ".a".
bool glob_match(std::string_view pattern, std::string_view text, bool pathname) {
    return match_from(pattern, 0, text, 0, pathname);
}

}  // namespace quennate
