// The unit API's lists of changes, built here once for every unit: the
// walk's change records as the list (or in the error that ended the walk).
// A unit's own source only hands its table over, so it instantiates no
// string or vector code of its own. Ends the runtime on every system: walk
// comes from the walk before it.
#ifndef QUENNATE_RUNTIME_UNIT_RESULTS_HPP
#define QUENNATE_RUNTIME_UNIT_RESULTS_HPP

#include <cstddef>     // std::size_t
#include <filesystem>  // std::filesystem::filesystem_error
#include <string>      // the records
#include <vector>      // the lists

#include "stored_table.hpp"
#include "unit_api.hpp"
#include "unit_error.hpp"
#include "unit_types.hpp"

namespace quennate_runtime {
namespace {

// The walk's records (an outcome's byte, the path below dir, a NUL each).
template <class Change>
std::vector<Change> changes_of(const std::string &noted) {
    std::vector<Change> changes;
    for (std::string::size_type at = 0; at < noted.size();) {
        std::string::size_type end = noted.find('\0', at + 1);
        changes.push_back(Change{noted.substr(at + 1, end - at - 1),
                                 static_cast<decltype(Change::what)>(static_cast<unsigned char>(noted[at]))});
        at = end + 1;
    }
    return changes;
}

template <class Change>
std::vector<Change> walked(const std::string &dir, const stored_table &table, const quennate_api::options &how,
                           bool verifying) {
    std::string noted;
    try {
        walk(dir, table, how, verifying, noted);
    } catch (const std::filesystem::filesystem_error &error) {
        throw quennate_api::error_with_changes<Change>(error, changes_of<Change>(noted));
    }
    return changes_of<Change>(noted);
}

// A unit calls the one of its kind: the other goes unused in a unit that
// carries its own runtime.
[[maybe_unused]] std::vector<quennate_api::change> walk_changes(const std::string &dir, const stored_table &table,
                                                                const quennate_api::options &how,
                                                                bool verifying) {
    return walked<quennate_api::change>(dir, table, how, verifying);
}

[[maybe_unused]] std::vector<quennate_api::archive_change> walk_archive_changes(const std::string &dir,
                                                                                const stored_table &table,
                                                                                const quennate_api::options &how,
                                                                                bool verifying) {
    return walked<quennate_api::archive_change>(dir, table, how, verifying);
}

}  // namespace
}  // namespace quennate_runtime

#endif
