// The calls of the POSIX side that only Linux has: a port to another POSIX system
// replaces this file alone.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "common/system/posix_internal.hpp"
#include "common/system/threads.hpp"

namespace sys::posix {

void makeUndumpable() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

// Reserves blocks without changing the file's visible size (FALLOC_FL_KEEP_SIZE). Size 0 returns
// early because fallocate refuses a zero length with EINVAL.
int reserveSpace(int fd, std::size_t size) {
    if (size == 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
    // A file system that cannot reserve, or an interrupted call, counts as success: the
    // reservation is only an early check, and the writes still report a full disk.
    return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINTR ? 0 : errno;
}

bool pathOfDescriptor(int fd, std::string& path) {
    path.assign(4096, '\0');
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), path.data(), path.size());
    // readlink cuts a long path silently and adds no NUL, so a completely filled buffer counts as
    // truncated. Pipes and sockets give names without a leading slash. On false, path holds no
    // usable value.
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || path[0] != '/') return false;
    path.resize(static_cast<std::size_t>(n));
    return true;
}

Fd openFolder(const std::string& folder) { return Fd(openRetrying(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

Fd openUnnamed(const std::string& folder, mode_t mode) {
    return Fd(openRetrying(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
}

// linkat never replaces an existing name: that gives EEXIST.
int linkUnnamed(int fd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return errno;
    // Without /proc, the handle itself (for a process allowed to name it).
    return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

bool inMemory(const char* path) {
    struct statfs fs {};
    return ::statfs(path, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

bool listDescriptorsFrom3(std::vector<int>& out) {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        // atoi turns "." and ".." into 0, so this test drops them too. The listing's own
        // descriptor is left out because closedir ends it.
        if (fd >= 3 && fd != ::dirfd(d)) out.push_back(fd);
    }
    ::closedir(d);
    return true;
}

bool closeFrom3AtOnce() {
#ifdef SYS_close_range
    return ::syscall(SYS_close_range, 3u, ~0u, 0u) == 0;
#else
    return false;
#endif
}

namespace {
// Mirrors the kernel's getdents64 record, so field order and sizes must stay; name runs on past
// its one declared byte to a NUL.
struct Entry {
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};
}  // namespace

long readEntries(int dir, char* buf, std::size_t size) { return ::syscall(SYS_getdents64, dir, buf, size); }

// Moves at to the next record; at must be below the byte count readEntries returned.
const char* entryNameAt(const char* buf, long& at) {
    const Entry* e = reinterpret_cast<const Entry*>(buf + at);
    at += e->reclen;
    return e->name;
}

void reapOrphans(bool on) { ::prctl(PR_SET_CHILD_SUBREAPER, on ? 1 : 0, 0, 0, 0); }

std::size_t longestExecString() { return 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

std::string ownExecutable() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(n));
    return path;
}

}  // namespace sys::posix

namespace sys {

bool MapPages(void* p, std::size_t n) noexcept {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Start rounds up and end down, so no neighbour's page is touched: with 4096-byte pages, p =
    // 4352 and n = 12288 give 8192 to 16384, two pages.
    const auto start = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
    if (end <= start) return true;
    // Since Linux 5.14; EINVAL before.
    return ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE) == 0;
}

}  // namespace sys
