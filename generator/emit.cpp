#include "generator.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime_text.hpp"

// The hash must be the units' own; their runtime is built for pasting, so
// most of it goes unused here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "../runtime/runtime.hpp"
#pragma GCC diagnostic pop

namespace quennate {

namespace {

// Some compilers refuse string-literal pieces longer than this.
constexpr std::size_t piece_limit = 16380;
// A multiple of 3, so chunks encode without padding in between.
constexpr std::size_t read_chunk = 3 << 18;
constexpr std::size_t flush_threshold = 1 << 20;
// Reads at least this large are hashed on a second thread while this one
// encodes them: the hash is as slow as all the rest, and cannot be split.
constexpr std::size_t parallel_hash_threshold = 1 << 18;

[[noreturn]] void fail(const char *what, const fs::path &path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// A file being written under a temporary name beside its final one; removed
// unless committed, so a failure leaves nothing half-written behind.
struct temporary_file {
    fs::path final_path;
    std::string path;
    int fd = -1;
    std::string pending;

    explicit temporary_file(const fs::path &target) : final_path(target) {
        std::string name = ".";
        name += target.filename().string();
        name += ".XXXXXX";
        path = (target.parent_path() / name).string();
        fd = ::mkstemp(&path[0]);
        if (fd < 0) {
            path.clear();
            fail("cannot create a temporary file for", target, errno);
        }
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
        pending.reserve(flush_threshold + piece_limit + 64);
    }
    temporary_file(const temporary_file &) = delete;
    temporary_file &operator=(const temporary_file &) = delete;
    ~temporary_file() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }

    void put(std::string_view text) {
        pending.append(text);
        if (pending.size() >= flush_threshold) flush();
    }
    void put(char c) { pending.push_back(c); }

    void flush() {
        errno = 0;
        if (!quennate_runtime::_write_all_(
                fd, reinterpret_cast<const unsigned char *>(pending.data()), pending.size()))
            fail("cannot write", final_path, errno != 0 ? errno : EIO);
        pending.clear();
    }

    void close() {
        flush();
        int result = ::close(fd);
        fd = -1;
        if (result != 0) fail("cannot write", final_path, errno);
    }
};

bool same_content(const std::string &a, const fs::path &b) {
    std::error_code error;
    if (!fs::is_regular_file(b, error) || fs::file_size(a) != fs::file_size(b, error) || error)
        return false;
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> fa(std::fopen(a.c_str(), "rb"), std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> fb(std::fopen(b.c_str(), "rb"), std::fclose);
    if (!fa || !fb) return false;
    std::unique_ptr<char[]> ba(new char[1 << 16]), bb(new char[1 << 16]);
    for (;;) {
        std::size_t na = std::fread(ba.get(), 1, 1 << 16, fa.get());
        std::size_t nb = std::fread(bb.get(), 1, 1 << 16, fb.get());
        if (na != nb || std::memcmp(ba.get(), bb.get(), na) != 0) return false;
        if (na == 0) return !std::ferror(fa.get()) && !std::ferror(fb.get());
    }
}

// Moves the finished file into place, or drops it when the file already
// there is identical, so its modification time stays and nothing rebuilds.
void commit(temporary_file &file) {
    file.close();
    if (same_content(file.path, file.final_path)) return;  // destructor removes it
    if (::rename(file.path.c_str(), file.final_path.c_str()) != 0)
        fail("cannot replace", file.final_path, errno);
    file.path.clear();
}

// Base64 text split into adjacent string-literal pieces.
struct literal_writer {
    temporary_file &out;
    std::size_t in_piece = 0;

    void start() { out.put('"'); }
    void add(const char *chars, std::size_t count) {
        while (count > 0) {
            if (in_piece == piece_limit) {
                out.put("\"\n         \"");
                in_piece = 0;
            }
            std::size_t take = std::min(count, piece_limit - in_piece);
            out.put(std::string_view(chars, take));
            chars += take;
            count -= take;
            in_piece += take;
        }
    }
    void finish() { out.put('"'); }
};

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::size_t encode_base64(const unsigned char *in, std::size_t count, char *out) {
    char *start = out;
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        std::uint32_t group = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        *out++ = alphabet[group >> 18];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = alphabet[(group >> 6) & 63];
        *out++ = alphabet[group & 63];
    }
    if (i < count) {
        std::uint32_t group = std::uint32_t(in[i]) << 16;
        if (i + 1 < count) group |= std::uint32_t(in[i + 1]) << 8;
        *out++ = alphabet[group >> 18];
        *out++ = alphabet[(group >> 12) & 63];
        *out++ = i + 1 < count ? alphabet[(group >> 6) & 63] : '=';
        *out++ = '=';
    }
    return static_cast<std::size_t>(out - start);
}

struct embedded_file {
    std::uintmax_t size = 0;
    std::uint64_t hash = quennate_runtime::fnv1a_64_offset_basis;
};

// Streams one file into the unit as base64 pieces, hashing as it goes.
embedded_file embed_file(const entry &item, literal_writer &literal, unsigned char *chunk,
                         char *encoded) {
    int fd = ::open(item.source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail("cannot read", item.source, errno);
    std::unique_ptr<int, void (*)(int *)> closer(&fd, [](int *f) { ::close(*f); });
    struct stat info;
    if (::fstat(fd, &info) != 0) fail("cannot read", item.source, errno);
    if (!S_ISREG(info.st_mode)) fail("no longer a regular file", item.source, EINVAL);
    embedded_file result;
    std::size_t carry = 0;
    for (;;) {
        ssize_t got = ::read(fd, chunk + carry, read_chunk - carry);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("cannot read", item.source, errno);
        std::size_t fresh = static_cast<std::size_t>(got);
        const unsigned char *fresh_bytes = chunk + carry;
        std::uint64_t previous = result.hash;
        auto hash = [fresh_bytes, fresh, previous] {
            return quennate_runtime::fnv1a_64_continue(previous, fresh_bytes, fresh);
        };
        std::future<std::uint64_t> hashing;
        if (fresh >= parallel_hash_threshold) {
            try {
                hashing = std::async(std::launch::async, hash);
            } catch (const std::system_error &) {
                // No thread to be had: hash here instead.
            }
        }
        if (!hashing.valid()) result.hash = hash();
        result.size += fresh;
        std::size_t total = carry + fresh;
        std::size_t whole = got == 0 ? total : total - total % 3;
        literal.add(encoded, encode_base64(chunk, whole, encoded));
        // The chunk is moved and refilled below, so the hash must be done first.
        if (hashing.valid()) result.hash = hashing.get();
        carry = total - whole;
        std::memmove(chunk, chunk + whole, carry);
        if (got == 0) break;
    }
    return result;
}

std::string entry_function_name(bool single_file) {
    return single_file ? "recreate_file" : "recreate_tree";
}

void write_source(temporary_file &out, const inventory &items, const std::string &stem,
                  const progress_callback &progress) {
    out.put("// Generated by quennate; do not edit.\n#include \"_" + stem + ".hpp\"\n\n");
    out.put(runtime_text);
    out.put("\nnamespace recreate_" + stem + " {\n\n");
    // The embedded texts are meant to be long.
    out.put("#pragma GCC diagnostic push\n#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n");
    out.put("bool " + entry_function_name(items.single_file) + "(std::string dir) {\n");
    if (items.entries.empty()) {
        out.put("    return quennate_runtime::_recreate_entries_(dir, nullptr, 0);\n}\n");
    } else {
        out.put("    static const quennate_runtime::_entry_ entries[] = {\n");
        std::unique_ptr<unsigned char[]> chunk(new unsigned char[read_chunk]);
        std::unique_ptr<char[]> encoded(new char[read_chunk / 3 * 4 + 4]);
        std::uintmax_t bytes_done = 0;
        std::size_t files_done = 0;
        for (const entry &item : items.entries) {
            out.put("        {" + cpp_string_literal(item.relative_path) + ",\n         ");
            literal_writer literal{out};
            literal.start();
            embedded_file embedded = embed_file(item, literal, chunk.get(), encoded.get());
            literal.finish();
            std::uintmax_t length = (embedded.size + 2) / 3 * 4;
            char tail[128];
            std::snprintf(tail, sizeof tail, ",\n         %ju, %ju, 0x%016" PRIx64 "ull, 0%o},\n",
                          length, length * 3 / 4, embedded.hash,
                          static_cast<unsigned>(item.permissions & fs::perms::mask));
            out.put(tail);
            bytes_done += embedded.size;
            ++files_done;
            if (progress) progress(files_done, bytes_done);
        }
        out.put("    };\n");
        out.put("    return quennate_runtime::_recreate_entries_(dir, entries, "
                "sizeof entries / sizeof entries[0]);\n}\n");
    }
    out.put("\n#pragma GCC diagnostic pop\n\n}  // namespace recreate_" + stem + "\n");
}

}  // namespace

std::string base64_encoded(std::string_view bytes) {
    std::string text(bytes.size() / 3 * 4 + 4, '\0');
    text.resize(encode_base64(reinterpret_cast<const unsigned char *>(bytes.data()),
                              bytes.size(), text.data()));
    return text;
}

std::string cpp_string_literal(std::string_view bytes) {
    std::string literal = "\"";
    for (char c : bytes) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += c;
        } else if (c == '?') {
            literal += "\\?";  // no trigraphs, whatever the language version
        } else if (u >= 0x20 && u < 0x7f) {
            literal += c;
        } else {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", u);  // fixed width: never runs on
            literal += octal;
        }
    }
    return literal + "\"";
}

