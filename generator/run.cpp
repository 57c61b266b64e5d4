#include "generator.hpp"

#include <cstdio>
#include <iostream>

#include <unistd.h>

#ifndef QUENNATE_VERSION
#define QUENNATE_VERSION "unknown"
#endif

namespace quennate {

namespace {

warning_callback warner(bool quiet) {
    if (quiet) return [](const std::string &) {};
    return [](const std::string &message) {
        std::cerr << "quennate: warning: " << message << std::endl;
    };
}

std::string error_text(const std::exception &error) {
    std::string text = error.what();
    const std::string prefix = "filesystem error: ";
    if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    return text;
}

// Names, relative to the input directory, that this run's own output will
// have when OUTDIR (or the dependency file) lies inside the input.
std::vector<std::string> own_output_names(const fs::path &input, const options &chosen,
                                          const std::string &stem) {
    std::vector<std::string> names;
    if (!fs::is_directory(input)) return names;
    auto add_if_inside = [&](const fs::path &file) {
        std::string relative = relative_inside(file, input);
        if (!relative.empty()) names.push_back(relative);
    };
    if (chosen.operands.size() == 2) {
        fs::path outdir = chosen.operands[1];
        unit_file_names unit = unit_files_for(stem);
        add_if_inside(outdir / unit.header);
        add_if_inside(outdir / unit.source);
        // Those of the raw form too, whichever form this run makes: a unit
        // that changed form leaves them there.
        raw_file_names raw = raw_files_for(stem);
        add_if_inside(outdir / raw.data_source);
        add_if_inside(outdir / raw.data_file);
    }
    if (chosen.depfile) add_if_inside(*chosen.depfile);
    return names;
}

// A directory shows as "path/", which no file can be called, with no bits:
// it gets the default ones when recreated.
void print_listing(const inventory &items) {
    for (const entry &item : items.entries) {
        char numbers[64];
        if (item.directory)
            std::snprintf(numbers, sizeof numbers, "/\t0\t-\n");
        else
            std::snprintf(numbers, sizeof numbers, "\t%ju\t0%03o\n", item.size,
                          static_cast<unsigned>(item.permissions & fs::perms::mask));
        std::cout << escaped_for_listing(item.relative_path) << numbers;
    }
    std::cout.flush();
}

// Shown only on a terminal, and only when the job is big enough to wait for.
progress_callback progress_for(const inventory &items) {
    std::uintmax_t total_bytes = 0;
    for (const entry &item : items.entries) total_bytes += item.size;
    std::size_t total_files = items.entries.size();
    if (!::isatty(2) || (total_files <= 1000 && total_bytes <= (64u << 20))) return nullptr;
    return [total_files, total_bytes](std::size_t files, std::uintmax_t bytes) {
        std::fprintf(stderr, "\rquennate: %zu/%zu files, %ju/%ju MiB", files, total_files,
                     bytes >> 20, total_bytes >> 20);
        if (files == total_files) std::fputc('\n', stderr);
        std::fflush(stderr);
    };
}

// Header, source (and a raw unit's data file and data source) and dependency
// file are written in full first, then put in place together: a failure
// anywhere leaves them all as they were.
void write_unit_and_depfile(const inventory &items, const std::string &stem, const fs::path &outdir,
                            const std::optional<std::string> &depfile,
                            const std::string &dependencies, bool raw) {
    unit_file_names unit = unit_files_for(stem);
    pending_file header(outdir / unit.header);
    header.put(header_text(stem, items.single_file));
    header.finish();
    pending_file source(outdir / unit.source);
    std::vector<std::unique_ptr<pending_file>> stored;  // a raw unit's data file and data source
    if (raw)
        stored = write_raw_unit(items, stem, outdir, source, progress_for(items));
    else
        write_source_text(items, stem, source.sink(), progress_for(items));
    source.finish();
    std::vector<pending_file *> outputs = {&header, &source};
    for (const std::unique_ptr<pending_file> &file : stored) outputs.push_back(file.get());
    std::optional<pending_file> dependency_file;
    if (depfile) {
        dependency_file.emplace(*depfile);
        dependency_file->put(dependencies);
        dependency_file->finish();
        outputs.push_back(&*dependency_file);
    }
    publish_all(outputs);
}

// Creates directory and its missing parents; returns those it made, deepest
// first, so that a failed run can take them away again.
std::vector<fs::path> create_directories_noting(const fs::path &directory) {
    std::vector<fs::path> missing;
    for (fs::path at = directory.lexically_normal(); !at.empty() && at != at.parent_path() &&
                                                     !fs::exists(fs::symlink_status(at));
         at = at.parent_path())
        missing.push_back(at);
    fs::create_directories(directory);
    return missing;
}

void remove_if_empty(const std::vector<fs::path> &directories) {
    std::error_code ignored;  // one that is not empty now is someone else's to keep
    for (const fs::path &directory : directories) fs::remove(directory, ignored);
}

void write_outputs(const inventory &items, const std::string &stem, const fs::path &outdir,
                   const std::optional<std::string> &depfile, bool raw) {
    unit_file_names unit = unit_files_for(stem);
    // Made first: a target it cannot name fails the run before anything is written.
    std::string dependencies;
    if (depfile) {
        std::vector<std::string> targets = {(outdir / unit.source).string(), (outdir / unit.header).string()};
        if (raw) {
            targets.push_back((outdir / raw_files_for(stem).data_source).string());
            targets.push_back((outdir / raw_files_for(stem).data_file).string());
        }
        dependencies = depfile_text(targets, items);
    }
    std::vector<fs::path> created = create_directories_noting(outdir);
    try {
        write_unit_and_depfile(items, stem, outdir, depfile, dependencies, raw);
    } catch (...) {
        remove_if_empty(created);
        throw;
    }
}

int generate(const options &chosen) {
    fs::path input = chosen.operands[0];
    if (!fs::exists(input))
        throw fs::filesystem_error("cannot read input", input,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    warning_callback warn = warner(chosen.quiet);
    std::string stem = chosen.stem ? *chosen.stem : stem_for_input(input);
    if (chosen.stamp) {
        write_input_stamp(*chosen.stamp, input, own_output_names(input, chosen, stem));
        return 0;
    }
    inventory items = collect_inventory(input, own_output_names(input, chosen, stem), warn);
    if (items.entries.empty()) warn("nothing to embed in " + input.string());
    if (chosen.list)
        print_listing(items);
    else
        write_outputs(items, stem, chosen.operands[1], chosen.depfile, chosen.raw);
    return 0;
}

}  // namespace

int run(const options &chosen) {
    if (chosen.help) {
        std::cout << usage_text();
        return 0;
    }
    if (chosen.version) {
        std::cout << "quennate " QUENNATE_VERSION "\n";
        return 0;
    }
    try {
        return generate(chosen);
    } catch (const std::exception &error) {
        std::cerr << "quennate: " << error_text(error) << std::endl;
        return 1;
    }
}

}  // namespace quennate
