/* A passthrough filesystem whose close fails late: writes are accepted and
 * reach the backing directory, but closing a file that was written reports
 * an error (ENOSPC unless told otherwise), as NFS does on a full server. It
 * lets tests show that a failure reported only at close never replaces good
 * data.
 *
 *   late_failing_fs [--fail=GLOB] [--error=NAME] [--no-hard-links] SOURCE MOUNTPOINT
 *                   [FUSE OPTIONS...]
 *
 * SOURCE is opened before mounting, so MOUNTPOINT may be SOURCE itself: the
 * directory then looks the same through the mount and keeps what was done
 * there once unmounted. A close fails when its descriptor wrote at least one
 * byte and the file's path below the mount, as it was opened, matches GLOB
 * (fnmatch, "*" matching "/" too; default "*"). NAME is ENOSPC, EIO, EDQUOT
 * or EFBIG. With --no-hard-links, link() fails with EPERM, as on FAT and
 * other filesystems that have none. Run as root, each request is carried out with the caller's user
 * and group ids, so with "-o allow_other,default_permissions" other users
 * meet their own permissions. Unmount with fusermount3 -u (or umount).
 */
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

static int source_fd = -1;
static const char *fail_pattern = "*";
static int late_error = ENOSPC;
static int hard_links = 1;

/* An open file: its descriptor below SOURCE, and whether its close fails. */
struct handle {
    int fd;
    int written;
    int failing;
};

static struct handle *handle_of(struct fuse_file_info *fi) {
    return (struct handle *)(uintptr_t)fi->fh;
}

/* The path below SOURCE: "/a/b" is "a/b", "/" is ".". */
static const char *relative(const char *path) { return path[1] ? path + 1 : "."; }

/* The checks of the backing filesystem apply to the caller, not to root. */
static void as_caller(void) {
    if (geteuid() != 0) return;
    struct fuse_context *context = fuse_get_context();
    setfsgid(context->gid);
    setfsuid(context->uid);
}

static int result(int status) { return status < 0 ? -errno : 0; }

static void *on_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    (void)conn;
    cfg->use_ino = 1;
    /* Unlinking an open file removes it, instead of renaming it to
       .fuse_hidden..., which would show as a file left behind. */
    cfg->hard_remove = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return NULL;
}

static int on_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    as_caller();
    if (fi) return result(fstat(handle_of(fi)->fd, st));
    return result(fstatat(source_fd, relative(path), st, AT_SYMLINK_NOFOLLOW));
}

static int on_access(const char *path, int mask) {
    as_caller();
    return result(faccessat(source_fd, relative(path), mask, 0));
}

static int on_readlink(const char *path, char *buffer, size_t size) {
    as_caller();
    ssize_t got = readlinkat(source_fd, relative(path), buffer, size - 1);
    if (got < 0) return -errno;
    buffer[got] = '\0';
    return 0;
}

static int on_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    as_caller();
    int fd = openat(source_fd, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR *directory = fdopendir(fd);
    if (!directory) {
        int error = errno;
        close(fd);
        return -error;
    }
    struct dirent *item;
    while ((item = readdir(directory)) != NULL) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = item->d_ino;
        st.st_mode = (mode_t)DTTOIF(item->d_type);
        if (fill(buffer, item->d_name, &st, 0, 0)) break;
    }
    closedir(directory);
    return 0;
}

static int on_mknod(const char *path, mode_t mode, dev_t device) {
    as_caller();
    return result(mknodat(source_fd, relative(path), mode, device));
}

static int on_mkdir(const char *path, mode_t mode) {
    as_caller();
    return result(mkdirat(source_fd, relative(path), mode));
}

static int on_unlink(const char *path) {
    as_caller();
    return result(unlinkat(source_fd, relative(path), 0));
}

static int on_rmdir(const char *path) {
    as_caller();
    return result(unlinkat(source_fd, relative(path), AT_REMOVEDIR));
}

static int on_symlink(const char *target, const char *path) {
    as_caller();
    return result(symlinkat(target, source_fd, relative(path)));
}

static int on_rename(const char *from, const char *to, unsigned int flags) {
    as_caller();
    return result(renameat2(source_fd, relative(from), source_fd, relative(to), flags));
}

static int on_link(const char *from, const char *to) {
    if (!hard_links) return -EPERM;
    as_caller();
    return result(linkat(source_fd, relative(from), source_fd, relative(to), 0));
}

static int on_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
    as_caller();
    if (fi) return result(fchmod(handle_of(fi)->fd, mode));
    return result(fchmodat(source_fd, relative(path), mode, 0));
}