std::string header_text(const std::string &stem, bool single_file) {
    std::string guard = "QUENNATE_UNIT_" + stem + "_HPP";
    std::string what = single_file ? "the embedded file into dir" : "the embedded tree below dir";
    return "// Generated by quennate; do not edit.\n#ifndef " + guard + "\n#define " + guard +
           "\n\n#include <string>\n\nnamespace recreate_" + stem + " {\n\n" +
           "// Recreates " + what + ", writing only what is missing or differs\n" +
           "// and otherwise repairing permission bits; true when anything changed.\n" +
           "bool " + entry_function_name(single_file) + "(std::string dir);\n\n" +
           "}  // namespace recreate_" + stem + "\n\n#endif\n";
}

void write_unit(const inventory &items, const std::string &stem, const fs::path &outdir,
                const progress_callback &progress) {
    fs::create_directories(outdir);
    temporary_file header(outdir / ("_" + stem + ".hpp"));
    header.put(header_text(stem, items.single_file));
    temporary_file source(outdir / ("_" + stem + ".cpp"));
    write_source(source, items, stem, progress);
    commit(header);
    commit(source);
}

void write_text_file(const fs::path &file, const std::string &text) {
    temporary_file out(file);
    out.put(text);
    commit(out);
}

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

// Files whose names cannot be written are left out: their directory is
// still listed, so adding or removing them is seen, though not an edit.
std::string depfile_text(const std::vector<std::string> &targets, const inventory &items) {
    std::string text;
    for (const std::string &target : targets) {
        std::optional<std::string> name = make_escaped(target);
        if (!name)
            throw std::runtime_error("cannot name \"" + target + "\" in a dependency file");
        if (!text.empty()) text += ' ';
        text += *name;
    }
    text += ":";
    auto add = [&text](const std::string &path) {
        if (std::optional<std::string> name = make_escaped(path)) text += " \\\n  " + *name;
    };
    for (const entry &item : items.entries) add(item.source.string());
    for (const fs::path &directory : items.directories) add(directory.string());
    return text + "\n";
}

}  // namespace quennate
