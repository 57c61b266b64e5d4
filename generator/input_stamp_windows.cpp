// --stamp on Windows: not there. A stamp follows change times and inode
// numbers as POSIX systems keep them; the CMake function that uses it
// runs the generator on the build machine, which for Windows targets is
// a POSIX one (cross-compiling) until a Windows stamp is written.
#include "generator.hpp"

#ifdef _WIN32

#include <stdexcept>

namespace quennate {

namespace {

[[noreturn]] void no_stamps_here() {
    throw std::runtime_error("--stamp is not supported on Windows (input stamps need POSIX change times)");
}

}  // namespace

std::string input_signature(const fs::path &, const std::vector<std::string> &, const std::vector<std::string> &,
                            bool) {
    no_stamps_here();
}

void write_input_stamp(const fs::path &, const fs::path &, std::vector<std::string>,
                       const std::vector<std::string> &, const std::optional<unit_place> &, bool) {
    no_stamps_here();
}

}  // namespace quennate

#endif
