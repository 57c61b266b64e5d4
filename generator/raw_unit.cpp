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

// The digest is the units' own hash, over the rows.
#include "../runtime/fnv1a.hpp"

namespace quennate {

namespace {

std::string columns_text(const std::string &stem, unsigned archive) {
    return filled(unit_raw_columns_template, [&](std::string_view name) -> std::string {
        if (name == "STEM") return stem;
        if (name == "ARCHIVE_COLUMNS") return archive_declarations(archive);
        unknown_placeholder(name);
    });
}

// The symbol of the stored block: one name per stem, as the unit's
// namespace is; hidden from everything outside the program's own link.
std::string block_symbol(const std::string &stem) { return "quennate_stored_" + stem; }

// The path as it stands inside the assembler's string, put inside a C++
// string literal: escaped for the assembler first, then for C++.
std::string incbin_text(const std::string &stem, const fs::path &data_file) {
    std::string literal = cpp_string_literal(assembler_string(data_file.string()));
    std::string inside = literal.substr(1, literal.size() - 2);
    return filled(incbin_template, [&](std::string_view name) {
        if (name == "SYMBOL") return block_symbol(stem);
        if (name == "DATA_PATH") return inside;
        unknown_placeholder(name);
    });
}

// FNV-1a of each row's size and hash, as 8 bytes each from the lowest: the
// same on every machine, and changed by any change of the stored bytes.
std::uint64_t digest_of(const std::vector<stored_row> &rows) {
    std::uint64_t digest = quennate_runtime::fnv1a_64_offset_basis;
    for (const stored_row &row : rows) {
        unsigned char bytes[16];
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<unsigned char>(row.size >> (8 * i));
            bytes[8 + i] = static_cast<unsigned char>(row.hash >> (8 * i));
        }
        digest = quennate_runtime::fnv1a_64_continue(digest, bytes, sizeof bytes);
    }
    return digest;
}

}  // namespace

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
        if (name == "COLUMNS") return columns_text(stem, form.archive);
        if (name == "ARCHIVE_FIELDS") return archive_fields(form.archive, "stored::", false);
        if (name == "STEM") return stem;
        if (name == "FUNCTIONS") return functions_text(stem, single_file, unit_namespace);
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
    write_data_source_text(none, no_rows, stem, "/", [&total](std::string_view text) { total += text.size(); });
    // The data file's path in the text, escaped twice, at its longest.
    total += 4 * 4 * static_cast<std::uintmax_t>(PATH_MAX);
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
        } else if (!item.directory) {
            row.hash = stream_file(item, [&](const unsigned char *bytes, std::size_t count) {
                out(std::string_view(reinterpret_cast<const char *>(bytes), count));
            });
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
                            const std::string &stem, const fs::path &data_file,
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
        else if (name == "DIGEST") out(number("%016jx", digest_of(rows)));
        else if (name == "COLUMNS") out(columns_text(stem, items.archive));
        else if (name == "ARCHIVE_COLUMNS") write_archive_columns(items, false, out);
        else if (name == "SYMBOL") out(block_symbol(stem));
        else if (name == "INCBIN") out(incbin_text(stem, data_file));
        else if (name == "COUNT") out(number("%ju", rows.size()));
        else if (name == "PATHS") write_paths(items, out);
        else if (name == "PATH_AT") write_path_at(items, out);
        else if (name == "AT") column([&](std::size_t i) { return number("%ju", rows[i].at); });
        else if (name == "SIZES") column([&](std::size_t i) { return number("%ju", rows[i].size); });
        else if (name == "HASHES")
            column([&](std::size_t i) { return number("0x%016jxull", rows[i].hash); });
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
                                                          pending_file &source,
                                                          const progress_callback &progress) {
    raw_file_names names = raw_files_for(stem);
    source.put(raw_source_text(stem, items.single_file, form, unit_namespace));
    std::vector<std::unique_ptr<pending_file>> files;
    files.push_back(std::make_unique<pending_file>(outdir / names.data_file));
    std::vector<stored_row> rows = write_stored_bytes(items, files.back()->sink(), progress);
    files.back()->finish();
    // Named as the assembler will find it from wherever the compiler (or,
    // with LTO, the linker) runs: absolute, links resolved.
    fs::path data_file = fs::canonical(outdir) / names.data_file;
    files.push_back(std::make_unique<pending_file>(outdir / names.data_source));
    write_data_source_text(items, rows, stem, data_file, files.back()->sink());
    files.back()->finish();
    return files;
}

}  // namespace quennate
