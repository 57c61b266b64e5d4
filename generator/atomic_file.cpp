#include "generator.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Temporaries are made, named and linked the units' way; the generator's are
// opened for reading back (comparison with the target) and carry their own
// prefix, which the walk knows to leave out.
#include "../runtime/posix_file.hpp"
#include "../runtime/temporary_file.hpp"

namespace quennate {

namespace {

constexpr std::size_t flush_threshold = 1 << 20;
// Every temporary the generator names is this and six more characters.
constexpr char temporary_prefix[] = ".quennate-out-";

using quennate_runtime::descriptor;
using quennate_runtime::fail;

// ---- Names a signal must not leave behind -----------------------------------

// A fixed table the handler reads without allocating or locking: a slot is
// filled, then marked used; the handler unlinks every used one. More than
// a run ever holds at once (five outputs, each with a temporary and an old
// file's second name, and the lock file).
constexpr int removal_slot_count = 32;

struct removal_slot {
    volatile std::sig_atomic_t used = 0;
    char path[PATH_MAX] = "";
};

removal_slot removal_slots[removal_slot_count];

constexpr int removing_signals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t removing_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : removing_signals) sigaddset(&set, signal);
    return set;
}

// Only async-signal-safe calls. The action is back to the default on entry
// (SA_RESETHAND), so the signal raised again ends the process the way make
// and ninja expect of it.
void remove_noted_names_and_die(int signal) {
    for (removal_slot &slot : removal_slots)
        if (slot.used) ::unlink(slot.path);
    ::raise(signal);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal);
    ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
}

// Holds back SIGINT, SIGTERM and SIGHUP while a name is made and noted (so
// that none comes between), and while the outputs are renamed one by one:
// one that comes meanwhile acts once they are all in place (or all put
// back), so that no signal leaves a unit half old, half new.
class removing_signals_held {
public:
    removing_signals_held() {
        sigset_t set = removing_signal_set();
        ::pthread_sigmask(SIG_BLOCK, &set, &before_);
    }
    ~removing_signals_held() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    removing_signals_held(const removing_signals_held &) = delete;
    removing_signals_held &operator=(const removing_signals_held &) = delete;

private:
    sigset_t before_;
};

// ---- Temporaries a live run holds -------------------------------------------

// Marks the file open at fd as a live run's: an advisory lock, held until
// its last descriptor closes. A sweep removes only temporaries whose lock
// it can take, so where the filesystem has no such locks nothing is marked
// and nothing removed.
void hold_while_it_lives(int fd) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether name in dir is still the file open at fd.
bool still_named(int dir, const char *name, int fd) {
    struct stat named {}, open {};
    return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           same_file(named, open);
}

fs::path directory_of(const fs::path &target) {
    fs::path directory = target.parent_path();
    return directory.empty() ? fs::path(".") : directory;
}

mode_t default_file_mode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The directory target goes in; the message names target, whose directory it is.
descriptor open_directory_of(const fs::path &target) {
    descriptor dir(::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.is_open()) fail("cannot open the output's directory (open)", target, errno);
    return dir;
}

// An unnamed file in dir, or -1 where there is none to be had.
int open_unnamed(int dir) {
    int fd = quennate_runtime::open_unnamed_temporary(dir, O_RDWR);
    if (fd >= 0) hold_while_it_lives(fd);  // before it has a name a sweep could see
    return fd;
}

// A file of a fresh temporary name in dir, held; created gets its name. A
// sweep may take the name in the instant between creating and holding it:
// then another one.
int open_named(int dir, char (&created)[quennate_runtime::temporary_name_room]) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = quennate_runtime::open_named_temporary(dir, temporary_prefix, O_RDWR, created);
        if (fd < 0) return -1;
        hold_while_it_lives(fd);
        if (still_named(dir, created, fd)) return fd;
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

// A temporary name beside target, which may not exist when it is taken.
std::string temporary_path_beside(const fs::path &target, unsigned attempt) {
    char name[quennate_runtime::temporary_name_room];
    quennate_runtime::temporary_name(temporary_prefix, attempt, name);
    return (directory_of(target) / name).string();
}

// Gives the unnamed file fd a temporary name beside target; returns its path.
std::string link_under_temporary_name(int fd, const fs::path &target) {
    descriptor dir = open_directory_of(target);
    quennate_runtime::linking way;
    char name[quennate_runtime::temporary_name_room];
    int error = quennate_runtime::name_temporary(way, fd, dir.get(), temporary_prefix, name);
    if (error != 0) fail("cannot name the temporary file (linkat)", target, error);
    return (directory_of(target) / name).string();
}

