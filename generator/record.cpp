// The records of a unit's entry table. Their layout is struct _entry_ in
// runtime/runtime.hpp, field for field:
//   {relative_path, filedata_base64, base64_length, buffer_size, hash, permissions}
// and it is written nowhere else; generator_test compiles these records
// against that struct.
#include "generator.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The hash must be the units' own, and their failures and descriptor serve
// here too; their runtime is built for pasting, so most of it goes unused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "../runtime/runtime.hpp"
#pragma GCC diagnostic pop

namespace quennate {

namespace {

// A multiple of 3, so chunks encode without padding in between.
constexpr std::size_t read_chunk = 3 << 18;
// Reads at least this large are hashed on a second thread while this one
// encodes them: the hash is as slow as all the rest, and cannot be split.
constexpr std::size_t parallel_hash_threshold = 1 << 18;

using quennate_runtime::_descriptor_;
using quennate_runtime::_fail_;

// What is read past the walked size to see that the file ends there: some
// files (/proc's pagemap) refuse reads that are not a multiple of 8.
constexpr std::size_t probe_size = 4096;

[[noreturn]] void changed_while_reading(const fs::path &path) {
    throw std::runtime_error("file changed while reading: " + path.string());
}

// Opens a file the walk saw as regular, never blocking on what stands there now.
_descriptor_ open_regular(const fs::path &source) {
    _descriptor_ file(open_long(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) _fail_("cannot read", source, errno);
    struct stat info;
    if (::fstat(file.fd, &info) != 0) _fail_("cannot read", source, errno);
    if (!S_ISREG(info.st_mode)) _fail_("no longer a regular file", source, EINVAL);
    return file;
}

std::size_t read_some(int fd, unsigned char *into, std::size_t wanted, const fs::path &source) {
    for (;;) {
        ssize_t got = ::read(fd, into, wanted);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) _fail_("cannot read", source, errno);
    }
}

// Whether anything follows the walked size. A read that fails only here,
// after that size was read in full, means the file is not what the walk
// saw either.
bool goes_on(int fd) {
    unsigned char beyond[probe_size];
    for (;;) {
        ssize_t got = ::read(fd, beyond, sizeof beyond);
        if (got >= 0 || errno != EINTR) return got != 0;
    }
}

// FNV-1a of bytes continued from previous, on a second thread; no future
// when the piece is small or no thread is to be had (hash here then).
std::future<std::uint64_t> hash_aside(std::uint64_t previous, const unsigned char *bytes,
                                      std::size_t count) {
    if (count < parallel_hash_threshold) return {};
    try {
        return std::async(std::launch::async, [previous, bytes, count] {
            return quennate_runtime::fnv1a_64_continue(previous, bytes, count);
        });
    } catch (const std::system_error &) {
        return {};
    }
}

// Allocated once: a fresh megabyte for each of many small files would cost
// a map and an unmap each.
struct read_buffers {
    std::unique_ptr<unsigned char[]> chunk{new unsigned char[read_chunk]};
    std::unique_ptr<char[]> encoded{new char[read_chunk / 3 * 4 + 4]};
};

read_buffers &buffers() {
    static read_buffers shared;
    return shared;
}

struct embedded_text {
    std::uintmax_t size = 0;
    std::uint64_t hash = quennate_runtime::fnv1a_64_offset_basis;
};

// Streams exactly item.size bytes of the file into literal pieces, hashing
// them; a file that ends early or goes on past that size is an error.
embedded_text embed_contents(const entry &item, literal_pieces &literal) {
    _descriptor_ file = open_regular(item.source);
    std::unique_ptr<unsigned char[]> &chunk = buffers().chunk;
    std::unique_ptr<char[]> &encoded = buffers().encoded;
    embedded_text result;
    std::size_t carry = 0;
    while (result.size < item.size) {
        std::size_t wanted = static_cast<std::size_t>(
            std::min<std::uintmax_t>(read_chunk - carry, item.size - result.size));
        std::size_t fresh = read_some(file.fd, chunk.get() + carry, wanted, item.source);
        if (fresh == 0) changed_while_reading(item.source);
        const unsigned char *fresh_bytes = chunk.get() + carry;
        std::future<std::uint64_t> hashing = hash_aside(result.hash, fresh_bytes, fresh);
        if (!hashing.valid())
            result.hash = quennate_runtime::fnv1a_64_continue(result.hash, fresh_bytes, fresh);
        result.size += fresh;
        std::size_t total = carry + fresh;
        std::size_t whole = result.size == item.size ? total : total - total % 3;
        literal.add(std::string_view(encoded.get(), encode_base64(chunk.get(), whole, encoded.get())));
        // The chunk is moved and refilled below, so the hash must be done first.
        if (hashing.valid()) result.hash = hashing.get();
        carry = total - whole;
        std::memmove(chunk.get(), chunk.get() + whole, carry);
    }
    if (goes_on(file.fd)) changed_while_reading(item.source);
    return result;
}

std::string octal_permissions(fs::perms permissions) {
    char text[16];
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(permissions & fs::perms::mask));
    return text;
}

}  // namespace

namespace {

constexpr std::string_view record_start = "        {";
constexpr std::string_view directory_rest = ", nullptr, 0, 0, 0, 0},\n";
constexpr std::string_view before_text = ",\n         ";
// After the text: length, buffer size, hash and bits, each at its widest.
constexpr std::size_t numbers_bound =
    sizeof ",\n         18446744073709551615, 18446744073709551615, 0x0123456789abcdefull, 07777},\n";

}  // namespace

std::uintmax_t write_record(const entry &item, const text_sink &out) {
    if (item.directory) {
        // No text, and numbers 0: the runtime knows a directory by the null text.
        out(std::string(record_start) + cpp_string_literal(item.relative_path) +
            std::string(directory_rest));
        return 0;
    }
    out(std::string(record_start) + cpp_string_literal(item.relative_path) + std::string(before_text));
    literal_pieces literal(out);
    literal.start();
    embedded_text embedded = embed_contents(item, literal);
    literal.finish();
    std::uintmax_t length = (embedded.size + 2) / 3 * 4;
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, ",\n         %ju, %ju, 0x%016" PRIx64 "ull, ", length,
                  length * 3 / 4, embedded.hash);
    out(numbers + octal_permissions(item.permissions) + "},\n");
    return embedded.size;
}

std::uintmax_t record_size_bound(const entry &item) {
    std::uintmax_t name = record_start.size() + cpp_string_literal(item.relative_path).size();
    if (item.directory) return name + directory_rest.size();
    std::uintmax_t base64_length = (item.size / 3 + (item.size % 3 != 0)) * 4;
    return name + before_text.size() + literal_pieces::size_for(base64_length) + numbers_bound;
}

}  // namespace quennate
