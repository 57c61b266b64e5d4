#include <csignal>
#include <iostream>

#include "generator.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "windows_support.hpp"

// The arguments as UTF-8, whatever the console's code page: paths then
// reach the wide calls as given, and names the unit as Linux would store them.
static std::vector<std::string> command_line_arguments(int, char **) {
    int count = 0;
    wchar_t **wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; wide && i < count; ++i) arguments.push_back(quennate::windows::utf8(wide[i]));
    ::LocalFree(wide);
    return arguments;
}
#else
static std::vector<std::string> command_line_arguments(int argc, char **argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}
#endif

int main(int argc, char **argv) {
#ifdef _WIN32
    // A listing's lines end in "\n" alone, as on every other system.
    ::_setmode(::_fileno(stdout), _O_BINARY);
#else
    // Past a file-size limit a write then fails with EFBIG, which is reported
    // with the path, instead of the signal killing the run without a word.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // Interrupted (Ctrl-C in make or ninja, a job stopped), the run leaves
    // none of its temporaries, and still ends of that signal.
    quennate::remove_temporaries_on_signals();
    std::string error;
    std::optional<quennate::options> chosen = quennate::parse_command_line(command_line_arguments(argc, argv), error);
    if (!chosen) {
        std::cerr << "quennate: " << error << "\n" << quennate::usage_hint();
        return 2;
    }
    return quennate::run(*chosen);
}
