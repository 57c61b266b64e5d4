#include "generator.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "runtime_text.hpp"
#include "unit_header_template.hpp"
#include "unit_source_template.hpp"

namespace quennate {

namespace {

std::string_view without_notes(std::string_view text) {
    while (text.substr(0, 2) == "##") {
        std::size_t end = text.find('\n');
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return text;
}

std::string recreate_function(bool single_file) {
    return single_file ? "recreate_file" : "recreate_tree";
}

std::string verify_function(bool single_file) { return single_file ? "verify_file" : "verify_tree"; }

// The names both templates share; false for any other.
bool common_value(std::string_view name, const std::string &stem, bool single_file,
                  const text_sink &out) {
    if (name == "STEM") out(stem);
    else if (name == "RECREATE") out(recreate_function(single_file));
    else if (name == "VERIFY") out(verify_function(single_file));
    else return false;
    return true;
}

[[noreturn]] void unknown_placeholder(std::string_view name) {
    throw std::logic_error("unit template has an unknown placeholder @" + std::string(name) + "@");
}

// What a single-file unit's header adds: a tree unit's names for its own
// functions, so that code serving units of both kinds needs no #ifdef.
constexpr const char *tree_names = R"(
// The same as recreate_file and verify_file, under a tree unit's names.
inline bool recreate_tree(std::string dir) { return recreate_file(static_cast<std::string &&>(dir)); }
inline bool verify_tree(std::string dir) { return verify_file(static_cast<std::string &&>(dir)); }
inline std::vector<change> recreate_tree(const std::string &dir, const options &how) {
    return recreate_file(dir, how);
}
inline std::vector<change> verify_tree(const std::string &dir, const options &how) {
    return verify_file(dir, how);
}
)";

}  // namespace

// The by_path column: every row's number, sorted by its path in byte order
// (std::string's order, as the runtime's lookups compare), a row per line.
void write_by_path(const inventory &items, const text_sink &out) {
    std::vector<std::size_t> rows(items.entries.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
        return items.entries[a].relative_path < items.entries[b].relative_path;
    });
    std::string text;
    for (std::size_t row : rows) {
        text += "    " + std::to_string(row) + ",\n";
        if (text.size() >= 1 << 16) {
            out(text);
            text.clear();
        }
    }
    out(text);
}

void fill_template(std::string_view text, const std::function<void(std::string_view)> &literal,
                   const std::function<void(std::string_view)> &value) {
    text = without_notes(text);
    for (;;) {
        std::size_t open = text.find('@');
        literal(text.substr(0, open));
        if (open == std::string_view::npos) return;
        std::size_t close = text.find('@', open + 1);
        if (close == std::string_view::npos)
            throw std::logic_error("unit template has an unterminated placeholder");
        if (close == open + 1)
            literal("@");
        else
            value(text.substr(open + 1, close - open - 1));
        text.remove_prefix(close + 1);
    }
}

std::string cpp_string_literal(std::string_view bytes) {
    // The assembler's escapes (which C++ reads the same way), and "?" too:
    // no trigraphs, whatever the language version.
    std::string literal = "\"";
    for (char c : assembler_string(bytes)) {
        if (c == '?')
            literal += "\\?";
        else
            literal += c;
    }
    return literal + "\"";
}

std::string header_text(const std::string &stem, bool single_file, const std::string &unit_namespace) {
    std::string text;
    text_sink out = [&text](std::string_view piece) { text.append(piece); };
    fill_template(unit_header_template, out, [&](std::string_view name) {
        if (common_value(name, stem, single_file, out)) return;
        if (name == "WHAT")
            out(single_file ? "the embedded file into dir" : "the embedded tree below dir");
        else if (name == "UNIT")
            out(unit_namespace);
        else if (name == "TREE_NAMES")
            out(single_file ? tree_names : "");
        else
            unknown_placeholder(name);
    });
    return text;
}

