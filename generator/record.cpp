// The rows of a unit's table: each file's text, read and hashed as it is
// written, and the numbers that follow from it. The columns are those of
// struct stored_table in runtime/stored_table.hpp; unit.cpp.in lays them out
// and generator_test compiles them against the runtime.
#include "generator.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>

// The hash must be the units' own.
#include "../runtime/check_hash.hpp"
#include "../runtime/fnv1a.hpp"

namespace quennate {

void changed_while_reading(const fs::path &path) {
    throw std::runtime_error("file changed while reading: " + text_of(path));
}

void input_file::read_exactly(unsigned char *into, std::size_t wanted) {
    for (std::size_t got = 0; got < wanted;) {
        std::size_t fresh = read_some(into + got, wanted - got);
        if (fresh == 0) changed_while_reading(source_);
        got += fresh;
    }
}

namespace {

// A multiple of 3, so chunks encode without padding in between.
constexpr std::size_t read_chunk = 3 << 18;
// Reads at least this large are hashed on a second thread while this one
// encodes them: the hash is as slow as all the rest, and cannot be split.
constexpr std::size_t parallel_hash_threshold = 1 << 18;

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

// Streams exactly item.size bytes of the file into literal pieces, hashing
// them; a file that ends early or goes on past that size is an error.
embedded_row embed_contents(const entry &item, literal_pieces &literal) {
    input_file file(item.source);
    std::unique_ptr<unsigned char[]> &chunk = buffers().chunk;
    std::unique_ptr<char[]> &encoded = buffers().encoded;
    embedded_row result;
    quennate_runtime::check_hash_state check;
    std::size_t carry = 0;
    while (result.size < item.size) {
        std::size_t wanted = static_cast<std::size_t>(
            std::min<std::uintmax_t>(read_chunk - carry, item.size - result.size));
        std::size_t fresh = file.read_some(chunk.get() + carry, wanted);
        if (fresh == 0) changed_while_reading(item.source);
        const unsigned char *fresh_bytes = chunk.get() + carry;
        std::future<std::uint64_t> hashing = hash_aside(result.hash, fresh_bytes, fresh);
        if (!hashing.valid())
            result.hash = quennate_runtime::fnv1a_64_continue(result.hash, fresh_bytes, fresh);
        quennate_runtime::check_hash_continue(check, fresh_bytes, fresh);
        result.size += fresh;
        std::size_t total = carry + fresh;
        std::size_t whole = result.size == item.size ? total : total - total % 3;
        literal.add(std::string_view(encoded.get(), encode_base64(chunk.get(), whole, encoded.get())));
        // The chunk is moved and refilled below, so the hash must be done first.
        if (hashing.valid()) result.hash = hashing.get();
        carry = total - whole;
        std::memmove(chunk.get(), chunk.get() + whole, carry);
    }
    if (file.goes_on()) changed_while_reading(item.source);
    result.check = quennate_runtime::check_hash_finish(check);
    return result;
}

}  // namespace

content_hashes stream_file(const entry &item, const byte_sink &out) {
    if (item.link) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(item.link_target.data());
        out(bytes, item.link_target.size());
        return {quennate_runtime::fnv1a_64(bytes, item.link_target.size()),
                quennate_runtime::check_hash(bytes, item.link_target.size())};
    }
    input_file file(item.source);
    unsigned char *chunk = buffers().chunk.get();
    std::uint64_t hash = quennate_runtime::fnv1a_64_offset_basis;
    quennate_runtime::check_hash_state check;
    for (std::uintmax_t done = 0; done < item.size;) {
        std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uintmax_t>(read_chunk, item.size - done));
        std::size_t fresh = file.read_some(chunk, wanted);
        if (fresh == 0) changed_while_reading(item.source);
        std::future<std::uint64_t> hashing = hash_aside(hash, chunk, fresh);
        if (!hashing.valid()) hash = quennate_runtime::fnv1a_64_continue(hash, chunk, fresh);
        quennate_runtime::check_hash_continue(check, chunk, fresh);
        out(chunk, fresh);
        // The chunk is refilled next, so the hash must be done first.
        if (hashing.valid()) hash = hashing.get();
        done += fresh;
    }
    if (file.goes_on()) changed_while_reading(item.source);
    return {hash, quennate_runtime::check_hash_finish(check)};
}

embedded_row write_text_row(const entry &item, const text_sink &out) {
    out("    // " + cpp_string_literal(item.relative_path) + "\n    ");
    if (item.directory) {
        out("nullptr,\n");
        return embedded_row{0, 0, 0};
    }
    literal_pieces literal(out);
    literal.start();
    embedded_row embedded;
    if (item.link) {
        literal.add(base64_encoded(item.link_target));
        embedded.size = item.link_target.size();
        embedded.hash = quennate_runtime::fnv1a_64(item.link_target.data(), item.link_target.size());
        embedded.check = quennate_runtime::check_hash(item.link_target.data(), item.link_target.size());
    } else {
        embedded = embed_contents(item, literal);
    }
    literal.finish();
    out(",\n");
    embedded.text_length = (embedded.size + 2) / 3 * 4;
    embedded.runs = literal.runs();
    return embedded;
}

namespace {

std::uintmax_t digits_of(std::uintmax_t value) {
    std::uintmax_t digits = 1;
    for (; value >= 10; value /= 10) ++digits;
    return digits;
}

}  // namespace

std::uintmax_t record_size_bound(const entry &item) {
    // Each row is "    " + its text + ",\n" (a path's row has no comma);
    // the text's row has the path's comment line above it.
    constexpr std::uintmax_t row = 4 + 2;
    std::uintmax_t path = cpp_string_literal(item.relative_path).size();
    // The path as a row of the paths text (its NUL as "\000"), its
    // comment above its text, and where it starts in the paths text.
    // The path's row may be cut in pieces (each break as long as 16 bytes
    // of it) and end its run with a comma.
    std::uintmax_t path_row = path + path / piece_limit * 16 + 1;
    std::uintmax_t rows = (row + path_row + 4) + (7 + path + 1) + (row + digits_of(UINTMAX_MAX));
    // Its mode, type bits and all, and its row of the path index, whose
    // numbers run up to the count of entries.
    std::uintmax_t last = (row + sizeof "0100777" - 1) + (row + digits_of(UINTMAX_MAX));
    if (item.directory)
        return rows + row + sizeof "nullptr" - 1 + (row + digits_of(UINTMAX_MAX)) + 4 * (row + 1) + last;
    std::uintmax_t base64_length = (item.size / 3 + (item.size % 3 != 0)) * 4;
    // Where its text starts among the runs, which number fewer than the bytes.
    std::uintmax_t numbers = (row + digits_of(UINTMAX_MAX)) +
                             (row + digits_of(base64_length)) + (row + digits_of(base64_length / 4 * 3)) +
                             (row + digits_of(item.size)) + (row + sizeof "0x0123456789abcdefull" - 1);
    return rows + row + literal_pieces::size_for(base64_length) + numbers + last;
}

}  // namespace quennate
