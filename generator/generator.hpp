// The quennate generator: turns a file or a directory tree into a recreation
// unit (_S.hpp and _S.cpp) whose entry function writes those files back.
// Errors are thrown as fs::filesystem_error, or std::runtime_error naming the
// path; run() prints them and gives the exit status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quennate {

namespace fs = std::filesystem;

// ---- What gets embedded (walk.cpp) -----------------------------------------

// A regular file to embed, or a leaf directory holding nothing to embed.
struct entry {
    std::string relative_path;  // below the input, components joined by "/"
    fs::path source;            // where to read it
    std::uintmax_t size;        // as the walk saw it: reading stops there
    fs::perms permissions;
    bool directory = false;     // a recorded empty directory: size 0, nothing to read
    // What an archive unit records besides (--archive and its parts).
    bool link = false;          // a symbolic link, its target text as its bytes (size its length)
    std::string link_target{};
    std::int64_t mtime_seconds = 0;  // modification time, the link's own for a link
    unsigned mtime_nanoseconds = 0;
    std::uint64_t device = 0;   // the inode, for hard-link groups
    std::uint64_t inode = 0;
    std::uint64_t links = 1;
    std::size_t link_of = SIZE_MAX;      // a hard-link group's later name: the row of its first
    std::size_t content_row = SIZE_MAX;  // identical bytes stored once: the row that holds them
};

// What --archive records, each part also alone; or'ed, as the runtime's
// archive_ flags (runtime/stored_table.hpp) say them.
inline constexpr unsigned archive_links = 1, archive_times = 2, archive_dir_modes = 4, archive_hard_links = 8,
                          archive_all = 15;

// Whether every directory gets a row of its own (after everything below
// it), not only the empty ones.
inline bool records_directories(unsigned archive) { return (archive & (archive_times | archive_dir_modes)) != 0; }

// Whether item's bytes are stored with another row's.
inline bool shares_content(const entry &item, std::size_t row) {
    return item.content_row != SIZE_MAX && item.content_row != row;
}

struct inventory {
    bool single_file = false;
    unsigned archive = 0;               // the archive_ parts recorded, 0 for a default unit
    std::vector<entry> entries;         // in entry order
    std::vector<fs::path> directories;  // every directory walked, for dependency files
};

using warning_callback = std::function<void(const std::string &)>;
// The entries of input: in each directory its files by size then name (byte
// order), then its subdirectories by name, an empty leaf as a record where
// its files would be. Links to files count as files; anything else goes to
// warn. Leaves out excluded (relative to input), is_own_temporary names
// (warning of each) and what patterns exclude (an excluded directory is not
// read at all); a directory left with nothing but excluded names is an
// empty leaf. Throws filesystem_error (unreadable) or runtime_error (FIFO,
// device...). With archive parts: links as links (archive_links), every
// directory a row after its entries (archive_times, archive_dir_modes),
// times, and hard-link groups (archive_hard_links) whose later names
// name their first's row.
inventory collect_inventory(const fs::path &input, const std::vector<std::string> &excluded,
                            const warning_callback &warn,
                            const std::vector<std::string> &patterns = {}, unsigned archive = 0);

// An archive unit's identical contents stored once: each file whose bytes
// an earlier file has (read and compared in full) gets that one's row as
// its content_row, and so does every later name of a hard-link group.
void share_identical_contents(inventory &items);

// Whether prefix ("dir/", relative to the input) lies on the way to a name
// in excluded: such a directory is never recorded as an empty leaf.
bool leads_to_excluded(const std::string &prefix, const std::vector<std::string> &excluded);

// A path on one line of a listing (--list, --stamp): "\\" as "\\\\", tab, line
// feed and carriage return as \t \n \r, other control bytes as \xhh, so that
// no name can end its line or field, or forge another.
std::string escaped_for_listing(const std::string &path);

// ---- Exclusions (exclusion.cpp) --------------------------------------------

// Patterns as --exclude takes them, shell patterns as fnmatch(3) reads them:
// one without "/" matches any one name below the input (a file's or a
// directory's), one with "/" the path below the input ("*" then stays within
// one name; a leading "/" only says so); a trailing "/" limits it to
// directories. "*" matches a leading dot too.

