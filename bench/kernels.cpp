// In-process speed of the runtime's kernels: the hash that bounds a no-change
// re-run, and the base64 decoder's fast path against the plain per-character
// rule it must agree with.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// The runtime is written for pasting into units, so most of it goes unused here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "runtime.hpp"
#pragma GCC diagnostic pop

namespace {

constexpr std::size_t decoded_size = 16 << 20;

const std::vector<unsigned char> &random_bytes() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(decoded_size);
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i < b.size(); i += 8) {
            std::uint64_t v = random();
            std::memcpy(&b[i], &v, 8);
        }
        return b;
    }();
    return bytes;
}

const std::string &base64_text() {
    static const std::string text = [] {
        static const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const std::vector<unsigned char> &in = random_bytes();
        std::string t;
        t.reserve(in.size() / 3 * 4 + 4);
        std::size_t i = 0;
        for (; i + 3 <= in.size(); i += 3) {
            std::uint32_t g = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
            t += alphabet[g >> 18];
            t += alphabet[(g >> 12) & 63];
            t += alphabet[(g >> 6) & 63];
            t += alphabet[g & 63];
        }
        if (i < in.size()) {
            std::uint32_t g = std::uint32_t(in[i]) << 16;
            if (i + 1 < in.size()) g |= std::uint32_t(in[i + 1]) << 8;
            t += alphabet[g >> 18];
            t += alphabet[(g >> 12) & 63];
            t += i + 1 < in.size() ? alphabet[(g >> 6) & 63] : '=';
            t += '=';
        }
        return t;
    }();
    return text;
}

// The decoding rule one character at a time, with no fast path.
void per_character_decode(const char *text, std::size_t length, unsigned char *out,
                          std::size_t *out_length) {
    const unsigned char *index = quennate_runtime::base64_alphabet_index.index;
    std::size_t count = 0;
    std::uint32_t accumulator = 0;
    int bits = -8;
    for (std::size_t i = 0; i < length; ++i) {
        char ch = text[i];
        if (ch == '=') break;
        unsigned value = index[static_cast<unsigned char>(ch)];
        if (value == 64) continue;
        accumulator = accumulator * 64 + value;
        bits += 6;
        if (bits >= 0) {
            out[count++] = static_cast<unsigned char>(accumulator >> bits);
            bits -= 8;
        }
    }
    *out_length = count;
}

void BM_fnv1a_64(benchmark::State &state) {
    const std::vector<unsigned char> &in = random_bytes();
    for (auto _ : state) benchmark::DoNotOptimize(quennate_runtime::fnv1a_64(in.data(), in.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

template <void (*decode)(const char *, std::size_t, unsigned char *, std::size_t *)>
void BM_decode(benchmark::State &state) {
    const std::string &text = base64_text();
    std::vector<unsigned char> out(text.size() / 4 * 3);
    std::size_t produced = 0;
    for (auto _ : state) {
        decode(text.data(), text.size(), out.data(), &produced);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (produced != decoded_size) state.SkipWithError("wrong decoded size");
    // Rate of decoded output, the figure the recreation cares about.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * produced));
}

BENCHMARK(BM_fnv1a_64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode<quennate_runtime::base64_decode>)->Name("BM_base64_decode_fast")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode<per_character_decode>)->Name("BM_base64_decode_per_character")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
