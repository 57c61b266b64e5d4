// The unit API's types, one definition for every unit of this runtime:
// each unit's header names them (recreate_S::change and the rest), and the
// runtime builds the lists of them, so that a unit's own source instantiates
// none of their code. The generator names the inline namespace from the
// runtime's text, as the shared runtime's, wherever it writes this text (a
// unit's header, its source, the runtime), so two quennate versions in one
// program keep apart. A unit's source has them from its header, so the
// runtime's text pasted after it leaves this part out.
#ifndef QUENNATE_UNIT_TYPES_this_runtime
#define QUENNATE_UNIT_TYPES_this_runtime

#include <cstdint>  // std::uint64_t sizes
#include <string>   // paths
#include <vector>   // the lists

namespace quennate_api {
inline namespace this_runtime {

enum class outcome { created, content_updated, permissions_updated, removed };

// An archive unit's (quennate --archive or its parts): the same, and two more.
enum class archive_outcome {
    created,
    content_updated,
    permissions_updated,
    removed,
    time_updated,       // only a modification time differed
    hard_link_restored  // a name linked again to its group
};

template <class Outcome>
struct change_of {
    std::string path;  // below dir, "/"-separated
    Outcome what;
};
using change = change_of<outcome>;
using archive_change = change_of<archive_outcome>;

struct options {
    bool print = true;            // the "[quennate] ..." lines, naming the path below dir
    bool keep_existing = false;   // create what is missing, leave every existing file as it is
    bool remove_extra = false;    // remove what stands below dir that the unit does not hold
    bool durable = false;         // each new file and its directory reach the disk before returning
    const char *backup_suffix = nullptr;  // keep a replaced file's old content as NAME + suffix
};

struct embedded_file {
    std::string path;      // relative path, as in the entry
    std::uint64_t size;    // bytes
    unsigned permissions;  // permission bits, e.g. 0644
};

}  // inline namespace this_runtime
}  // namespace quennate_api

#endif