// Why pattern cannot be used; empty when it can.
std::string exclusion_problem(const std::string &pattern);
// Whether relative (below the input, names joined by "/") is left out by one
// of patterns. Walks never enter an excluded directory, so only the path
// itself is matched, not its parents.
bool excluded_by_pattern(const std::string &relative, bool directory,
                         const std::vector<std::string> &patterns);
// fnmatch(3)'s match of pattern against text, without FNM_PERIOD, with or
// without FNM_PATHNAME: for systems that have no fnmatch (Windows). "*", "?",
// bracket expressions ("[a-z]", "[!.]", "[^.]", "[[:digit:]]") and "\\"
// escapes; bytes compared as they are (the C locale).
bool glob_match(std::string_view pattern, std::string_view text, bool pathname);

// ---- Reading below the input (open_directory.cpp on POSIX systems,
// open_directory_windows.cpp on Windows) ---------------------------------------

// What a walk needs to know of a name, as the system tells it.
struct node_status {
    fs::file_type type = fs::file_type::unknown;
    std::uintmax_t size = 0;
    unsigned permissions = 0;  // the bits st_mode holds, 07777
    std::int64_t mtime_seconds = 0;
    unsigned mtime_nanoseconds = 0;
    std::uint64_t device = 0;  // with inode, tells one file from another
    std::uint64_t inode = 0;
    std::uint64_t links = 1;
};

// path's status, its last link followed or not; false with errno set.
bool status_at(const fs::path &path, node_status &status, bool follow);
// Makes the directory path (bits 0777 less the umask); 0, or the errno.
int make_directory(const fs::path &path);

// Paths as the command line and the listing write them: UTF-8 on Windows
// (whose paths are wide), the bytes as they are elsewhere.
fs::path path_from_text(const std::string &text);
std::string text_of(const fs::path &path);
std::string generic_text_of(const fs::path &path);  // with "/" between names
// where / name, name given as text_of would give it.
fs::path child_path(const fs::path &where, const std::string &name);

// A regular file of the input, read from the start. Throws filesystem_error
// "cannot read (open)" and the like naming it; "no longer a regular file"
// when something else stands there now.
// "file changed while reading: PATH": a file that ended before, or went on
// past, the size the walk saw.
[[noreturn]] void changed_while_reading(const fs::path &path);

class input_file {
public:
    explicit input_file(const fs::path &source);
    ~input_file();
    input_file(const input_file &) = delete;
    input_file &operator=(const input_file &) = delete;
    // Up to wanted bytes, 0 only at the end.
    std::size_t read_some(unsigned char *into, std::size_t wanted);
    // Exactly wanted bytes; a file that ends first has changed since the
    // walk saw its size (changed_while_reading). The same on every system.
    void read_exactly(unsigned char *into, std::size_t wanted);
    // Whether anything follows what was read. A read that fails only here
    // means the file is not what the walk saw either.
    bool goes_on();

private:
    fs::path source_;
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

#ifndef _WIN32
// Paths below the input may be longer than PATH_MAX, as tar -c takes them:
// the walks read each directory relative to its parent's descriptor.

// Opens path as open(2) does, also past PATH_MAX: then a directory at a
// time, each relative to the one before. -1 with errno set.
int open_long(const fs::path &path, int flags);
#endif

// A directory of a walk, its children looked at by name relative to it
// (its descriptor; on Windows its handle, held so that it cannot be moved
// meanwhile). Throws fs::filesystem_error "cannot read directory" naming it.
class open_directory {
public:
    explicit open_directory(const fs::path &path);  // where a walk starts
    ~open_directory();
    open_directory(const open_directory &) = delete;
    open_directory &operator=(const open_directory &) = delete;

