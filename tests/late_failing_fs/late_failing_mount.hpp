// late_failing_fs mounted over a scratch directory for a test: the directory
// looks the same through the mount, writes into it succeed, and closing a
// file that was written fails (ENOSPC), as on NFS when the server's disk is
// full. Unmounted when the object goes; what was done through the mount is
// then in the directory itself.
#pragma once

#include <filesystem>
#include <string>

#include <sys/types.h>

namespace test_support {

struct late_failing_options {
    // Which files fail at close, by their path below the directory as they
    // were opened (fnmatch, "*" matching "/" too): "*" all, "" none.
    std::string fail = "*";
    std::string error = "ENOSPC";  // or EIO, EDQUOT, EFBIG
    bool hard_links = true;        // false: link() fails with EPERM, as on FAT
};

class late_failing_mount {
public:
    explicit late_failing_mount(std::filesystem::path directory, late_failing_options options = {});
    ~late_failing_mount();
    late_failing_mount(const late_failing_mount &) = delete;
    late_failing_mount &operator=(const late_failing_mount &) = delete;

    // False where this system cannot mount it; why_not() then says why, for
    // GTEST_SKIP (no /dev/fuse, not permitted, the program not built).
    bool mounted() const { return daemon_ > 0; }
    const std::string &why_not() const { return why_not_; }
    // Unmounts now (the destructor does it otherwise); true when it was done
    // and the filesystem's process has ended.
    bool unmount();

private:
    std::filesystem::path directory_;
    pid_t daemon_ = -1;
    std::string why_not_;
};

// The late_failing_fs program: $LATE_FAILING_FS_PROGRAM when set, else the
// one this build made; empty when it was not built (libfuse3 missing).
std::filesystem::path late_failing_fs_program();

}  // namespace test_support