static int on_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
    as_caller();
    if (fi) return result(fchown(handle_of(fi)->fd, uid, gid));
    return result(fchownat(source_fd, relative(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int on_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
    as_caller();
    if (fi) return result(ftruncate(handle_of(fi)->fd, size));
    int fd = openat(source_fd, relative(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    int status = result(ftruncate(fd, size));
    close(fd);
    return status;
}

static int on_utimens(const char *path, const struct timespec times[2], struct fuse_file_info *fi) {
    as_caller();
    if (fi) return result(futimens(handle_of(fi)->fd, times));
    return result(utimensat(source_fd, relative(path), times, AT_SYMLINK_NOFOLLOW));
}

static int keep_open(const char *path, int fd, struct fuse_file_info *fi) {
    if (fd < 0) return -errno;
    struct handle *handle = malloc(sizeof *handle);
    if (!handle) {
        close(fd);
        return -ENOMEM;
    }
    handle->fd = fd;
    handle->written = 0;
    handle->failing = fnmatch(fail_pattern, relative(path), 0) == 0;
    fi->fh = (uint64_t)(uintptr_t)handle;
    return 0;
}

static int on_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    as_caller();
    return keep_open(path, openat(source_fd, relative(path), fi->flags | O_CLOEXEC, mode), fi);
}

static int on_open(const char *path, struct fuse_file_info *fi) {
    as_caller();
    return keep_open(path, openat(source_fd, relative(path), fi->flags | O_CLOEXEC), fi);
}

static int on_read(const char *path, char *buffer, size_t size, off_t offset,
                   struct fuse_file_info *fi) {
    (void)path;
    ssize_t got = pread(handle_of(fi)->fd, buffer, size, offset);
    return got < 0 ? -errno : (int)got;
}

static int on_write(const char *path, const char *buffer, size_t size, off_t offset,
                    struct fuse_file_info *fi) {
    (void)path;
    struct handle *handle = handle_of(fi);
    ssize_t done = pwrite(handle->fd, buffer, size, offset);
    if (done < 0) return -errno;
    if (done > 0) handle->written = 1;
    return (int)done;
}

/* Called at every close of a descriptor: the one place a late error can be
   reported, as a network filesystem reports its failed write-back. */
static int on_flush(const char *path, struct fuse_file_info *fi) {
    (void)path;
    struct handle *handle = handle_of(fi);
    return handle->written && handle->failing ? -late_error : 0;
}

static int on_release(const char *path, struct fuse_file_info *fi) {
    (void)path;
    struct handle *handle = handle_of(fi);
    close(handle->fd);
    free(handle);
    return 0;
}

static int on_fsync(const char *path, int data_only, struct fuse_file_info *fi) {
    (void)path;
    int fd = handle_of(fi)->fd;
    return result(data_only ? fdatasync(fd) : fsync(fd));
}

static int on_statfs(const char *path, struct statvfs *st) {
    (void)path;
    return result(fstatvfs(source_fd, st));
}

static const struct fuse_operations operations = {
    .init = on_init,
    .getattr = on_getattr,
    .access = on_access,
    .readlink = on_readlink,
    .readdir = on_readdir,
    .mknod = on_mknod,
    .mkdir = on_mkdir,
    .unlink = on_unlink,
    .rmdir = on_rmdir,
    .symlink = on_symlink,
    .rename = on_rename,
    .link = on_link,
    .chmod = on_chmod,
    .chown = on_chown,
    .truncate = on_truncate,
    .utimens = on_utimens,
    .create = on_create,
    .open = on_open,
    .read = on_read,
    .write = on_write,
    .flush = on_flush,
    .release = on_release,
    .fsync = on_fsync,
    .statfs = on_statfs,
};

static int error_named(const char *name) {
    static const struct {
        const char *name;
        int number;
    } known[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG}};
    for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i)
        if (strcmp(name, known[i].name) == 0) return known[i].number;
    return 0;
}

static int usage(const char *problem) {
    fprintf(stderr,
            "late_failing_fs: %s\n"
            "usage: late_failing_fs [--fail=GLOB] [--error=ENOSPC|EIO|EDQUOT|EFBIG] "
            "[--no-hard-links] SOURCE MOUNTPOINT [FUSE OPTIONS...]\n",
            problem);
    return 2;
}

int main(int argc, char **argv) {
    int at = 1;
    for (; at < argc && strncmp(argv[at], "--", 2) == 0 && argv[at][2] != '\0'; ++at) {
        if (strncmp(argv[at], "--fail=", 7) == 0) {
            fail_pattern = argv[at] + 7;
        } else if (strcmp(argv[at], "--no-hard-links") == 0) {
            hard_links = 0;
        } else if (strncmp(argv[at], "--error=", 8) == 0) {
            late_error = error_named(argv[at] + 8);
            if (!late_error) return usage("unknown error name");
        } else {
            return usage("unknown option");
        }
    }
    if (argc - at < 2) return usage("SOURCE and MOUNTPOINT are needed");
    source_fd = open(argv[at], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (source_fd < 0) {
        fprintf(stderr, "late_failing_fs: cannot open %s: %s\n", argv[at], strerror(errno));
        return 1;
    }
    /* The kernel has applied the caller's umask already. */
    umask(0);
    /* fuse_main takes the program name, then MOUNTPOINT and the options. */
    argv[at] = argv[0];
    return fuse_main(argc - at, argv + at, &operations, NULL);
}