    const fs::path &path() const { return path_; }
    std::vector<std::string> names();  // every child but "." and "..", in no order
    // The child's status, its link followed or not; false with errno set.
    bool look_at(const std::string &name, node_status &status, bool follow) const;
#ifndef _WIN32
    bool status_of(const std::string &name, struct stat &status, bool follow) const;
#endif
    // The text of the symbolic link name, as it is; false with errno set.
    bool link_target(const std::string &name, std::string &target) const;
    // Calls visit with the subdirectory name opened (never through a link).
    // Meanwhile this one's descriptor is closed, and reopened after through
    // "..", checked to be the same directory: a walk holds two descriptors
    // however deep it goes. (On Windows the parent stays open.)
    void descend(const std::string &name, const std::function<void(open_directory &)> &visit);

private:
#ifdef _WIN32
    open_directory(void *handle, fs::path path);
    void *handle_ = nullptr;
    fs::path path_;
#else
    open_directory(int fd, fs::path path);
    void reopen_from(int child);
    int fd_ = -1;
    fs::path path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
#endif
};

// ---- Unit names (stem.cpp) -------------------------------------------------

std::string identifier_from(std::string_view name);  // each non-identifier byte becomes "_"
// identifier_from(name) with each run of "_" made one and none at either end;
// empty when name holds no letter or digit.
std::string stem_from_name(std::string_view name);
// The stem_from_name of input's file name without its last extension, or of
// a directory's name; throws std::runtime_error asking for --stem when empty.
std::string stem_for_input(const fs::path &input);

struct unit_file_names {
    std::string header;  // "_S.hpp"
    std::string source;  // "_S.cpp"
};
unit_file_names unit_files_for(const std::string &stem);

// ---- Base64 and literal pieces (base64.cpp) --------------------------------

// Some compilers refuse string-literal pieces longer than this many
// characters, and adjacent pieces joined past run_limit bytes, the NUL
// included (the runtime's stored_table reads texts in runs of
// pieces_per_run pieces).
inline constexpr std::size_t piece_limit = 16380;
inline constexpr std::size_t run_limit = 65535;
inline constexpr std::size_t pieces_per_run = run_limit / piece_limit;

// Where generated text goes, piece by piece: an output file, or a string.
using text_sink = std::function<void(std::string_view)>;

std::string base64_encoded(std::string_view bytes);  // standard alphabet, "=" padding
// Encodes count bytes into out (4 per 3, rounded up); returns the length.
std::size_t encode_base64(const unsigned char *bytes, std::size_t count, char *out);

// Base64 text as rows of a column of literals, a run each: adjacent
// string-literal pieces of at most piece_limit characters, pieces_per_run
// of them a row.
class literal_pieces {
public:
    explicit literal_pieces(const text_sink &out) : out_(out) {}
    void start();                      // the opening quote
    void add(std::string_view base64);  // any number of times
    void finish();                     // the closing quote
    std::uintmax_t runs() const { return runs_; }  // rows written, 1 for an empty text
    // What the three write for base64 text of that length, quotes included.
    static std::uintmax_t size_for(std::uintmax_t base64_length);
    // The rows that many characters take.
    static std::uintmax_t runs_for(std::uintmax_t base64_length);

private:
    const text_sink &out_;
    std::size_t in_piece_ = 0;
    std::size_t pieces_ = 1;  // in this run
    std::uintmax_t runs_ = 1;
};

// A literal's text ("..." with escapes, as cpp_string_literal writes it) as
// adjacent pieces each holding at most piece_limit bytes, cut between escapes.
std::string in_literal_pieces(std::string_view literal);

// ---- Rows of the entry table (record.cpp) ----------------------------------

// What writing an entry's text found out, for the number columns.
struct embedded_row {
    std::uintmax_t size = 0;  // bytes embedded
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a of them
    std::uint64_t check = 0;  // their check hash
    std::uintmax_t text_length = 0;  // base64 characters
    std::uintmax_t runs = 1;  // rows of the texts column
};

// Writes item's row of the filedata_base64 column (its path as a comment
// above it; nullptr for a recorded directory). Throws filesystem_error when
// the file cannot be read, runtime_error "file changed while reading: PATH"
// when its size is not item.size.
embedded_row write_text_row(const entry &item, const text_sink &out);
// At least what item's rows of every column take in the unit's text, from
// its walked size alone, and no more than a few dozen bytes over.
std::uintmax_t record_size_bound(const entry &item);

// ---- The digest naming a unit's inline namespace (digest.cpp) -------------

// 64 bits of text given in pieces of any size: the same text gives the same
// digest however it is cut, on any machine. Fast, and not for security.
class text_digest {
public:
    text_digest();  // the runtime's starting state
    void add(std::string_view text);
    std::string hex() const;  // 16 lowercase hex digits

private:
    // The runtime's check_hash_state, field for field (a class in a header
    // cannot hold the runtime's type, which has internal linkage).
    std::uint64_t lanes_[4];
    unsigned char pending_[32];
    std::size_t pending_size_;
    std::uint64_t total_;
    template <typename State> void load(State &state) const;
    template <typename State> void keep(const State &state);
};

using byte_sink = std::function<void(const unsigned char *bytes, std::size_t count)>;
// Streams exactly item.size bytes of item's file to out, a chunk at a time,
// and returns their FNV-1a and check hash. Throws what write_text_row throws.
struct content_hashes {
    std::uint64_t fnv1a = 0;
    std::uint64_t check = 0;
};
content_hashes stream_file(const entry &item, const byte_sink &out);

// ---- SHA-256 (sha256.cpp) --------------------------------------------------

// The SHA-256 of bytes given in pieces of any size, for what must tell apart
// any two different inputs, however made.
class sha256 {
public:
    void add(std::string_view bytes);
    std::string hex() const;  // 64 lowercase hex digits of what was added so far

private:
    void add_block(const unsigned char *block);
    std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char pending_[64] = {};
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
};

// ---- The unit's text (unit_text.cpp, from unit*.in) ------------------------

// How a unit is made: its bytes as base64 texts in its source, or raw beside
// it (--raw); the runtime pasted into it, or only the declarations of the
// program's one runtime (--shared-runtime, the runtime's source written by
// --write-runtime).
struct unit_form {
    bool raw = false;
    bool shared_runtime = false;
    std::optional<std::string> data_path;  // --data-path: a raw unit's data file as its compile sees it
    unsigned archive = 0;  // the archive_ parts the unit records
};

std::string cpp_string_literal(std::string_view bytes);  // quotes included
// Sends text to literal with each @NAME@ given to value, "@@" as "@", leading
// "##" lines dropped. Throws std::logic_error for an unterminated placeholder.
void fill_template(std::string_view text, const std::function<void(std::string_view)> &literal,
                   const std::function<void(std::string_view)> &value);
// text with each @NAME@ made value(NAME), as fill_template reads it.
std::string filled(std::string_view text, const std::function<std::string(std::string_view)> &value);
[[noreturn]] void unknown_placeholder(std::string_view name);  // throws std::logic_error
std::string number(const char *format, std::uintmax_t value);  // snprintf's text of one number
// verb and "_file" for a single-file unit, "_tree" for a tree: recreate_tree.
std::string entry_function(const char *verb, bool single_file);
// A column of rows rows, each row(i) indented on a line of its own, given to
// out in pieces (every column of either form is written through it).
void write_column(std::size_t rows, const std::function<std::string(std::size_t)> &row, const text_sink &out);
// The by_path column: every row's number, sorted by its path in byte order.
void write_by_path(const inventory &items, const text_sink &out);
// The paths as one text, a literal line each ended by a NUL, and the
// column of where each starts in it.
void write_paths(const inventory &items, const text_sink &out);
void write_path_at(const inventory &items, const text_sink &out);
// An entry's mode column: its type (regular file or directory) and its bits.
unsigned mode_of(const entry &item);

// The shared runtime's namespace below quennate_runtime: "v_" and a digest
// of the runtime's own text, so that two quennate versions keep apart.
std::string runtime_namespace();
// The text --write-runtime writes, _quennate_runtime.cpp: the whole runtime
// in that namespace, external linkage, to be compiled once per program.
std::string shared_runtime_source();
inline constexpr const char *shared_runtime_file = "_quennate_runtime.cpp";
// What a unit's source holds of the runtime: all of it, private, or only
// unit_api.hpp's declarations in the shared runtime's namespace.
std::string runtime_text_for_unit(bool shared_runtime);
// The inline namespace of the unit's functions: "unit_" and a digest of the
// stem, the kind and form of unit, the runtime's namespace and the entries'
// paths; never of their bytes or bits, so that the header stays the same
// text when they change.
std::string unit_namespace_for(const inventory &items, const std::string &stem, const unit_form &form);
// A unit's names for the API's types (outcome, change, options,
// embedded_file): those of the runtime's namespace, an archive unit's
// outcome and change its own; and for the error, which names its change.
std::string api_names(unsigned archive);
std::string error_name();
// The functions the header declares, over the table entries() that the
// text before them defines; the same for both forms.
std::string functions_text(const std::string &stem, bool single_file, const std::string &unit_namespace,
                           unsigned archive);
// The header, the same for both forms.
std::string header_text(const std::string &stem, bool single_file, const std::string &unit_namespace,
                        unsigned archive = 0);
// An archive unit's own columns (times, hard-link groups, the rows holding
// shared bytes) and the fields that hand them to the stored table; both
// empty for a default unit, whose text stays as it was.
std::string archive_fields(unsigned archive, const char *column_prefix, bool content_rows);
void write_archive_columns(const inventory &items, bool content_rows, const text_sink &out);
std::string archive_declarations(unsigned archive);

using progress_callback = std::function<void(std::size_t files, std::uintmax_t bytes)>;
// Writes a base64 unit's source to out, its functions in unit_namespace;
// throws what write_text_row throws.
void write_source_text(const inventory &items, const std::string &stem, const unit_form &form,
                       const std::string &unit_namespace, const text_sink &out,
                       const progress_callback &progress);

// The most source text a unit may have. Measured on units of one file and
// of eight: g++ 12 crashes (internal compiler error) on a string literal of
// 2^31 characters or more, and clang++ 14 refuses a translation unit whose
// files together pass 2^31 bytes, its standard headers taking some 3.3 MB of
// that. Both compiled units of 2,000,000,000 bytes.
inline constexpr std::uintmax_t unit_text_limit = 2'000'000'000;
// At least the size of the unit's source, from the walked sizes alone
// (nothing is read); saturates rather than wrap.
std::uintmax_t source_text_bound(const inventory &items, const std::string &stem, const unit_form &form = {});
// Throws std::runtime_error naming input when the unit's source would pass
// unit_text_limit, before anything is read or written; for a raw unit
// (whose bytes are no text) its larger source, the data source.
void check_unit_size(const inventory &items, const std::string &stem, const fs::path &input,
                     const unit_form &form);

// ---- Outputs, all or nothing (atomic_file.cpp on POSIX systems,
// atomic_file_windows.cpp on Windows) -----------------------------------------
// On Windows "a signal" is Ctrl-C, Ctrl-Break or the console closing
// (SetConsoleCtrlHandler).

// A name this run made and must not leave behind should SIGINT, SIGTERM or
// SIGHUP end it: noted, while this lives, in a fixed table that the handler
// remove_temporaries_on_signals installs reads.
class noted_name {
public:
    noted_name() = default;
    explicit noted_name(const std::string &path);  // throws filesystem_error when it cannot be
    noted_name(noted_name &&other) noexcept : slot_(std::exchange(other.slot_, -1)) {}
    noted_name &operator=(noted_name &&other) noexcept;
    noted_name(const noted_name &) = delete;
    noted_name &operator=(const noted_name &) = delete;
    ~noted_name() { forget(); }
    void forget();  // the name is put in place, or gone, or to be kept

private:
    int slot_ = -1;
};

// On SIGINT, SIGTERM and SIGHUP (unless ignored on entry, as nohup leaves
// them): unlinks every noted name, then dies of the same signal.
void remove_temporaries_on_signals();

// Removes the generator's temporaries in directory that no live run holds
// (each run holds a lock on its own while they live): those a kill left.
// What cannot be removed goes to warn; a directory that cannot be read is
// passed by (writing there fails next, and says why).
void remove_stale_temporaries(const fs::path &directory, const warning_callback &warn);

// The lock file in OUTDIR while a run puts its outputs in place.
inline constexpr char lock_file_name[] = ".quennate-lock";

// OUTDIR's lock, held (waiting for it first) while this lives: runs into
// one OUTDIR compare and put their outputs in place one after the other,
// so that a unit is all one run's. The lock file is removed again while
// still held; where the filesystem has no locks the runs go unordered.
// Throws filesystem_error naming the lock file.
class directory_lock {
public:
    explicit directory_lock(const fs::path &directory);
    ~directory_lock();
    directory_lock(const directory_lock &) = delete;
    directory_lock &operator=(const directory_lock &) = delete;

private:
    std::string path_;
#ifdef _WIN32
    void *handle_ = nullptr;  // the lock file, locked (LockFileEx)
#else
    int fd_ = -1;
#endif
    noted_name noted_;
};

// New content for target, kept out of sight (an unnamed temporary in target's
// directory, else a named one) until published; dropped unpublished when it
// goes. Throws filesystem_error naming target.
class pending_file {
public:
    explicit pending_file(fs::path target);
    ~pending_file();
    pending_file(const pending_file &) = delete;
    pending_file &operator=(const pending_file &) = delete;

