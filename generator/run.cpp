#include "generator.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <io.h>  // _isatty
#else
#include <unistd.h>  // isatty
#endif

#ifndef QUENNATE_VERSION
#define QUENNATE_VERSION "unknown"
#endif

namespace quennate {

namespace {

[[noreturn]] void write_error(int error) {
    throw std::runtime_error(std::string("write error: ") + std::strerror(error != 0 ? error : EIO));
}

// Standard output is checked as GNU tools check it: a listing or help that
// did not reach a full disk must not pass for written.
void print(const std::string &text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) write_error(errno);
}

void flush_standard_output() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) write_error(errno);
}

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
    std::error_code error;
    if (!fs::is_directory(input, error)) return names;
    // A file whose path cannot be resolved (a link loop on the way) is not
    // inside the input as far as can be told; writing it fails later, and
    // says so.
    auto add_if_inside = [&](const fs::path &file) {
        std::string relative = relative_inside(file, input);
        if (!relative.empty()) names.push_back(relative);
    };
    if (chosen.operands.size() == 2) {
        fs::path outdir = path_from_text(chosen.operands[1]);
        unit_file_names unit = unit_files_for(stem);
        add_if_inside(outdir / unit.header);
        add_if_inside(outdir / unit.source);
        // Those of the raw form too, whichever form this run makes: a unit
        // that changed form leaves them there.
        raw_file_names raw = raw_files_for(stem);
        add_if_inside(outdir / raw.data_source);
        add_if_inside(outdir / raw.data_file);
        add_if_inside(outdir / shared_runtime_file);
        // There only while a run (this one, or another) puts a unit in place.
        add_if_inside(outdir / lock_file_name);
    }
    if (chosen.depfile) add_if_inside(path_from_text(*chosen.depfile));
    return names;
}

// A directory shows as "path/", which no file can be called, with no bits:
// it gets the default ones when recreated.
// An archive unit's line (built by appending: g++ 12 warns wrongly on
// "..." + a temporary string here): a link's target in place of its bits, a later
// hard-link name's first name, and the time when times are recorded.
std::string archive_listing_line(const inventory &items, const entry &item) {
    std::string line = escaped_for_listing(item.relative_path) + (item.directory ? "/" : "") + "\t" +
                       std::to_string(item.size) + "\t";
    if (item.link)
        line.append("l -> ").append(escaped_for_listing(item.link_target));
    else if (item.directory && !(items.archive & archive_dir_modes))
        line += "-";
    else
        line += number("0%03o", static_cast<unsigned>(item.permissions & fs::perms::mask));
    if (items.archive & archive_times)
        line.append("\t").append(std::to_string(item.mtime_seconds)).append(".").append(
            number("%09ju", item.mtime_nanoseconds));
    if (item.link_of != SIZE_MAX) {
        line += "\thard link to ";
        line += escaped_for_listing(items.entries[item.link_of].relative_path);
    }
    return line + "\n";
}

void print_listing(const inventory &items) {
    for (const entry &item : items.entries) {
        if (items.archive != 0) {
            print(archive_listing_line(items, item));
            continue;
        }
        char numbers[64];
        if (item.directory)
            std::snprintf(numbers, sizeof numbers, "/\t0\t-\n");
        else
            std::snprintf(numbers, sizeof numbers, "\t%ju\t0%03o\n", item.size,
                          static_cast<unsigned>(item.permissions & fs::perms::mask));
        print(escaped_for_listing(item.relative_path) + numbers);
    }
}

bool standard_error_is_a_terminal() {
#ifdef _WIN32
    return ::_isatty(2) != 0;
#else
    return ::isatty(2) != 0;
#endif
}

