// The runtime every recreation unit carries: the generator pastes this text
// into each unit, so it must stay self-contained, compile warning-free from
// C++17 on under g++ and clang++, and keep internal linkage (two units linked
// into one program each keep their own copy).
#ifndef QUENNATE_RUNTIME_INCLUDED
#define QUENNATE_RUNTIME_INCLUDED

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quennate_runtime {
namespace {

namespace fs = std::filesystem;

// One embedded file, as the generator lays it out in a unit's entry table.
// A recorded empty directory has no text: filedata_base64 is null and the
// numbers are 0.
struct _entry_ {
    const char *relative_path;
    const char *filedata_base64;  // null for a recorded directory
    std::size_t base64_length;
    std::size_t buffer_size;
    std::uint64_t hash;
    unsigned permissions;
};

std::uint64_t fnv1a_64_continue(std::uint64_t h, const void *data, std::size_t length) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < length; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

constexpr std::uint64_t fnv1a_64_offset_basis = 0xcbf29ce484222325ull;

// The entry walker hashes and decodes piece by piece, so a unit may leave
// fnv1a_64, base64_decode and _recreate_file_ unused.
[[maybe_unused]] std::uint64_t fnv1a_64(const void *data, std::size_t length) {
    return fnv1a_64_continue(fnv1a_64_offset_basis, data, length);
}

// Index of each character in the base64 alphabet; 64 marks "not in it".
struct base64_table {
    unsigned char index[256];
    constexpr base64_table() : index() {
        const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int c = 0; c < 256; ++c) index[c] = 64;
        for (int i = 0; i < 64; ++i) index[static_cast<unsigned char>(alphabet[i])] =
            static_cast<unsigned char>(i);
    }
};

constexpr base64_table base64_alphabet_index{};

// Each character's value already shifted to its place in a group of four,
// and a high bit for characters outside the alphabet, so that one OR of four
// lookups both assembles a group and tells whether it is clean.
struct base64_group_tables {
    std::uint32_t shifted[4][256];
    constexpr base64_group_tables() : shifted() {
        for (int position = 0; position < 4; ++position)
            for (int c = 0; c < 256; ++c) {
                unsigned value = base64_alphabet_index.index[c];
                shifted[position][c] = value == 64 ? 0x80000000u
                                                   : value << (18 - 6 * position);
            }
    }
};

constexpr base64_group_tables base64_groups{};

// Where a decoding stands between two pieces of one text, so that a text
// can be decoded piece by piece into a buffer that is reused.
struct base64_decode_state {
    std::uint32_t accumulator;
    int bits;
    bool ended;         // an "=" was seen: the rest of the text is ignored
    std::size_t count;  // bytes decoded so far, over all pieces
};

base64_decode_state base64_decode_begin() { return base64_decode_state{0, -8, false, 0}; }

// Decodes the next piece of a text to out and returns how many bytes it gave
// (at most 3 for every 4 characters of the piece, rounded up).
// Characters outside the alphabet are skipped and the first "=" ends the text.
// Whole clean four-character groups that start on a byte boundary take a fast
// path; everything else goes through the exact per-character rule, so the
// result is the same as decoding one character at a time.
std::size_t base64_decode_continue(base64_decode_state &state, const char *text,
                                   std::size_t text_length, unsigned char *out) {
    if (state.ended) return 0;
    const unsigned char *index = base64_alphabet_index.index;
    std::size_t count = 0;
    std::uint32_t accumulator = state.accumulator;
    int bits = state.bits;
    const std::uint32_t(*shifted)[256] = base64_groups.shifted;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
    std::size_t i = 0;
    while (i < text_length) {
        // A tight loop over clean groups, left at the first one that is not.
        if (bits == -8) {
            while (text_length - i >= 4) {
                std::uint32_t group = shifted[0][in[i]] | shifted[1][in[i + 1]] |
                                      shifted[2][in[i + 2]] | shifted[3][in[i + 3]];
                if (group & 0x80000000u) break;
                out[count] = static_cast<unsigned char>(group >> 16);
                out[count + 1] = static_cast<unsigned char>(group >> 8);
                out[count + 2] = static_cast<unsigned char>(group);
                count += 3;
                i += 4;
            }
            if (i == text_length) break;
        }
        char ch = text[i++];
        if (ch == '=') {
            state.ended = true;
            break;
        }
        unsigned value = index[static_cast<unsigned char>(ch)];
        if (value == 64) continue;
        accumulator = accumulator * 64 + value;
        bits += 6;
        if (bits >= 0) {
            out[count++] = static_cast<unsigned char>(accumulator >> bits);
            bits -= 8;
        }
    }
    state.accumulator = accumulator;
    state.bits = bits;
    state.count += count;
    return count;
}

// The whole text at once; out must hold text_length * 3 / 4 bytes.
[[maybe_unused]] void base64_decode(const char *text, std::size_t text_length, unsigned char *out,
                                    std::size_t *out_length) {
    base64_decode_state state = base64_decode_begin();
    base64_decode_continue(state, text, text_length, out);
    *out_length = state.count;
}

std::string _quoted_(const std::string &name) {
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

void _report_(const fs::path &target, const char *outcome) {
    std::cout << "[quennate] " << _quoted_(target.filename().string()) << ": " << outcome
              << "\n";
}

[[noreturn]] void _fail_(const char *what, const fs::path &target, int error) {
    throw fs::filesystem_error(what, target, std::error_code(error, std::generic_category()));
}

// Hash of the file's content; a file that cannot be opened or read counts as
// empty, so it differs from any non-empty expected content and is rewritten.
std::uint64_t _hash_of_file_(const fs::path &target) {
    std::FILE *file = std::fopen(target.c_str(), "rb");
    if (!file) return fnv1a_64_offset_basis;
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[1 << 18]);
    std::uint64_t h = fnv1a_64_offset_basis;
    std::size_t got;
    while ((got = std::fread(chunk.get(), 1, 1 << 18, file)) > 0) h = fnv1a_64_continue(h, chunk.get(), got);
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return failed ? fnv1a_64_offset_basis : h;
}

// What the decision saw of the target: its status through symbolic links,
// and whether the target may itself be a link, which the write must follow.
struct _seen_ {
    fs::file_status status;
    bool may_be_link;
};

// One lstat settles the usual case, a target that is not a link. A link, or
// a failed look, goes on to fs::status, which follows the link, and raises
// any error just as a plain fs::status of the target would.
_seen_ _look_at_(const fs::path &target) {
    std::error_code error;
    fs::file_status status = fs::symlink_status(target, error);
    fs::file_type type = status.type();
    if (type != fs::file_type::symlink && type != fs::file_type::none &&
        type != fs::file_type::unknown)
        return _seen_{status, false};
    return _seen_{fs::status(target), true};
}

// Content must be written when the target is missing or its hash differs; a
// size that differs from the expected one settles it without reading. What
// it looked at goes to seen, so later steps need not ask again.
bool _content_must_be_written_(const fs::path &target, std::uint64_t expected_hash,
                               std::uintmax_t expected_size, _seen_ &seen) {
    seen = _look_at_(target);
    fs::file_type type = seen.status.type();
    if (type == fs::file_type::not_found) return true;
    if (type != fs::file_type::regular)
        _fail_("cannot recreate: not a regular file", target,
               type == fs::file_type::directory ? EISDIR : EEXIST);
    if (fs::file_size(target) != expected_size) return true;
    return _hash_of_file_(target) != expected_hash;
}

fs::path _final_link_target_(fs::path path) {
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path)); ++hops) {
        fs::path link = fs::read_symlink(path);
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return path;
}

