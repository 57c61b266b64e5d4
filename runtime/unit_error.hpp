// What the unit API's forms with options raise: the filesystem error that
// ended the walk, naming the path, with the changes made before it
// (verifying: found before it), in the order they would have been returned.
// Catching std::filesystem::filesystem_error catches it too. Apart from the
// other types because it alone needs <filesystem>, which a unit's own source
// does without (it includes its header with QUENNATE_UNIT_SOURCE defined,
// which leaves this out); defined whole, so its vtable comes with each
// source that uses it.
#ifndef QUENNATE_UNIT_ERROR_this_runtime
#define QUENNATE_UNIT_ERROR_this_runtime

#include <filesystem>  // std::filesystem::filesystem_error
#include <utility>     // std::move
#include <vector>      // the changes

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wweak-vtables"
#endif

namespace quennate_api {
inline namespace this_runtime {

template <class Change>
class error_with_changes : public std::filesystem::filesystem_error {
public:
    error_with_changes(const std::filesystem::filesystem_error &error, std::vector<Change> made)
        : std::filesystem::filesystem_error(error), changes(std::move(made)) {}
    std::vector<Change> changes;
};

}  // inline namespace this_runtime
}  // namespace quennate_api

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#endif
