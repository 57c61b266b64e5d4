// The quennate generator: turns a file or a directory tree into a recreation
// unit (_S.hpp and _S.cpp) whose entry function writes those files back.
// Errors are thrown as fs::filesystem_error or std::runtime_error naming the
// path; run() turns them into a message and an exit status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quennate {

namespace fs = std::filesystem;

// ---- What gets embedded (walk.cpp) -----------------------------------------

// One record of the unit: a regular file to embed, or a leaf directory below
// the input that holds nothing to embed (recorded so that it is recreated).
struct entry {
    std::string relative_path;  // below the input, components joined by "/"
    fs::path source;            // where to read it
    std::uintmax_t size;        // as seen by the walk: reading stops there
    fs::perms permissions;
    bool directory = false;     // a recorded empty directory: size 0, nothing to read
};

// What the walk of an input yields, in entry order.
struct inventory {
    bool single_file = false;
    std::vector<entry> entries;
    std::vector<fs::path> directories;  // every directory walked, for dependency files
};

// Walks input in entry order: in each directory its regular files by size
// then name (byte order), then its subdirectories by name, a leaf directory
// with nothing to embed as a directory record where its files would be.
// Symbolic links to files count as files; anything else is skipped through
// warn. Names in excluded (relative to input) and the generator's own
// temporaries are left out. Throws filesystem_error for an unreadable
// directory, runtime_error for an input that is neither file nor directory.
using warning_callback = std::function<void(const std::string &)>;
inventory collect_inventory(const fs::path &input, const std::vector<std::string> &excluded,
                            const warning_callback &warn);

// ---- Unit names (stem.cpp) -------------------------------------------------

// The input's name (a file's without its last extension, a leading dot
// belonging to the name) mapped to a C++ identifier part.
std::string identifier_from(std::string_view name);
std::string stem_for_input(const fs::path &input);  // throws std::runtime_error when none

// The file names of a stem's unit: "_S.hpp" and "_S.cpp".
struct unit_file_names {
    std::string header;
    std::string source;
};
unit_file_names unit_files_for(const std::string &stem);

// ---- Base64 and literal pieces (base64.cpp) --------------------------------

// Some compilers refuse string-literal pieces longer than this many characters.
inline constexpr std::size_t piece_limit = 16380;

// Where generated text goes, piece by piece: an output file, or a string.
using text_sink = std::function<void(std::string_view)>;

// The bytes in base64, standard alphabet, "=" padding, no line breaks.
std::string base64_encoded(std::string_view bytes);
// Encodes count bytes into out (room for 4 per 3, rounded up); returns the length.
std::size_t encode_base64(const unsigned char *bytes, std::size_t count, char *out);

// Base64 text written as adjacent string-literal pieces of at most
// piece_limit characters: start, add any number of times, finish.
class literal_pieces {
public:
    explicit literal_pieces(const text_sink &out) : out_(out) {}
    void start();
    void add(std::string_view base64);
    void finish();

private:
    const text_sink &out_;
    std::size_t in_piece_ = 0;
};

// ---- Records of the entry table (record.cpp) -------------------------------

// Writes entry's record as an initializer of quennate_runtime::_entry_: a
// file's text read up to the size the walk saw, then its lengths, hash and
// bits. Throws filesystem_error when the file cannot be read, runtime_error
// ("file changed while reading: PATH") when it is longer or shorter. Returns
// the bytes embedded.
std::uintmax_t write_record(const entry &item, const text_sink &out);

// ---- The unit's text (unit_text.cpp, from unit.hpp.in and unit.cpp.in) -----

// A C++ string literal holding exactly these bytes, quotes included.
std::string cpp_string_literal(std::string_view bytes);
// The template with each @NAME@ replaced through value(NAME); "@@" gives "@".
// Leading lines starting with "##" are the template's notes and are dropped.
// Throws std::logic_error for an unterminated placeholder.
void fill_template(std::string_view text, const std::function<void(std::string_view)> &literal,
                   const std::function<void(std::string_view)> &value);

std::string header_text(const std::string &stem, bool single_file);

// Progress of writing a unit: files and bytes done so far.
using progress_callback = std::function<void(std::size_t files, std::uintmax_t bytes)>;
// Writes the unit's source to out; throws what write_record throws.
void write_source_text(const inventory &items, const std::string &stem, const text_sink &out,
                       const progress_callback &progress);

// ---- Outputs, all or nothing (atomic_file.cpp) -----------------------------

// New content for target, written where nobody sees it (an unnamed temporary
// file in target's directory, or where that is refused a named one matching
// is_own_temporary) until publish_all puts it in place. Dropped unpublished
// when the object goes. Throws filesystem_error naming target.
class pending_file {
public:
    explicit pending_file(fs::path target);
    ~pending_file();
    pending_file(const pending_file &) = delete;
    pending_file &operator=(const pending_file &) = delete;

    void put(std::string_view text);
    void finish();  // everything written and closed
    const fs::path &target() const { return target_; }
    text_sink sink();

private:
    friend void publish_all(const std::vector<pending_file *> &files);
    void flush();
    fs::path target_;
    int fd_ = -1;
    std::string named_;  // the temporary's name, when it has one
    std::string buffer_;
};

// Puts every finished file in place, leaving each target whose content is
// already the same untouched; when any step fails before the first target is
// replaced, every target stays as it was. Throws filesystem_error.
void publish_all(const std::vector<pending_file *> &files);
// Whether a file name is one of the generator's temporaries.
bool is_own_temporary(std::string_view name);

// Writes a whole file through a temporary; an identical file is left untouched.
void write_text_file(const fs::path &file, const std::string &text);

// ---- Dependency file (depfile.cpp) -----------------------------------------

// Make-style dependency file: targets depend on every embedded file and
// every walked directory, as far as their names can be written (see
// make_escaped, which gives nothing for a name Make and Ninja cannot read).
// Throws std::runtime_error when a target cannot be written.
std::string depfile_text(const std::vector<std::string> &targets, const inventory &items);
std::optional<std::string> make_escaped(const std::string &path);

// ---- The command line (options.cpp) and the program (run.cpp) --------------

struct options {
    bool help = false;
    bool version = false;
    bool list = false;
    bool quiet = false;
    std::optional<std::string> stem;
    std::optional<std::string> depfile;
    std::vector<std::string> operands;
};
// The options, or nothing with error set to a one-line description of what
// is wrong (for "quennate: ERROR" and a hint to --help).
std::optional<options> parse_command_line(const std::vector<std::string> &arguments,
                                          std::string &error);
std::string usage_text();        // the full --help text
std::string usage_hint();        // "Try 'quennate --help' for more information.\n"
int run(const options &chosen);  // exit status: 0 done, 1 failed

}  // namespace quennate