bool same_bytes(int a, int b, std::uintmax_t size) {
    std::unique_ptr<char[]> bytes_a(new char[1 << 16]), bytes_b(new char[1 << 16]);
    for (off_t at = 0; static_cast<std::uintmax_t>(at) < size;) {
        ssize_t got_a = ::pread(a, bytes_a.get(), 1 << 16, at);
        ssize_t got_b = ::pread(b, bytes_b.get(), 1 << 16, at);
        if (got_a <= 0 || got_a != got_b || std::memcmp(bytes_a.get(), bytes_b.get(),
                                                        static_cast<std::size_t>(got_a)) != 0)
            return false;
        at += got_a;
    }
    return true;
}

// Whether target already holds what fd holds. A directory (or anything else
// rename cannot replace) where target goes is an error, found before any
// output is put in place.
bool already_there(int fd, const fs::path &target) {
    int existing = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (existing < 0) return false;
    struct stat mine {}, theirs {};  // zeroed: a failed fstat must not read as a directory
    bool same = ::fstat(existing, &theirs) == 0 && ::fstat(fd, &mine) == 0 &&
                S_ISREG(theirs.st_mode) && mine.st_size == theirs.st_size &&
                same_bytes(fd, existing, static_cast<std::uintmax_t>(mine.st_size));
    bool directory = S_ISDIR(theirs.st_mode);
    ::close(existing);
    if (directory) fail("cannot replace, a directory stands there", target, EISDIR);
    return same;
}

// The file at a target about to be replaced, kept under a temporary name
// until every output is in place, so that a failed rename can put it back.
struct kept_original {
    std::string name;     // empty: there was no file to keep
    bool linked = false;  // a second name made beforehand; else moved aside at the rename
    bool held = false;    // name holds the old file now
    descriptor old_file;  // holds it against sweeps, where it could be opened
    noted_name noted;     // while name holds it, or may
};

// The old file at target opened and held, so that a sweep passes its second
// name by; not held where it cannot be opened (a symbolic link stands
// there, or a file the user may not read).
descriptor hold_old_file(const fs::path &target, const struct stat &status) {
    descriptor old(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!old.is_open() || ::fstat(old.get(), &opened) != 0 || !same_file(opened, status))
        return descriptor();
    hold_while_it_lives(old.get());
    return old;
}

// A hard link where the filesystem allows one, so target keeps its old file
// up to the rename. Where it refuses (no hard links, another filesystem
// mounted at target, protected links), the old file is moved aside the
// moment before the new one takes its place.
kept_original keep_original(const fs::path &target) {
    kept_original kept;
    struct stat status;
    if (::lstat(target.c_str(), &status) != 0) {
        if (errno == ENOENT) return kept;
        fail("cannot replace (lstat)", target, errno);
    }
    kept.old_file = hold_old_file(target, status);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        kept.name = temporary_path_beside(target, attempt);
        removing_signals_held held;  // no signal between the link and its note
        if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, kept.name.c_str(), 0) == 0) {
            kept.linked = kept.held = true;
            kept.noted = noted_name(kept.name);
            return kept;
        }
        if (errno != EEXIST) return kept;  // moved aside at the rename, and noted then
    }
    fail("cannot replace (linkat: no free name for the old file)", target, EEXIST);
}

// Renames the new file over target; 0, or the error. An old file moved
// aside goes back should that rename fail.
int put_in_place(const std::string &named, const fs::path &target, kept_original &kept) {
    if (!kept.name.empty() && !kept.linked) {
        if (::rename(target.c_str(), kept.name.c_str()) != 0) return errno;
        kept.held = true;
        kept.noted = noted_name(kept.name);  // signals are held back meanwhile
    }
    if (::rename(named.c_str(), target.c_str()) == 0) return 0;
    int error = errno;
    if (kept.held && !kept.linked && ::rename(kept.name.c_str(), target.c_str()) == 0) {
        kept.held = false;
        kept.noted.forget();
    }
    return error;
}

// Undoes the first done replacements, newest first, and drops the second
// names of the old files not replaced; returns what could not be put back,
// for the message (empty when all could). An old file the message names
// stays where it says, signal or not.
std::string put_back(const std::vector<fs::path> &targets, std::vector<kept_original> &originals,
                     std::size_t done) {
    std::string trouble;
    auto note = [&](const std::string &text) { trouble += (trouble.empty() ? "" : "; ") + text; };
    for (std::size_t i = done; i-- > 0;) {
        kept_original &kept = originals[i];
        if (kept.name.empty()) {
            if (::unlink(targets[i].c_str()) != 0)
                note("the new " + targets[i].string() + " could not be removed (unlink): " +
                     std::strerror(errno));
        } else if (::rename(kept.name.c_str(), targets[i].c_str()) == 0) {
            kept.held = false;
            kept.noted.forget();
        } else {
            note("the old " + targets[i].string() + " is kept as " + kept.name + " (rename): " +
                 std::strerror(errno));
            kept.noted.forget();
        }
    }
    for (std::size_t i = done; i < originals.size(); ++i) {
        kept_original &kept = originals[i];
        if (!kept.held) continue;
        if (!kept.linked) {
            note("the old " + targets[i].string() + " is kept as " + kept.name);
            kept.noted.forget();
        } else if (::unlink(kept.name.c_str()) == 0) {
            kept.held = false;
            kept.noted.forget();
        }
    }
    return trouble;
}