bool _write_all_(int fd, const unsigned char *data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The decoded size of clean, padded text such as the generator makes; for
// any other text it is only a guess that is checked after decoding.
std::size_t _predicted_decoded_size_(const _entry_ &entry) {
    std::size_t size = entry.buffer_size;
    const char *end = entry.filedata_base64 + entry.base64_length;
    for (int pad = 0; pad < 2 && size > 0 && end > entry.filedata_base64 && *--end == '='; ++pad)
        --size;
    return size;
}

// Writes the content to a temporary file beside the real target (through any
// symbolic links), gives it its permission bits and renames it into place, so
// a reader or a crash sees the old file or the new one, never a mix. The
// content is data, or else the entry's text, decoded a piece at a time into
// one small buffer: no buffer of the whole file to fault in and fill. Text
// that is not clean may decode to another size than its padding promised;
// then the decision is taken again on the true size before the rename, and
// false returned, with nothing written, when it says no.
bool _replace_content_(const fs::path &target, _seen_ &seen, fs::perms permissions,
                       const unsigned char *data, std::size_t size, const _entry_ *entry) {
    const std::size_t piece = std::size_t(1) << 20;  // characters; a multiple of 4
    std::unique_ptr<unsigned char[]> buffer;
    if (entry) {
        std::size_t length = entry->base64_length < piece ? entry->base64_length : piece;
        buffer.reset(new unsigned char[3 * ((length + 3) / 4)]);
    }
    fs::path parent = target.parent_path();
    if (parent.empty()) fs::create_directories(parent);  // throws: no directory to write in
    fs::path real = seen.may_be_link ? _final_link_target_(target) : target;
    fs::path directory = real.parent_path();
    std::string pattern = (directory.empty() ? fs::path(".") : directory) / ".quennate-XXXXXX";
    std::string temporary = pattern;
    int fd = ::mkstemp(&temporary[0]);
    if (fd < 0) {
        // Usually a missing directory: making the directories only now saves a
        // look at them for every file, and reports the same errors as before.
        fs::create_directories(parent);
        temporary = pattern;
        fd = ::mkstemp(&temporary[0]);
    }
    if (fd < 0) _fail_("cannot create a temporary file to write", target, errno);
    const char *failure = nullptr;
    if (!entry) {
        if (!_write_all_(fd, data, size)) failure = "cannot write";
    } else {
        base64_decode_state state = base64_decode_begin();
        for (std::size_t done = 0; done < entry->base64_length && !state.ended; done += piece) {
            std::size_t part = entry->base64_length - done < piece ? entry->base64_length - done
                                                                   : piece;
            std::size_t got =
                base64_decode_continue(state, entry->filedata_base64 + done, part, buffer.get());
            if (!_write_all_(fd, buffer.get(), got)) {
                failure = "cannot write";
                break;
            }
        }
        size = state.count;
    }
    if (!failure && ::fchmod(fd, static_cast<mode_t>(permissions)) != 0)
        failure = "cannot set permissions";
    int error = errno == 0 ? EIO : errno;
    if (::close(fd) != 0 && !failure) {
        failure = "cannot write";
        error = errno;
    }
    if (!failure && entry && size != _predicted_decoded_size_(*entry)) {
        bool must_write = true;
        try {
            must_write = _content_must_be_written_(target, entry->hash, size, seen);
        } catch (...) {
            ::unlink(temporary.c_str());
            throw;
        }
        if (!must_write) {
            ::unlink(temporary.c_str());
            return false;
        }
    }
    if (!failure && ::rename(temporary.c_str(), real.c_str()) != 0) {
        failure = "cannot replace";
        error = errno;
    }
    if (failure) {
        ::unlink(temporary.c_str());
        _fail_(failure, target, error);
    }
    return true;
}

// When the content is right: repair only the permission bits; true when they
// were changed.
bool _repair_permissions_(const fs::path &target, const _seen_ &seen, fs::perms permissions) {
    if (seen.status.permissions() == permissions) return false;
    fs::permissions(target, permissions, fs::perm_options::replace);
    _report_(target, "updated (permissions changed)");
    return true;
}

void _report_written_(const fs::path &target, const _seen_ &seen) {
    _report_(target, seen.status.type() != fs::file_type::not_found ? "updated (hash changed)"
                                                                     : "created");
}

// Writes the file only when missing or different in content, else repairs
// only its permission bits; true when anything was changed.
[[maybe_unused]] bool _recreate_file_(const fs::path &target, std::uint64_t expected_hash,
                                      fs::perms permissions, const unsigned char *data,
                                      std::size_t size) {
    _seen_ seen;
    if (!_content_must_be_written_(target, expected_hash, size, seen))
        return _repair_permissions_(target, seen, permissions);
    _replace_content_(target, seen, permissions, data, size, nullptr);
    _report_written_(target, seen);
    return true;
}

// Like _recreate_file_, but decodes the entry only when its content must be
// written: an unchanged file costs one hash of what is on disk.
bool _recreate_entry_(const fs::path &target, const _entry_ &entry) {
    fs::perms permissions = static_cast<fs::perms>(entry.permissions);
    _seen_ seen;
    if (!_content_must_be_written_(target, entry.hash, _predicted_decoded_size_(entry), seen) ||
        !_replace_content_(target, seen, permissions, nullptr, 0, &entry))
        return _repair_permissions_(target, seen, permissions);
    _report_written_(target, seen);
    return true;
}

// Recreates each entry below dir in table order; true when any entry was
// created or updated. Every entry is processed whatever the earlier results.
// An error ends the walk; the lines of the entries already done are flushed
// first, since an error nobody catches aborts without flushing standard output.
bool _recreate_entries_(const std::string &dir, const _entry_ *entries, std::size_t count) {
    // Read through a volatile, so that the optimizer cannot see the table's
    // contents: folding loads from the embedded texts cost g++ -O2 seconds
    // per 16 MiB of text.
    const _entry_ *volatile opaque = entries;
    const _entry_ *table = opaque;
    bool result = false;
    try {
        for (std::size_t i = 0; i < count; ++i) {
            if (!table[i].filedata_base64) continue;
            bool changed = _recreate_entry_(fs::path(dir) / table[i].relative_path, table[i]);
            result = result || changed;
        }
    } catch (...) {
        std::cout.flush();
        throw;
    }
    return result;
}

// Hides the table from the optimizer (see _recreate_entries_).
const _entry_ *_opaque_(const _entry_ *entries) {
    const _entry_ *volatile opaque = entries;
    return opaque;
}

// Whether everything below dir is as recreation would leave it, changing
// nothing: prints, for each difference, the line recreation would print with
// "would be " before the outcome. Raises what recreation would raise.
[[maybe_unused]] bool _verify_entries_(const std::string &dir, const _entry_ *entries,
                                       std::size_t count) {
    const _entry_ *table = _opaque_(entries);
    bool intact = true;
    try {
        for (std::size_t i = 0; i < count; ++i) {
            if (!table[i].filedata_base64) continue;
            fs::path target = fs::path(dir) / table[i].relative_path;
            _seen_ seen;
            const char *outcome = nullptr;
            if (_content_must_be_written_(target, table[i].hash, _predicted_decoded_size_(table[i]),
                                          seen))
                outcome = seen.status.type() == fs::file_type::not_found
                              ? "would be created"
                              : "would be updated (hash changed)";
            else if (seen.status.permissions() != static_cast<fs::perms>(table[i].permissions))
                outcome = "would be updated (permissions changed)";
            if (outcome) {
                _report_(target, outcome);
                intact = false;
            }
        }
    } catch (...) {
        std::cout.flush();
        throw;
    }
    return intact;
}

// The embedded files (not the recorded directories) in entry order, as the
// unit's own record type File {path, size, permissions}.
template <class File>
[[maybe_unused]] std::vector<File> _list_files_(const _entry_ *entries, std::size_t count) {
    const _entry_ *table = _opaque_(entries);
    std::vector<File> files;
    for (std::size_t i = 0; i < count; ++i)
        if (table[i].filedata_base64)
            files.push_back(File{table[i].relative_path, _predicted_decoded_size_(table[i]),
                                 table[i].permissions});
    return files;
}

// The exact bytes of the embedded file at path; false, content untouched,
// when no embedded file has that path.
[[maybe_unused]] bool _read_file_(const _entry_ *entries, std::size_t count,
                                  const std::string &path, std::string &content) {
    const _entry_ *table = _opaque_(entries);
    for (std::size_t i = 0; i < count; ++i) {
        if (!table[i].filedata_base64 || path != table[i].relative_path) continue;
        std::string bytes(table[i].buffer_size, '\0');
        std::size_t length = 0;
        base64_decode(table[i].filedata_base64, table[i].base64_length,
                      reinterpret_cast<unsigned char *>(&bytes[0]), &length);
        bytes.resize(length);
        content.swap(bytes);
        return true;
    }
    return false;
}

}  // namespace
}  // namespace quennate_runtime

#endif
