// The raw form of a unit: the entries' bytes go to the data file as they
// are, their table to the data source, and the functions the header
// declares to a source whose text does not depend on the bytes or bits, so
// that a changed entry compiles the small data source and nothing else.
#include "generator.hpp"

#include <climits>
#include <cstdio>
#include <stdexcept>

#include "incbin_template.hpp"
#include "unit_raw_columns_template.hpp"
#include "unit_raw_data_template.hpp"
#include "unit_raw_source_template.hpp"

namespace quennate {

namespace {

std::string columns_text(const std::string &stem, const std::string &unit_namespace, unsigned archive) {
    return filled(unit_raw_columns_template, [&](std::string_view name) -> std::string {
        if (name == "STEM") return stem;
        if (name == "UNIT") return unit_namespace;
        if (name == "ARCHIVE_COLUMNS") return archive_declarations(archive);
        unknown_placeholder(name);
    });
}

// The symbol of the stored block: named from the stem and the unit's
// digest, as its columns are; hidden from everything outside the program's
// own link.
std::string block_symbol(const std::string &stem, const std::string &digest) {
    return "quennate_stored_" + stem + "_" + digest;
}

// text as it stands inside the assembler's string, put inside a C++ string
// literal: escaped for the assembler first, then for C++.
std::string inside_assembler_literal(std::string_view text) {
    std::string literal = cpp_string_literal(assembler_string(text));
    return literal.substr(1, literal.size() - 2);
}

// The check after the .incbin, for the block's size is all an assembler can
// check: GNU as can tell at once and says why with .error; clang's
// integrated assembler knows the size only once the section is laid out,
// where moving .org backwards is an error in either, shown with its line,
// which says why in a comment. The first .org fails when the data file is
// longer, the second when it is shorter (the first padded up to the size).
constexpr const char size_check_template[] = R"(    ".L@SYMBOL@_end:\n"
#if !defined(__clang__)
    ".if .L@SYMBOL@_end - @SYMBOL@ != @STORED@\n"
    ".error \"@WHY@\"\n"
    ".endif\n"
#endif
    ".org @SYMBOL@ + @STORED@ /* @COMMENT@ */\n"
    ".org .L@SYMBOL@_end /* @COMMENT@ */\n")";

std::string incbin_text(const std::string &stem, const stored_data &data, std::uint64_t stored) {
    const std::string symbol = block_symbol(stem, data.digest);
    const std::string why = "quennate: data file " + data.data_path + ": its size is not the " +
                            std::to_string(stored) + " bytes its unit's table was generated with (SHA-256 " +
                            data.sha256 + "); generate the unit again";
    // In a comment, "*/" would end it early.
    std::string comment;
    for (char c : assembler_string(why)) {
        if (c == '/' && !comment.empty() && comment.back() == '*') comment += ' ';
        comment += c;
    }
    std::string check = filled(size_check_template, [&](std::string_view name) -> std::string {
        if (name == "SYMBOL") return symbol;
        if (name == "STORED") return std::to_string(stored);
        if (name == "WHY") return inside_assembler_literal(why);
        if (name == "COMMENT") {
            std::string literal = cpp_string_literal(comment);
            return literal.substr(1, literal.size() - 2);
        }
        unknown_placeholder(name);
    });
    return filled(incbin_template, [&](std::string_view name) {
        if (name == "SYMBOL") return symbol;
        if (name == "DATA_PATH") return inside_assembler_literal(data.data_path);
        if (name == "QUENNATE_SIZE_CHECK") return check;
        unknown_placeholder(name);
    });
}

}  // namespace

