#include <cstdio>

#include <sys/wait.h>

#include "driver.hpp"

namespace {

// Output longer than the buffer arrives in several pieces, joined again by
// appending each piece's byte count; a zero byte is data like any other.
constexpr int read_buffer_size = 128;

bool ended_with_exit_code_zero(int wait_status) {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

}  // namespace

bool execute_command(const std::string &command, std::string &output) {
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    output.clear();
    char buffer[read_buffer_size];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    return ended_with_exit_code_zero(::pclose(pipe));
}