// The second names of old files that are still in place, on the way out of
// a publish_all that failed before renaming anything.
void drop_linked(std::vector<kept_original> &originals) {
    for (kept_original &kept : originals)
        if (kept.held && kept.linked && ::unlink(kept.name.c_str()) == 0) {
            kept.held = false;
            kept.noted.forget();
        }
}

// ---- Stale temporaries ------------------------------------------------------

// Removes name in dir when it is a regular file no live run holds: its lock
// taken without waiting, and the name checked to be still that file.
void remove_if_stale(int dir, const char *name, const fs::path &directory,
                     const warning_callback &warn) {
    descriptor file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.is_open()) return;  // a link, or another user's: not one to remove
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return;  // alive, or no locks to tell by
    if (!still_named(dir, name, file.get())) return;
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT)
        warn("cannot remove a stale temporary file (unlink): " + std::string(std::strerror(errno)) +
             ": " + (directory / name).string());
}

}  // namespace

noted_name::noted_name(const std::string &path) {
    if (path.size() >= PATH_MAX) fail("cannot note a temporary file's name", path, ENAMETOOLONG);
    for (int i = 0; i < removal_slot_count; ++i) {
        removal_slot &slot = removal_slots[i];
        if (slot.used) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);  // the name before the mark
        slot.used = 1;
        slot_ = i;
        return;
    }
    fail("cannot note a temporary file's name: too many at once", path, EMFILE);
}

noted_name &noted_name::operator=(noted_name &&other) noexcept {
    if (this != &other) {
        forget();
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

void noted_name::forget() {
    if (slot_ >= 0) removal_slots[slot_].used = 0;
    slot_ = -1;
}

bool is_own_temporary(std::string_view name) {
    return quennate_runtime::is_temporary_name(name.data(), name.size(), temporary_prefix);
}

void remove_temporaries_on_signals() {
    for (int signal : removing_signals) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) != 0) continue;
        if (now.sa_handler == SIG_IGN) continue;  // nohup, or a background job: stays ignored
        struct sigaction action {};
        action.sa_handler = remove_noted_names_and_die;
        action.sa_mask = removing_signal_set();
        action.sa_flags = SA_RESETHAND;
        ::sigaction(signal, &action, nullptr);
    }
}

void remove_stale_temporaries(const fs::path &directory, const warning_callback &warn) {
    descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.is_open()) return;  // none yet; or writing there fails next, and says why
    int copy = ::dup(dir.get());
    DIR *stream = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!stream) {
        if (copy >= 0) ::close(copy);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent *child = ::readdir(stream))
        if (is_own_temporary(child->d_name)) stale.emplace_back(child->d_name);
    ::closedir(stream);
    for (const std::string &name : stale) remove_if_stale(dir.get(), name.c_str(), directory, warn);
}

directory_lock::directory_lock(const fs::path &directory)
    : path_((directory / lock_file_name).string()) {
    auto cannot = [&](const char *what, int error) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        fail(what, path_, error);
    };
    // Opened without O_CREAT where it exists: another user's lock file in a
    // sticky directory is refused to O_CREAT under protected_regular.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0 && errno == ENOENT)
            fd_ = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0 && (errno == ENOENT || errno == EEXIST)) continue;  // removed or made meanwhile
        if (fd_ < 0) cannot("cannot lock the output directory (open)", errno);
        struct stat status {};
        if (::fstat(fd_, &status) != 0) cannot("cannot lock the output directory (fstat)", errno);
        if (!S_ISREG(status.st_mode))
            cannot("cannot lock the output directory, the lock file is not a regular file", EINVAL);
        int locked;
        while ((locked = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            // A filesystem without locks: the runs go unordered, as without one.
            if (errno == EOPNOTSUPP || errno == ENOLCK || errno == ENOSYS || errno == EINVAL) {
                ::close(fd_);
                fd_ = -1;
                ::unlink(path_.c_str());  // locks nothing there, and is not to be left
                return;
            }
            cannot("cannot lock the output directory (flock)", errno);
        }
        // The run before may have removed it while this one waited: then
        // the lock is on a file no other run will look at.
        struct stat named {};
        if (::lstat(path_.c_str(), &named) == 0 && same_file(named, status)) {
            noted_ = noted_name(path_);
            return;
        }
        ::close(fd_);
        fd_ = -1;
    }
    fail("cannot lock the output directory: the lock file keeps changing", path_, EAGAIN);
}