    void put(std::string_view text);
    void finish();  // everything written
    text_sink sink();
    const fs::path &target() const { return target_; }

private:
    friend void publish_all(const std::vector<pending_file *> &files);
    void flush();
    fs::path target_;
#ifdef _WIN32
    void *handle_ = nullptr;  // the named temporary, open without sharing
#else
    int fd_ = -1;
#endif
    std::string named_;  // the temporary's name, once it has one
    noted_name noted_;   // named_, while it is to go should a signal come
    std::string buffer_;
};

// Puts finished files in place, leaving a target with the same content
// untouched. Each is closed first, and a failed close (some filesystems
// report a failed write only then) stops it naming the target; a rename
// that fails puts back the targets already replaced. Throws
// filesystem_error naming the target, every target as it was.
void publish_all(const std::vector<pending_file *> &files);
bool is_own_temporary(std::string_view name);  // a name publish_all may leave after a kill

// ---- The raw form (raw_unit.cpp, from unit_raw*.in) -------------------------

// A raw unit (--raw) is the header, a source with the functions that is the
// same text whatever the entries' bytes, a data source with their table, and
// a data file of their bytes as they are, which the data source has the
// assembler bring in by its absolute path.
struct raw_file_names {
    std::string data_source;  // "_S.data.cpp"
    std::string data_file;    // "_S.bin"
};
raw_file_names raw_files_for(const std::string &stem);

// Each entry's bytes start at a multiple of this in the data file, and the
// block at one in memory: a pointer to stored bytes is as aligned as one
// from malloc, for any fundamental type read in place.
inline constexpr std::size_t raw_alignment = 16;

// bytes as the inside of an assembler string: '"' and '\' escaped, other
// printable ASCII as it is, every other byte as a three-digit octal escape.
std::string assembler_string(std::string_view bytes);

// Where an entry's bytes were stored, and what they were.
struct stored_row {
    std::uint64_t at = 0;
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    std::uint64_t check = 0;
    unsigned mode = 0;  // type and permission bits, as st_mode holds them
};

// The unit's source: the same text whatever the entries' bytes or bits.
std::string raw_source_text(const std::string &stem, bool single_file, const unit_form &form,
                            const std::string &unit_namespace);
// What a raw unit's texts say of its stored bytes.
struct stored_data {
    std::string sha256;     // of the data file, 64 lowercase hex digits
    std::string digest;     // raw_unit_digest: names the unit's stored block
    std::string data_path;  // the data file as the assembler is to find it
};
// 16 hex digits of the SHA-256 of the data file's SHA-256 and the table
// (every entry's path and row): what the stored block's symbol is named
// from, so that different units of one stem never share it.
std::string raw_unit_digest(const inventory &items, const std::vector<stored_row> &rows,
                            const std::string &data_sha256);
// Writes every entry's bytes to out, each padded to raw_alignment; a row each.
std::vector<stored_row> write_stored_bytes(const inventory &items, const text_sink &out,
                                           const progress_callback &progress);
void write_data_source_text(const inventory &items, const std::vector<stored_row> &rows,
                            const std::string &stem, const std::string &unit_namespace, const stored_data &data,
                            const text_sink &out);
// Writes the raw unit's source to source and gives its data file and data
// source, finished, to be published with the rest. data_path, when given,
// is the data file as the data source names it (--data-path); else its
// absolute path. Throws what write_text_row throws.
std::vector<std::unique_ptr<pending_file>> write_raw_unit(const inventory &items,
                                                          const std::string &stem,
                                                          const unit_form &form,
                                                          const std::string &unit_namespace,
                                                          const fs::path &outdir,
                                                          const std::optional<std::string> &data_path,
                                                          pending_file &source,
                                                          const progress_callback &progress);
// At least the size of a raw unit's larger source, its data source, from
// the walked entries alone (nothing is read); saturates rather than wrap.
std::uintmax_t raw_text_bound(const inventory &items, const std::string &stem);

// ---- Dependency file (depfile.cpp) -----------------------------------------

// Make-style: targets depend on every embedded file and walked directory
// whose name can be written; each other one goes to warn. Throws
// std::runtime_error for a target that cannot be written.
std::string depfile_text(const std::vector<std::string> &targets, const inventory &items,
                         const warning_callback &warn);
// path as Make and Ninja both read it back; nothing when that cannot be done.
std::optional<std::string> make_escaped(const std::string &path);

// ---- The command line (options.cpp) and the program (run.cpp) --------------

struct options {
    bool help = false;
    bool version = false;
    bool list = false;
    bool quiet = false;
    bool raw = false;  // --raw: the bytes stored as they are, beside the unit
    bool shared_runtime = false;  // --shared-runtime: the unit calls the program's one runtime
    unsigned archive = 0;         // -a, --archive or its parts: the archive_ flags
    bool write_runtime = false;   // --write-runtime OUTDIR: that runtime's source, no unit
    std::optional<std::string> stem;
    std::optional<std::string> depfile;
    std::optional<std::string> stamp;  // --stamp FILE: write an input stamp instead of the unit
    std::optional<std::string> data_path;  // --data-path PATH: a raw unit's data file as its compile sees it
    std::vector<std::string> exclude;  // --exclude PATTERN, in the order given
    std::vector<std::string> operands;
};
// The options, or nothing with error set to one line naming the problem.
std::optional<options> parse_command_line(const std::vector<std::string> &arguments,
                                          std::string &error);
std::string usage_text();        // the full --help text
std::string usage_hint();        // "Try 'quennate --help' for more information.\n"
int run(const options &chosen);  // exit status: 0 done, 1 failed
// Creates directory and its missing parents; returns those it made, deepest
// first, for a failed run to take away. The message says what directory is
// for ("output directory") and names what stands in the way.
std::vector<fs::path> create_directories_noting(const fs::path &directory, const std::string &what);

// ---- Input stamps (input_stamp.cpp) ----------------------------------------

// For build systems: a file that changes exactly when the input as the walk
// sees it does, so a build can depend on it.

// One line per path below input (input itself when a file), in name order:
// its kind, and for a file (or a link's target file) its permission bits,
// size and modification and change times in ns. Paths in excluded (relative
// to input) and what patterns exclude are left out, an excluded directory
// unread. Throws fs::filesystem_error when input or a directory below it
// cannot be read.
// With directory_times (an archive unit that records times), a directory's
// line has its modification time too, but for one on the way to the run's
// own output.
std::string input_signature(const fs::path &input, const std::vector<std::string> &excluded,
                            const std::vector<std::string> &patterns = {}, bool directory_times = false);

// Where file (which need not exist) lies relative to input, "/"-separated,
// when inside it, links resolved; empty otherwise. (run.cpp)
std::string relative_inside(const fs::path &file, const fs::path &input);

// Where the unit whose input a stamp follows is written.
struct unit_place {
    fs::path outdir;
    std::string stem;
};

// Writes input's signature to file, leaving file untouched (its mtime too)
// when it already holds it; file itself is never part of the signature.
// With unit, a file holding the signature still gets a new modification
// time when one of the unit's files in unit->outdir changed after file was
// written, other than by the generator putting it in place (edited in
// place, a link made there, a required one missing), so that the build
// generates the unit again. Throws fs::filesystem_error.
void write_input_stamp(const fs::path &file, const fs::path &input, std::vector<std::string> excluded,
                       const std::vector<std::string> &patterns = {},
                       const std::optional<unit_place> &unit = std::nullopt, bool directory_times = false);

}  // namespace quennate
