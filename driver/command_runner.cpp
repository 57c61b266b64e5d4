#include <cstdio>

#include <sys/wait.h>

#include "driver.hpp"

namespace {

// Lines longer than the buffer arrive in several pieces; appending each piece
// as text joins them again.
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
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    return ended_with_exit_code_zero(::pclose(pipe));
}