// Shown only on a terminal, and only when the job is big enough to wait for.
progress_callback progress_for(const inventory &items) {
    std::uintmax_t total_bytes = 0;
    for (const entry &item : items.entries) total_bytes += item.size;
    std::size_t total_files = items.entries.size();
    if (!standard_error_is_a_terminal() || (total_files <= 1000 && total_bytes <= (64u << 20))) return nullptr;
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
                            const std::string &dependencies, const unit_form &form) {
    unit_file_names unit = unit_files_for(stem);
    const std::string unit_namespace = unit_namespace_for(items, stem, form);
    pending_file source(outdir / unit.source);
    std::vector<std::unique_ptr<pending_file>> stored;  // a raw unit's data file and data source
    if (form.raw)
        stored = write_raw_unit(items, stem, form, unit_namespace, outdir, form.data_path, source,
                                progress_for(items));
    else
        write_source_text(items, stem, form, unit_namespace, source.sink(), progress_for(items));
    source.finish();
    pending_file header(outdir / unit.header);
    header.put(header_text(stem, items.single_file, unit_namespace, items.archive));
    header.finish();
    std::vector<pending_file *> outputs = {&header, &source};
    for (const std::unique_ptr<pending_file> &file : stored) outputs.push_back(file.get());
    std::optional<pending_file> dependency_file;
    if (depfile) {
        dependency_file.emplace(path_from_text(*depfile));
        dependency_file->put(dependencies);
        dependency_file->finish();
        outputs.push_back(&*dependency_file);
    }
    // Compared and put in place under OUTDIR's lock, so that a unit is all
    // one run's however many write it at once.
    directory_lock lock(outdir);
    publish_all(outputs);
}

void remove_if_empty(const std::vector<fs::path> &directories) {
    std::error_code ignored;  // one that is not empty now is someone else's to keep
    for (const fs::path &directory : directories) fs::remove(directory, ignored);
}