std::string raw_unit_digest(const inventory &items, const std::vector<stored_row> &rows,
                            const std::string &data_sha256) {
    sha256 digest;
    digest.add(data_sha256);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        char numbers[96];
        std::snprintf(numbers, sizeof numbers, "\n%ju %ju %016jx %o\n", static_cast<std::uintmax_t>(rows[i].at),
                      static_cast<std::uintmax_t>(rows[i].size), static_cast<std::uintmax_t>(rows[i].hash),
                      rows[i].mode);
        digest.add(items.entries[i].relative_path);
        digest.add(std::string_view("\0", 1));
        digest.add(numbers);
    }
    return digest.hex().substr(0, 16);
}

raw_file_names raw_files_for(const std::string &stem) {
    return {"_" + stem + ".data.cpp", "_" + stem + ".bin"};
}

std::string assembler_string(std::string_view bytes) {
    std::string text;
    for (char c : bytes) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (u >= 0x20 && u < 0x7f) {
            text += c;
        } else {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", u);  // three digits: never runs on
            text += octal;
        }
    }
    return text;
}

std::string raw_source_text(const std::string &stem, bool single_file, const unit_form &form,
                            const std::string &unit_namespace) {
    return filled(unit_raw_source_template, [&](std::string_view name) -> std::string {
        if (name == "HEADER") return unit_files_for(stem).header;
        if (name == "DATA_SOURCE") return raw_files_for(stem).data_source;
        if (name == "RUNTIME") return runtime_text_for_unit(form.shared_runtime);
        if (name == "COLUMNS") return columns_text(stem, unit_namespace, form.archive);
        if (name == "ARCHIVE_FIELDS") return archive_fields(form.archive, "stored::", false);
        if (name == "STEM") return stem;
        if (name == "FUNCTIONS") return functions_text(stem, single_file, unit_namespace, form.archive);
        unknown_placeholder(name);
    });
}

std::uintmax_t raw_text_bound(const inventory &items, const std::string &stem) {
    // The data source without entries, then each entry's rows: its path as
    // a literal line, and a number in each of the seven number columns.
    inventory none;
    none.archive = items.archive;
    std::vector<stored_row> no_rows;
    std::uintmax_t total = 0;
    const stored_data data{std::string(64, '0'), std::string(16, '0'), "/"};
    write_data_source_text(none, no_rows, stem, "unit_0123456789abcdef", data,
                           [&total](std::string_view text) { total += text.size(); });
    // The data file's path in the text, three times, escaped twice, at its
    // longest; the block's size, up to 20 digits, four times.
    total += 3 * 4 * 4 * static_cast<std::uintmax_t>(PATH_MAX) + 4 * 20;
    constexpr std::uintmax_t row = 4 + 2 + sizeof "0x0123456789abcdefull";
    for (const entry &item : items.entries) {
        std::uintmax_t record = 4 + 1 + cpp_string_literal(item.relative_path + '\0').size() + (items.archive != 0 ? 10 : 7) * row;
        total = record > UINTMAX_MAX - total ? UINTMAX_MAX : total + record;
    }
    return total;
}

std::vector<stored_row> write_stored_bytes(const inventory &items, const text_sink &out,
                                           const progress_callback &progress) {
    static const char zeros[raw_alignment] = {};
    std::vector<stored_row> rows;
    rows.reserve(items.entries.size());
    std::uint64_t at = 0;
    std::uintmax_t bytes_done = 0;
    for (const entry &item : items.entries) {
        stored_row row;
        row.at = at;
        row.mode = mode_of(item);
        if (shares_content(item, rows.size())) {
            // The bytes once in the data file: this row points at the first's.
            const stored_row &first = rows[item.content_row];
            row.at = first.at;
            row.size = first.size;
            row.hash = first.hash;
            row.check = first.check;
        } else if (!item.directory) {
            content_hashes hashes = stream_file(item, [&](const unsigned char *bytes, std::size_t count) {
                out(std::string_view(reinterpret_cast<const char *>(bytes), count));
            });
            row.hash = hashes.fnv1a;
            row.check = hashes.check;
            row.size = item.size;
            std::size_t padding = static_cast<std::size_t>(-row.size % raw_alignment);
            out(std::string_view(zeros, padding));
            at += row.size + padding;
        }
        rows.push_back(row);
        bytes_done += row.size;
        if (progress) progress(rows.size(), bytes_done);
    }
    return rows;
}

