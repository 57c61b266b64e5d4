#include "generator.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "runtime_api_text.hpp"
#include "stored_table.hpp"
#include "runtime_text.hpp"
#include "runtime_whole_text.hpp"
#include "unit_error_text.hpp"
#include "unit_types_text.hpp"
#include "unit_functions_template.hpp"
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

// The token the API types' namespace and guards carry in the runtime's parts,
// made the runtime's namespace wherever the generator writes them, so that
// every unit of this runtime (its header, its source, the runtime) names the
// one definition, and another quennate version's stay apart.
constexpr std::string_view version_token = "this_runtime";

std::string versioned(std::string_view text) {
    std::string result;
    for (;;) {
        std::size_t at = text.find(version_token);
        result.append(text.substr(0, at));
        if (at == std::string_view::npos) return result;
        result.append(runtime_namespace());
        text.remove_prefix(at + version_token.size());
    }
}

// What every part of the runtime opens its names with: the one place that
// says internal linkage, and the one the shared runtime's text replaces.
constexpr std::string_view private_opener = "namespace quennate_runtime {\nnamespace {\n";

// text with every private opener made the shared runtime's namespace, and a
// line before it all that says how that namespace is seen from outside.
std::string in_shared_namespace(std::string_view text) {
    std::string opener = "namespace quennate_runtime {\ninline namespace " + runtime_namespace() +
                         " QUENNATE_RUNTIME_VISIBILITY {\n";
    std::string result =
        "// The shared runtime's names: hidden from outside the program or library that holds them.\n"
        "#if defined(__ELF__) || defined(__APPLE__)\n"
        "#define QUENNATE_RUNTIME_VISIBILITY __attribute__((visibility(\"hidden\")))\n"
        "#else\n"
        "#define QUENNATE_RUNTIME_VISIBILITY\n"
        "#endif\n";
    for (;;) {
        std::size_t at = text.find(private_opener);
        result.append(text.substr(0, at));
        if (at == std::string_view::npos) break;
        result.append(opener);
        text.remove_prefix(at + private_opener.size());
    }
    return versioned(result);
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

std::string number(const char *format, std::uintmax_t value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void unknown_placeholder(std::string_view name) {
    throw std::logic_error("unit template has an unknown placeholder @" + std::string(name) + "@");
}

std::string entry_function(const char *verb, bool single_file) {
    return std::string(verb) + (single_file ? "_file" : "_tree");
}

void write_column(std::size_t rows, const std::function<std::string(std::size_t)> &row, const text_sink &out) {
    std::string text;
    for (std::size_t i = 0; i < rows; ++i) {
        text += "    " + row(i) + "\n";
        if (text.size() >= 1 << 16) {
            out(text);
            text.clear();
        }
    }
    out(text);
}

std::string filled(std::string_view text, const std::function<std::string(std::string_view)> &value) {
    std::string result;
    fill_template(
        text, [&](std::string_view piece) { result.append(piece); },
        [&](std::string_view name) { result.append(value(name)); });
    return result;
}

void write_by_path(const inventory &items, const text_sink &out) {
    // In byte order, std::string's, as the runtime's lookups compare.
    std::vector<std::size_t> rows(items.entries.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
        return items.entries[a].relative_path < items.entries[b].relative_path;
    });
    write_column(rows.size(), [&](std::size_t i) { return std::to_string(rows[i]) + ","; }, out);
}

namespace {

// Where each path goes in the paths column: runs of whole paths, each run
// one literal of at most run_limit bytes, its own NUL included; a path is
// packed as its run, shifted by path_run_shift, or'ed with its offset there.
// True in starts_run for a path that begins a new run.
std::vector<std::uintmax_t> path_places(const inventory &items, std::vector<bool> *starts_run = nullptr) {
    std::vector<std::uintmax_t> places;
    std::uintmax_t run = 0, in_run = 0;
    for (const entry &item : items.entries) {
        std::uintmax_t bytes = item.relative_path.size() + 1;
        if (bytes > run_limit - 1)
            throw std::runtime_error("a path of more than " + std::to_string(run_limit - 2) +
                                     " bytes cannot be embedded: " + text_of(item.source));
        bool fresh = in_run + bytes > run_limit - 1;
        if (fresh) {
            ++run;
            in_run = 0;
        }
        if (starts_run) starts_run->push_back(fresh);
        places.push_back(run << quennate_runtime::path_run_shift | in_run);
        in_run += bytes;
    }
    return places;
}

}  // namespace

void write_paths(const inventory &items, const text_sink &out) {
    std::vector<bool> starts_run;
    path_places(items, &starts_run);
    write_column(items.entries.size(), [&](std::size_t i) {
        bool last_of_run = i + 1 < starts_run.size() && starts_run[i + 1];
        return in_literal_pieces(cpp_string_literal(items.entries[i].relative_path + '\0')) +
               (last_of_run ? "," : "");
    }, out);
}

void write_path_at(const inventory &items, const text_sink &out) {
    std::vector<std::uintmax_t> places = path_places(items);
    write_column(places.size(), [&](std::size_t i) { return number("%ju,", places[i]); }, out);
}

namespace {

bool records_times(unsigned archive) { return (archive & archive_times) != 0; }
bool records_hard_links(unsigned archive) { return (archive & archive_hard_links) != 0; }

}  // namespace

std::string archive_fields(unsigned archive, const char *column_prefix, bool content_rows) {
    if (archive == 0) return "";
    std::string prefix = column_prefix;
    auto field = [&](bool recorded, const char *name) { return recorded ? prefix + name : std::string("nullptr"); };
    return ",\n        " + number("%ju", archive) + ", " + field(records_times(archive), "mtime") + ", " +
           field(records_times(archive), "mtime_ns") + ", " + field(records_hard_links(archive), "link_of") + ", " +
           field(content_rows, "content_row");
}

std::string archive_declarations(unsigned archive) {
    std::string text;
    if (records_times(archive))
        text += "extern const long long mtime[];                     // modification times: seconds\n"
                "extern const unsigned mtime_ns[];                   // and nanoseconds\n";
    if (records_hard_links(archive))
        text += "extern const unsigned long long link_of[];          // each hard-link group's first row\n";
    return text;
}

void write_archive_columns(const inventory &items, bool content_rows, const text_sink &out) {
    const unsigned archive = items.archive;
    if (archive == 0) return;
    const std::vector<entry> &entries = items.entries;
    out("// Archive columns: each entry's modification time, its hard-link group's\n"
        "// first row, the row that holds its bytes.\n");
    if (records_times(archive)) {
        out("const long long mtime[] = {\n");
        write_column(entries.size(), [&](std::size_t i) { return std::to_string(entries[i].mtime_seconds) + ","; }, out);
        out("    0};\nconst unsigned mtime_ns[] = {\n");
        write_column(entries.size(), [&](std::size_t i) { return std::to_string(entries[i].mtime_nanoseconds) + ","; }, out);
        out("    0};\n");
    }
    auto row_column = [&](const char *name, const std::function<std::size_t(std::size_t)> &row) {
        out(std::string("const unsigned long long ") + name + "[] = {\n");
        write_column(entries.size(), [&](std::size_t i) { return std::to_string(row(i)) + ","; }, out);
        out("    0};\n");
    };
    if (records_hard_links(archive))
        row_column("link_of", [&](std::size_t i) { return entries[i].link_of == SIZE_MAX ? i : entries[i].link_of; });
    if (content_rows)
        row_column("content_row", [&](std::size_t i) { return shares_content(entries[i], i) ? entries[i].content_row : i; });
    out("\n");
}

std::string runtime_namespace() {
    static const std::string name = [] {
        text_digest digest;
        digest.add(runtime_whole_text);
        return "v_" + digest.hex();
    }();
    return name;
}

std::string shared_runtime_source() {
    return "// Generated by quennate; do not edit.\n"
           "// 64-bit file offsets on 32-bit systems too, set before any header reads it.\n"
           "#ifndef _FILE_OFFSET_BITS\n#define _FILE_OFFSET_BITS 64\n#endif\n"
           "// The runtime of every unit made with --shared-runtime, compiled once per program\n"
           "// (or shared library) and linked with them: namespace quennate_runtime::" +
           runtime_namespace() + ".\n" + in_shared_namespace(runtime_whole_text);
}

std::string runtime_text_for_unit(bool shared_runtime) {
    return shared_runtime ? in_shared_namespace(runtime_api_text) : versioned(runtime_text);
}

std::string unit_namespace_for(const inventory &items, const std::string &stem, const unit_form &form) {
    // Separated by NULs, which no stem or path holds.
    text_digest digest;
    auto add = [&digest](std::string_view text) {
        digest.add(text);
        digest.add(std::string_view("", 1));
    };
    add("quennate unit");
    add(stem);
    add(items.single_file ? "file" : "tree");
    add(form.raw ? "raw" : "base64");
    add(form.shared_runtime ? "shared" : "own");
    add(runtime_namespace());
    // An archive unit's parts, only where there are some: a default unit's
    // namespace stays as it was.
    if (items.archive != 0) add("archive " + std::to_string(items.archive));
    for (const entry &item : items.entries) add(item.relative_path);
    return "unit_" + digest.hex();
}

std::string api_names(unsigned archive) {
    std::string api = "quennate_api::" + runtime_namespace() + "::";
    std::string kind = archive == 0 ? "" : "archive_";
    return "using outcome = " + api + kind + "outcome;\n" + "using change = " + api + kind + "change;\n" +
           "using options = " + api + "options;\n" + "using embedded_file = " + api + "embedded_file;\n";
}

std::string error_name() {
    return "// What the forms with options raise, with this unit's changes.\n"
           "using error_with_changes = quennate_api::" + runtime_namespace() + "::error_with_changes<change>;\n";
}

std::string functions_text(const std::string &stem, bool single_file, const std::string &unit_namespace,
                           unsigned archive) {
    return filled(unit_functions_template, [&](std::string_view name) -> std::string {
        if (name == "STEM") return stem;
        if (name == "RECREATE") return entry_function("recreate", single_file);
        if (name == "VERIFY") return entry_function("verify", single_file);
        if (name == "UNIT") return unit_namespace;
        if (name == "WALK") return archive == 0 ? "walk_changes" : "walk_archive_changes";
        unknown_placeholder(name);
    });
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

std::string header_text(const std::string &stem, bool single_file, const std::string &unit_namespace,
                        unsigned archive) {
    return filled(unit_header_template, [&](std::string_view name) -> std::string {
        if (name == "STEM") return stem;
        if (name == "RECREATE") return entry_function("recreate", single_file);
        if (name == "VERIFY") return entry_function("verify", single_file);
        if (name == "WHAT") return single_file ? "the embedded file into dir" : "the embedded tree below dir";
        if (name == "TYPES") return versioned(unit_types_text);
        if (name == "ERROR") return versioned(unit_error_text);
        if (name == "ERROR_NAME") return error_name();
        if (name == "NAMES") return api_names(archive);
        if (name == "ARCHIVE_NOTE")
            return archive == 0 ? ""
                                : "// An archive unit (quennate --archive or its parts) also restores symbolic\n"
                                  "// links as links, modification times, directories' bits and hard links;\n"
                                  "// list_files() lists files only, and read_file and find_file follow a\n"
                                  "// recorded link whose target resolves inside the unit.\n";
        if (name == "UNIT") return unit_namespace;
        if (name == "TREE_NAMES") return single_file ? tree_names : "";
        unknown_placeholder(name);
    });
}

void write_source_text(const inventory &items, const std::string &stem, const unit_form &form,
                       const std::string &unit_namespace, const text_sink &out,
                       const progress_callback &progress) {
    std::vector<embedded_row> rows;
    rows.reserve(items.entries.size());
    auto write_texts = [&] {
        std::uintmax_t bytes_done = 0;
        for (const entry &item : items.entries) {
            if (shares_content(item, rows.size())) {
                // Its bytes are another row's text: one text for both.
                out("    // " + cpp_string_literal(item.relative_path) + "\n    nullptr,\n");
                rows.push_back(rows[item.content_row]);
                rows.back().runs = 1;  // its one row of the column, the null
                continue;
            }
            rows.push_back(write_text_row(item, out));
            bytes_done += rows.back().size;
            if (progress) progress(rows.size(), bytes_done);
        }
    };
    // A column of numbers from what writing the texts found.
    auto numbers = [&](const std::function<std::string(const entry &, const embedded_row &)> &row) {
        write_column(rows.size(), [&](std::size_t i) { return row(items.entries[i], rows[i]) + ","; }, out);
    };
    fill_template(unit_source_template, out, [&](std::string_view name) {
        if (name == "STEM") out(stem);
        else if (name == "HEADER") out(unit_files_for(stem).header);
        else if (name == "RUNTIME") out(runtime_text_for_unit(form.shared_runtime));
        else if (name == "PATHS") write_paths(items, out);
        else if (name == "PATH_AT") write_path_at(items, out);
        else if (name == "TEXTS") write_texts();
        else if (name == "TEXT_AT") {
            std::uintmax_t at = 0;
            numbers([&at](const entry &, const embedded_row &row) {
                std::string text = number("%ju", at);
                at += row.runs;
                return text;
            });
        } else if (name == "LENGTHS")
            numbers([](const entry &, const embedded_row &row) { return number("%ju", row.text_length); });
        else if (name == "BUFFERS")
            numbers([](const entry &, const embedded_row &row) { return number("%ju", row.text_length * 3 / 4); });
        else if (name == "SIZES")
            numbers([](const entry &, const embedded_row &row) { return number("%ju", row.size); });
        else if (name == "HASHES")
            numbers([](const entry &item, const embedded_row &row) {
                return item.directory ? std::string("0") : number("0x%016jxull", row.hash);
            });
        else if (name == "CHECKS")
            numbers([](const entry &item, const embedded_row &row) {
                return item.directory ? std::string("0") : number("0x%016jxull", row.check);
            });
        else if (name == "MODES")
            numbers([](const entry &item, const embedded_row &) { return number("0%jo", mode_of(item)); });
        else if (name == "BY_PATH") write_by_path(items, out);
        else if (name == "ARCHIVE_COLUMNS") write_archive_columns(items, true, out);
        else if (name == "ARCHIVE_FIELDS") out(archive_fields(items.archive, "", true));
        else if (name == "FUNCTIONS") out(functions_text(stem, items.single_file, unit_namespace, items.archive));
        else unknown_placeholder(name);
    });
}

unsigned mode_of(const entry &item) {
    constexpr unsigned regular_file_type = 0100000, directory_type = 0040000, link_type = 0120000;
    if (item.directory) return directory_type | static_cast<unsigned>(item.permissions & fs::perms::mask);
    if (item.link) return link_type | 0777u;
    return regular_file_type | static_cast<unsigned>(item.permissions & fs::perms::mask);
}

std::uintmax_t source_text_bound(const inventory &items, const std::string &stem, const unit_form &form) {
    // The unit's text around the records is what a unit without entries has.
    inventory none;
    none.single_file = items.single_file;
    none.archive = items.archive;
    std::uintmax_t total = 0;
    write_source_text(none, stem, form, unit_namespace_for(none, stem, form),
                      [&total](std::string_view text) { total += text.size(); }, nullptr);
    for (const entry &item : items.entries) {
        // An archive unit's four more columns, a number each.
        std::uintmax_t record = record_size_bound(item) + (items.archive != 0 ? 4 * (4 + 2 + 21) : 0);
        total = record > UINTMAX_MAX - total ? UINTMAX_MAX : total + record;
    }
    return total;
}

void check_unit_size(const inventory &items, const std::string &stem, const fs::path &input,
                     const unit_form &form) {
    // A raw unit's bytes go to its data file, past every literal limit: only
    // the text of its sources counts.
    std::uintmax_t size = form.raw ? raw_text_bound(items, stem) : source_text_bound(items, stem, form);
    if (size <= unit_text_limit) return;
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%ju bytes, more than the %ju", size, unit_text_limit);
    throw std::runtime_error(
        "too much to embed in one unit: its source would be " + std::string(numbers) +
        " that g++ and clang++ can compile (past 2 GiB g++ crashes and clang++ refuses); split "
        "the input into several units: " + text_of(input));
}

}  // namespace quennate
