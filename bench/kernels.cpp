// In-process speed of the runtime's kernels: the hash that bounds a no-change
// re-run, and the base64 decoder's vector path and scalar fast path against
// the plain per-character rule they must agree with.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "generator.hpp"
#include "test_support.hpp"

#include "base64_decode.hpp"
#include "fnv1a.hpp"

namespace {

constexpr std::size_t decoded_size = 16 << 20;

const std::string &random_input() {
    static const std::string bytes = test_support::random_bytes(decoded_size, 42);
    return bytes;
}

// Encoded by the generator, as a unit embeds it.
const std::string &base64_text() {
    static const std::string text = quennate::base64_encoded(random_input());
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

// The whole text through one kernel of the decoder.
template <quennate_runtime::base64_groups_kernel kernel>
void decode_with(const char *text, std::size_t length, unsigned char *out, std::size_t *out_length) {
    quennate_runtime::base64_decode_state state = quennate_runtime::base64_decode_begin();
    quennate_runtime::base64_decode_continue(state, text, length, out, kernel);
    *out_length = state.count;
}

void BM_fnv1a_64(benchmark::State &state) {
    const std::string &in = random_input();
    for (auto _ : state) benchmark::DoNotOptimize(quennate_runtime::fnv1a_64(in.data(), in.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

template <void (*decode)(const char *, std::size_t, unsigned char *, std::size_t *)>
void BM_decode(benchmark::State &state) {
    if (decode == quennate_runtime::base64_decode &&
        quennate_runtime::base64_chosen_kernel() == quennate_runtime::base64_decode_clean_groups) {
        state.SkipWithError("no vector path on this machine");
        return;
    }
    const std::string &text = base64_text();
    std::vector<unsigned char> out(text.size() / 4 * 3);
    std::size_t produced = 0;
    for (auto _ : state) {
        decode(text.data(), text.size(), out.data(), &produced);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const std::string &in = random_input();
    if (produced != in.size() || std::memcmp(out.data(), in.data(), produced) != 0)
        state.SkipWithError("decoded bytes differ from the input");
    // Rate of decoded output, the figure the recreation cares about.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * produced));
}

BENCHMARK(BM_fnv1a_64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode<quennate_runtime::base64_decode>)->Name("BM_base64_decode_vector")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode<decode_with<quennate_runtime::base64_decode_clean_groups>>)->Name("BM_base64_decode_fast")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode<per_character_decode>)->Name("BM_base64_decode_per_character")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
