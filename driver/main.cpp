#include <exception>
#include <iostream>

#include "driver.hpp"

// A failed filesystem operation ends the run with its message, which names the
// path, instead of an abort.
int main() {
    try {
        return run_acceptance_test();
    } catch (const std::exception &error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