[[noreturn]] void cannot_create(const std::string &what, const fs::path &path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

std::string relative_inside(const fs::path &file, const fs::path &input) {
    std::error_code error;
    fs::path root = fs::canonical(input, error);
    if (error) return {};
    fs::path relative = fs::weakly_canonical(file, error).lexically_relative(root);
    if (error || relative.empty() || *relative.begin() == "..") return {};
    return generic_text_of(relative);
}

std::vector<fs::path> create_directories_noting(const fs::path &directory, const std::string &what) {
    const std::string cannot = "cannot create " + what;
    std::vector<fs::path> missing;
    fs::path at = directory.lexically_normal();
    if (!at.has_filename()) at = at.parent_path();  // "out/"
    fs::path looping;  // the highest on the way whose links loop, once found
    for (; !at.empty(); at = at.parent_path()) {
        node_status status;
        bool found = status_at(at, status, true);
        if (!found && (errno == ELOOP || errno == ENOTDIR)) {
            // What is in the way lies further up: a file, or the loop's start.
            if (errno == ELOOP) looping = at;
            continue;
        }
        if (!looping.empty()) cannot_create(cannot + " (stat)", looping, ELOOP);
        if (found) {
            if (status.type != fs::file_type::directory) cannot_create(cannot + ", a file stands there", at, ENOTDIR);
            break;
        }
        if (errno != ENOENT) cannot_create(cannot + " (stat)", at, errno);
        if (status_at(at, status, false) && status.type == fs::file_type::symlink)
            cannot_create(cannot + ", a symbolic link to nothing stands there", at, ENOENT);
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    if (!looping.empty()) cannot_create(cannot + " (stat)", looping, ELOOP);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (int error = make_directory(*it); error != 0 && error != EEXIST) {
            remove_if_empty(std::vector<fs::path>(it.base(), missing.end()));
            cannot_create(cannot + " (mkdir)", *it, error);
        }
    return missing;
}

namespace {

void write_outputs(const inventory &items, const std::string &stem, const fs::path &outdir,
                   const std::optional<std::string> &depfile, const warning_callback &warn,
                   const unit_form &form) {
    unit_file_names unit = unit_files_for(stem);
    // Made first: a target it cannot name fails the run before anything is written.
    std::string dependencies;
    if (depfile) {
        std::vector<std::string> targets = {text_of(outdir / unit.source), text_of(outdir / unit.header)};
        if (form.raw) {
            targets.push_back(text_of(outdir / raw_files_for(stem).data_source));
            targets.push_back(text_of(outdir / raw_files_for(stem).data_file));
        }
        dependencies = depfile_text(targets, items, warn);
    }
    std::vector<fs::path> created = create_directories_noting(outdir, "output directory");
    try {
        write_unit_and_depfile(items, stem, outdir, depfile, dependencies, form);
    } catch (...) {
        remove_if_empty(created);
        throw;
    }
}

// The program's one runtime, for units made with --shared-runtime: left
// untouched when it already holds this text, so it compiles once.
void write_runtime_source(const fs::path &outdir) {
    std::vector<fs::path> created = create_directories_noting(outdir, "output directory");
    try {
        pending_file source(outdir / shared_runtime_file);
        source.put(shared_runtime_source());
        source.finish();
        publish_all({&source});
    } catch (...) {
        remove_if_empty(created);
        throw;
    }
}

// What a run killed before left in the directories this one writes: before
// the walk, which would warn of them where OUTDIR lies inside the input.
void remove_stale_temporaries_of(const options &chosen, const warning_callback &warn) {
    fs::path outdir = path_from_text(chosen.operands[1]);
    remove_stale_temporaries(outdir, warn);
    if (!chosen.depfile) return;
    fs::path beside = path_from_text(*chosen.depfile).parent_path();
    if (beside.empty()) beside = ".";
    std::error_code error;
    if (!fs::equivalent(beside, outdir, error)) remove_stale_temporaries(beside, warn);
}

int generate(const options &chosen) {
    if (chosen.write_runtime) {
        write_runtime_source(path_from_text(chosen.operands[0]));
        return 0;
    }
#ifdef _WIN32
    // Links as links, times, directory bits and hard links are read only on
    // POSIX systems, where they mean what an archive unit records.
    if (chosen.archive != 0)
        throw std::runtime_error("--archive and its parts are not supported on Windows");
#endif
    fs::path input = path_from_text(chosen.operands[0]);
    node_status status;
    if (!status_at(input, status, true))
        throw fs::filesystem_error("cannot read input (stat)", input,
                                   std::error_code(errno == ENOTDIR ? ENOENT : errno,
                                                   std::generic_category()));
    warning_callback warn = warner(chosen.quiet);
    std::string stem = chosen.stem ? *chosen.stem : stem_for_input(input);
    if (chosen.stamp) {
        std::optional<unit_place> unit;
        if (chosen.operands.size() == 2) unit = unit_place{path_from_text(chosen.operands[1]), stem};
        write_input_stamp(path_from_text(*chosen.stamp), input, own_output_names(input, chosen, stem),
                          chosen.exclude, unit, (chosen.archive & archive_times) != 0);
        return 0;
    }
    if (!chosen.list) remove_stale_temporaries_of(chosen, warn);
    inventory items =
        collect_inventory(input, own_output_names(input, chosen, stem), warn, chosen.exclude, chosen.archive);
    if (items.entries.empty()) warn("nothing to embed in " + text_of(input));
    if (chosen.list) {
        print_listing(items);
    } else {
        unit_form form;
        form.raw = chosen.raw;
        form.shared_runtime = chosen.shared_runtime;
        form.data_path = chosen.data_path;
        form.archive = items.archive;
        if (items.archive != 0) share_identical_contents(items);
        check_unit_size(items, stem, input, form);
        write_outputs(items, stem, path_from_text(chosen.operands[1]), chosen.depfile, warn, form);
    }
    return 0;
}

}  // namespace

int run(const options &chosen) {
    try {
        if (chosen.help)
            print(usage_text());
        else if (chosen.version)
            print("quennate " QUENNATE_VERSION "\n");
        else
            generate(chosen);
        flush_standard_output();
        return 0;
    } catch (const std::exception &error) {
        std::cerr << "quennate: " << error_text(error) << std::endl;
        return 1;
    }
}

}  // namespace quennate