// Removed while still held, so that whoever waits on it sees it gone and
// takes the next one. One this user may not remove (another's, in a sticky
// directory) stays for its owner's next run.
directory_lock::~directory_lock() {
    noted_.forget();  // first: a signal now leaves the file, never takes a successor's
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
}

pending_file::pending_file(fs::path target) : target_(std::move(target)) {
    buffer_.reserve(flush_threshold + piece_limit + 64);  // before there is a file to leave behind
    fs::path directory = directory_of(target_);
    descriptor dir = open_directory_of(target_);
    fd_ = open_unnamed(dir.get());
    if (fd_ < 0) {
        char created[quennate_runtime::temporary_name_room];
        removing_signals_held held;  // no signal between the name made and noted
        fd_ = open_named(dir.get(), created);
        if (fd_ < 0) fail("cannot create a temporary file for the output (open)", target_, errno);
        named_ = (directory / created).string();
        try {
            noted_ = noted_name(named_);
        } catch (...) {
            ::close(fd_);
            ::unlink(named_.c_str());
            throw;
        }
    }
    if (::fchmod(fd_, default_file_mode()) != 0) {
        int error = errno;
        ::close(fd_);
        if (!named_.empty()) ::unlink(named_.c_str());
        fail("cannot set the temporary file's permission bits (fchmod)", target_, error);
    }
}

// Only on the way out of a failed run: publish_all closes and checks.
pending_file::~pending_file() {
    if (fd_ >= 0) ::close(fd_);
    if (!named_.empty()) ::unlink(named_.c_str());
}

void pending_file::put(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= flush_threshold) flush();
}

text_sink pending_file::sink() {
    return [this](std::string_view text) { put(text); };
}

void pending_file::flush() {
    errno = 0;
    if (!quennate_runtime::write_all(
            fd_, reinterpret_cast<const unsigned char *>(buffer_.data()), buffer_.size()))
        fail("cannot write (write)", target_, errno != 0 ? errno : EIO);
    buffer_.clear();
}

void pending_file::finish() { flush(); }

// In passes, so that everything that can fail before a target changes
// does: compare, name each new file beside its target, close each (some
// filesystems, NFS on a full server among them, report a failed write only
// then; a duplicate is closed, every close asking the filesystem, so that
// the file stays held) and keep each old file under a second name. Only
// then the renames, and should one fail, the targets already replaced get
// their old files back.
void publish_all(const std::vector<pending_file *> &files) {
    std::vector<pending_file *> changed;
    for (pending_file *file : files)
        if (!already_there(file->fd_, file->target_)) changed.push_back(file);
    for (pending_file *file : changed)
        if (file->named_.empty()) {
            removing_signals_held held;  // no signal between the link and its note
            file->named_ = link_under_temporary_name(file->fd_, file->target_);
            file->noted_ = noted_name(file->named_);
        }
    for (pending_file *file : files) {
        int copy = ::fcntl(file->fd_, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) fail("cannot write (fcntl F_DUPFD)", file->target_, errno);
        if (::close(copy) != 0) fail("cannot write (close)", file->target_, errno);
    }
    std::vector<fs::path> targets;
    std::vector<kept_original> originals;
    targets.reserve(changed.size());  // no allocation between a link made and noted
    originals.reserve(changed.size());
    try {
        for (pending_file *file : changed) {
            targets.push_back(file->target_);
            originals.push_back(keep_original(file->target_));
        }
    } catch (...) {
        drop_linked(originals);
        throw;
    }
    removing_signals_held held;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        int error = put_in_place(changed[i]->named_, targets[i], originals[i]);
        if (error != 0) {
            std::string trouble = put_back(targets, originals, i);
            std::string what = "cannot replace (rename)";
            if (!trouble.empty()) what += " (" + trouble + ")";
            fail(what.c_str(), targets[i], error);
        }
        changed[i]->named_.clear();
        changed[i]->noted_.forget();
    }
    for (pending_file *file : files) {
        ::close(file->fd_);  // its errors were heard from the duplicate
        file->fd_ = -1;
    }
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (originals[i].held && ::unlink(originals[i].name.c_str()) != 0)
            fail("cannot remove the old file's second name (unlink)", originals[i].name, errno);
        originals[i].held = false;
        originals[i].noted.forget();
    }
}

}  // namespace quennate
