#include <csignal>
#include <iostream>

#include "generator.hpp"

int main(int argc, char **argv) {
    // Past a file-size limit a write then fails with EFBIG, which is reported
    // with the path, instead of the signal killing the run without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    // Interrupted (Ctrl-C in make or ninja, a job stopped), the run leaves
    // none of its temporaries, and still ends of that signal.
    quennate::remove_temporaries_on_signals();
    std::string error;
    std::optional<quennate::options> chosen =
        quennate::parse_command_line(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!chosen) {
        std::cerr << "quennate: " << error << "\n" << quennate::usage_hint();
        return 2;
    }
    return quennate::run(*chosen);
}