void write_data_source_text(const inventory &items, const std::vector<stored_row> &rows,
                            const std::string &stem, const std::string &unit_namespace, const stored_data &data,
                            const text_sink &out) {
    std::uint64_t stored = rows.empty() ? 0 : rows.back().at + rows.back().size;
    stored += -stored % raw_alignment;
    auto column = [&](const std::function<std::string(std::size_t)> &row) {
        write_column(rows.size(), [&](std::size_t i) { return row(i) + ","; }, out);
    };
    fill_template(unit_raw_data_template, out, [&](std::string_view name) {
        if (name == "STEM") out(stem);
        else if (name == "SOURCE") out(unit_files_for(stem).source);
        else if (name == "DATA_FILE") out(raw_files_for(stem).data_file);
        else if (name == "STORED") out(number("%ju", stored));
        else if (name == "SHA256") out(data.sha256);
        else if (name == "COLUMNS") out(columns_text(stem, unit_namespace, items.archive));
        else if (name == "ARCHIVE_COLUMNS") write_archive_columns(items, false, out);
        else if (name == "UNIT") out(unit_namespace);
        else if (name == "BLOCK") out("block_" + data.digest);
        else if (name == "SYMBOL") out(block_symbol(stem, data.digest));
        else if (name == "INCBIN") out(incbin_text(stem, data, stored));
        else if (name == "COUNT") out(number("%ju", rows.size()));
        else if (name == "PATHS") write_paths(items, out);
        else if (name == "PATH_AT") write_path_at(items, out);
        else if (name == "AT") column([&](std::size_t i) { return number("%ju", rows[i].at); });
        else if (name == "SIZES") column([&](std::size_t i) { return number("%ju", rows[i].size); });
        else if (name == "HASHES")
            column([&](std::size_t i) { return number("0x%016jxull", rows[i].hash); });
        else if (name == "CHECKS")
            column([&](std::size_t i) { return number("0x%016jxull", rows[i].check); });
        else if (name == "MODES") column([&](std::size_t i) { return number("0%jo", rows[i].mode); });
        else if (name == "BY_PATH") write_by_path(items, out);
        else unknown_placeholder(name);
    });
}

std::vector<std::unique_ptr<pending_file>> write_raw_unit(const inventory &items,
                                                          const std::string &stem,
                                                          const unit_form &form,
                                                          const std::string &unit_namespace,
                                                          const fs::path &outdir,
                                                          const std::optional<std::string> &data_path,
                                                          pending_file &source,
                                                          const progress_callback &progress) {
    raw_file_names names = raw_files_for(stem);
    source.put(raw_source_text(stem, items.single_file, form, unit_namespace));
    std::vector<std::unique_ptr<pending_file>> files;
    files.push_back(std::make_unique<pending_file>(outdir / names.data_file));
    text_sink data_file = files.back()->sink();
    sha256 data_file_digest;
    std::vector<stored_row> rows = write_stored_bytes(
        items,
        [&](std::string_view piece) {
            data_file_digest.add(piece);
            data_file(piece);
        },
        progress);
    files.back()->finish();
    stored_data data;
    data.sha256 = data_file_digest.hex();
    data.digest = raw_unit_digest(items, rows, data.sha256);
    // Named as the assembler will find it from wherever the compiler (or,
    // with LTO, the linker) runs: absolute, links resolved, unless the
    // build says how its compiles see it.
    data.data_path = data_path ? *data_path : text_of(fs::canonical(outdir) / names.data_file);
    files.push_back(std::make_unique<pending_file>(outdir / names.data_source));
    write_data_source_text(items, rows, stem, unit_namespace, data, files.back()->sink());
    files.back()->finish();
    return files;
}

}  // namespace quennate