std::string write_source_text(const inventory &items, const std::string &stem,
                              const text_sink &unit_out, const progress_callback &progress) {
    // Everything up to the first @UNIT@ goes into the digest, which then
    // names the namespace there and after.
    text_digest digest;
    std::string unit_namespace;
    text_sink out = [&](std::string_view piece) {
        if (unit_namespace.empty()) digest.add(piece);
        unit_out(piece);
    };
    std::vector<embedded_row> rows;
    rows.reserve(items.entries.size());
    auto write_texts = [&] {
        std::uintmax_t bytes_done = 0;
        for (const entry &item : items.entries) {
            rows.push_back(write_text_row(item, out));
            bytes_done += rows.back().size;
            if (progress) progress(rows.size(), bytes_done);
        }
    };
    // A column of numbers, a row per line, from what writing the texts found.
    auto write_numbers = [&](const std::function<std::string(const entry &, const embedded_row &)> &row) {
        std::string text;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            text += "    " + row(items.entries[i], rows[i]) + ",\n";
            if (text.size() >= 1 << 16) {
                out(text);
                text.clear();
            }
        }
        out(text);
    };
    auto number = [](const char *format, std::uintmax_t value) {
        char text[32];
        std::snprintf(text, sizeof text, format, value);
        return std::string(text);
    };
    fill_template(unit_source_template, out, [&](std::string_view name) {
        if (common_value(name, stem, items.single_file, out)) return;
        if (name == "HEADER") out(unit_files_for(stem).header);
        else if (name == "RUNTIME") out(runtime_text);
        else if (name == "PATHS")
            for (const entry &item : items.entries) out("    " + cpp_string_literal(item.relative_path) + ",\n");
        else if (name == "TEXTS") write_texts();
        else if (name == "LENGTHS")
            write_numbers([&](const entry &, const embedded_row &row) { return number("%ju", row.text_length); });
        else if (name == "BUFFERS")
            write_numbers([&](const entry &, const embedded_row &row) { return number("%ju", row.text_length * 3 / 4); });
        else if (name == "SIZES")
            write_numbers([&](const entry &, const embedded_row &row) { return number("%ju", row.size); });
        else if (name == "HASHES")
            write_numbers([&](const entry &item, const embedded_row &row) {
                return item.directory ? std::string("0") : number("0x%016jxull", row.hash);
            });
        else if (name == "BY_PATH")
            write_by_path(items, out);
        else if (name == "PERMISSIONS")
            write_numbers([&](const entry &item, const embedded_row &) {
                return item.directory ? std::string("0")
                                      : number("0%jo", static_cast<std::uintmax_t>(item.permissions & fs::perms::mask));
            });
        else if (name == "UNIT") {
            if (unit_namespace.empty()) unit_namespace = "unit_" + digest.hex();
            unit_out(unit_namespace);
        } else unknown_placeholder(name);
    });
    if (unit_namespace.empty()) throw std::logic_error("unit source template has no @UNIT@");
    return unit_namespace;
}

std::uintmax_t source_text_bound(const inventory &items, const std::string &stem) {
    // The unit's text around the records is what a unit without entries has.
    inventory none;
    none.single_file = items.single_file;
    std::uintmax_t total = 0;
    write_source_text(none, stem, [&total](std::string_view text) { total += text.size(); }, nullptr);
    for (const entry &item : items.entries) {
        std::uintmax_t record = record_size_bound(item);
        total = record > UINTMAX_MAX - total ? UINTMAX_MAX : total + record;
    }
    return total;
}

void check_unit_size(const inventory &items, const std::string &stem, const fs::path &input, bool raw) {
    // A raw unit's bytes go to its data file, past every literal limit: only
    // the text of its sources counts.
    std::uintmax_t size = raw ? raw_text_bound(items, stem) : source_text_bound(items, stem);
    if (size <= unit_text_limit) return;
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%ju bytes, more than the %ju", size, unit_text_limit);
    throw std::runtime_error(
        "too much to embed in one unit: its source would be " + std::string(numbers) +
        " that g++ and clang++ can compile (past 2 GiB g++ crashes and clang++ refuses); split "
        "the input into several units: " + input.string());
}

}  // namespace quennate
