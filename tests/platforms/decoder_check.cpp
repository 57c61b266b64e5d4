// The base64 decoder on the machine it runs on, without GoogleTest (which
// is built for the host only): the kernel the runtime chose is the vector
// one wherever the CPU has it, and every kernel this CPU runs gives what the
// per-character rule gives, on clean, broken and hostile text, whole and
// piece by piece. Prints the chosen kernel; "--expect NAME" checks it. The
// status is the count of failures.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base64_decode.hpp"

using namespace quennate_runtime;

namespace {

int failures = 0;

struct named_kernel {
    const char *name;
    base64_groups_kernel kernel;
};

// What the runtime should choose here, and every kernel this CPU runs.
std::vector<named_kernel> kernels_here(const char *&expected) {
    std::vector<named_kernel> kernels{{"portable", base64_decode_clean_groups}};
    expected = "portable";
#if defined(QUENNATE_BASE64_BLOCKS) && defined(QUENNATE_BASE64_X86)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        kernels.push_back({"avx2", base64_decode_clean_groups_avx2});
        expected = "avx2";
    }
#elif defined(QUENNATE_BASE64_BLOCKS) && defined(QUENNATE_BASE64_ASK_CPU)
    if (base64_cpu_has_vectors()) {
        kernels.push_back({"neon", base64_decode_clean_groups_neon});
        expected = "neon";
    }
#elif defined(QUENNATE_BASE64_BLOCKS)
    kernels.push_back({"neon", base64_decode_clean_groups_neon});
    expected = "neon";
#endif
    return kernels;
}

// The rule itself, a character at a time: skip what is not in the
// alphabet, stop at the first "=".
std::string reference_decode(const std::string &text) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned accumulator = 0;
    int bits = -8;
    for (char c : text) {
        if (c == '=') break;
        const char *at = c ? std::strchr(alphabet, c) : nullptr;
        if (!at) continue;
        accumulator = accumulator * 64 + static_cast<unsigned>(at - alphabet);
        bits += 6;
        if (bits >= 0) {
            out += static_cast<char>((accumulator >> bits) & 0xff);
            bits -= 8;
        }
        accumulator &= 0xffff;
    }
    return out;
}

std::string decoded(const std::string &text, base64_groups_kernel kernel, std::size_t cut) {
    std::string out(text.size() + 4, '\0');
    base64_decode_state state = base64_decode_begin();
    unsigned char *to = reinterpret_cast<unsigned char *>(&out[0]);
    std::size_t got = base64_decode_continue(state, text.data(), cut, to, kernel);
    got += base64_decode_continue(state, text.data() + cut, text.size() - cut, to + got, kernel);
    out.resize(got);
    return out;
}

unsigned long long seed = 0x9e3779b97f4a7c15ull;
unsigned next_random() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<unsigned>(seed >> 32);
}

std::string encoded(const std::string &bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        text += alphabet[group >> 18];
        text += alphabet[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    const char *expected = nullptr;
    std::vector<named_kernel> kernels = kernels_here(expected);
    const char *chosen = "unknown";
    for (const named_kernel &k : kernels)
        if (k.kernel == base64_chosen_kernel()) chosen = k.name;
    std::printf("kernel: %s\n", chosen);
    if (std::strcmp(chosen, expected) != 0) {
        std::printf("FAILED: chose %s where the CPU runs %s\n", chosen, expected);
        ++failures;
    }
    if (argc == 3 && std::strcmp(argv[1], "--expect") == 0 && std::strcmp(chosen, argv[2]) != 0) {
        std::printf("FAILED: chose %s, expected %s\n", chosen, argv[2]);
        ++failures;
    }
    const char hostile[] = {'\n', '=', '*', '\x80', '\xff', '\0', ' ', '-', '_'};
    int cases = 0;
    for (int round = 0; round < 1500; ++round) {
        std::string bytes;
        std::size_t length = round < 300 ? static_cast<std::size_t>(round) : next_random() % 3000;
        for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>(next_random());
        std::string text = encoded(bytes);
        // Most texts clean; the rest with a few characters out of the alphabet.
        for (int breaks = round % 3 == 0 ? static_cast<int>(next_random() % 4) : 0; breaks > 0 && !text.empty();
             --breaks)
            text[next_random() % text.size()] = hostile[next_random() % sizeof hostile];
        std::string want = reference_decode(text);
        for (const named_kernel &k : kernels) {
            std::size_t cut = text.empty() ? 0 : next_random() % (text.size() + 1);
            for (std::size_t at : {text.size(), cut}) {
                ++cases;
                if (decoded(text, k.kernel, at) != want) {
                    std::printf("FAILED: %s kernel, round %d, cut at %zu: %s\n", k.name, round, at, text.c_str());
                    if (++failures > 10) return failures;
                }
            }
        }
    }
    std::printf("%d cases, %d failures\n", cases, failures);
    return failures;
}
