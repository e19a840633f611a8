// The POSIX side of the system layer.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "common/core/utils/aes.hpp"
#include "common/core/utils/settings.hpp"
#include "common/system/fault_plan.hpp"
#include "common/system/platform_rules.hpp"
#include "common/system/read_loop.hpp"
#include "common/system/system.hpp"

namespace sys {
namespace {

std::string systemText(int err) { return utils::ErrnoText(err); }

std::unexpected<utils::Error> fileError(std::string_view op, const std::string& name, int err) {
    return utils::Fail(std::string(op) + " " + name + ": " + systemText(err));
}

// Writes everything, going on after partial writes; returns 0 or the errno.
int writeAll(int fd, const unsigned char* p, std::size_t n) {
    constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
    while (n > 0) {
        std::size_t chunk = n < kMaxChunk ? n : kMaxChunk;
        if (faultPlan && faultPlan->write) {
            long long take = faultPlan->write(chunk);
            if (take < 0) return ENOSPC;
            chunk = std::min(chunk, static_cast<std::size_t>(take));
        }
        ssize_t w = ::write(fd, p, chunk);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

int openRetrying(const char* name, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(name, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(), fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

// A name for a temporary file, of a fixed length whatever the output's name.
std::string temporaryName(std::string_view prefix) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[10] = {};
    if (!utils::FillRandom(random)) {
        // Exclusive creation keeps a guessed name harmless; the clock only spreads names.
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        std::memcpy(random, &ts.tv_nsec, std::min(sizeof random, sizeof ts.tv_nsec));
    }
    std::string name(prefix);
    for (unsigned char b : random) name += kChars[b % (sizeof kChars - 1)];
    return name + ".tmp";
}

FileIdentity identityOf(const struct stat& st) {
    FileIdentity id;
    id.volume = static_cast<unsigned long long>(st.st_dev);
    static_assert(sizeof st.st_ino <= sizeof id.id);
    std::memcpy(id.id, &st.st_ino, sizeof st.st_ino);
    return id;
}

int closeFile(int fd) {
    int r = ::close(fd);
    if (r == 0 && faultPlan && faultPlan->closeFails && faultPlan->closeFails()) {
        errno = EIO;
        return -1;
    }
    return r;
}

}  // namespace

FaultPlan* faultPlan = nullptr;

namespace {
// The standard streams that the caller had closed when the process started.
bool closedAtStart[3] = {};
}  // namespace

namespace {

// What InitProcess changed, as the process had it, for a program run in its place.
rlimit startCore{};
struct sigaction startPipe {};
sigset_t startMask;

void protect() {
    // Only the soft limit, so that it can be put back for a program run in its place; a
    // process that is not dumpable leaves no core file anyway.
    const rlimit noCore{0, startCore.rlim_max};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

extern "C" char** environ;

void InitProcess() {
    // Before any secret is read: no core file of this process, and no other process of
    // the same user reads its memory or its environment (which holds the key material).
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ::getrlimit(RLIMIT_CORE, &startCore);
    ::sigaction(SIGPIPE, nullptr, &startPipe);
    ::sigprocmask(SIG_SETMASK, nullptr, &startMask);
    protect();
    // A standard stream the caller closed is opened on /dev/null, so that no file the
    // tool opens takes its place and receives screens or messages; writes to it still
    // fail as writes to a closed stream do.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            closedAtStart[fd] = true;
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) ::close(null);  // lowest free number is fd itself
        }
}

utils::SecretStrings Arguments(int argc, char** argv) {
    utils::SecretStrings args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

std::string ProgramName(std::string_view first) { return PosixBaseName(first); }

namespace {

// Reads fd to its end into out (see ReadWholeFile); read failures name the file name.
Result<void> readToEnd(int fd, const std::string& name, utils::SecureBytes& out,
                       const std::function<std::size_t(std::size_t)>& capacityFor, FileIdentity* identity) {
    struct stat st {};
    std::size_t reported = 0;
    const bool known = ::fstat(fd, &st) == 0;
    if (known && S_ISREG(st.st_mode) && st.st_size > 0) reported = static_cast<std::size_t>(st.st_size);
    if (identity && known) *identity = identityOf(st);
    int err = 0;
    ReadEnd end = ReadToEnd(out, reported, capacityFor, [&](unsigned char* p, std::size_t room) -> long long {
        for (;;) {
            ssize_t r = ::read(fd, p, room);
            if (r >= 0) return r;
            if (errno != EINTR) return err = errno, -1;
        }
    });
    if (end == ReadEnd::OutOfMemory) err = ENOMEM;
    if (end != ReadEnd::Done) return fileError("read", name, err);
    return {};
}

}  // namespace

Result<void> ReadWholeFile(const std::string& name, utils::SecureBytes& out,
                           const std::function<std::size_t(std::size_t)>& capacityFor, FileIdentity* identity) {
    Fd fd(openRetrying(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fileError("open", name, errno);
    return readToEnd(fd.get(), name, out, capacityFor, identity);
}

Result<void> CheckKeyFilesAreNotStandardInput(std::string_view reader) {
    struct stat in {};
    if (::fstat(STDIN_FILENO, &in) != 0) return {};
    for (const auto& s : utils::kKeySettingNames) {
        if (!s.file) continue;
        const std::string path = utils::KeyFileSettingPath(s.name);
        struct stat st {};
        if (!path.empty() && ::stat(path.c_str(), &st) == 0 && st.st_dev == in.st_dev && st.st_ino == in.st_ino)
            return utils::Fail(std::string(s.name) + ": " + path + " is standard input, which " + std::string(reader) +
                               " reads too");
    }
    return {};
}

Result<void> ReadStandardInput(utils::SecureBytes& out) {
    if (closedAtStart[STDIN_FILENO]) return fileError("read", "standard input", EBADF);
    return readToEnd(STDIN_FILENO, "standard input", out, {}, nullptr);
}

namespace {

// Opens the output by its name, links followed by the system with every protection it
// applies to them (a link planted in a sticky world-writable folder is refused there).
Fd openOutput(const std::string& name, int flags, mode_t mode = 0) {
    if (faultPlan && faultPlan->openOutput)
        if (int err = faultPlan->openOutput(name); err != 0) return errno = err, Fd();
    return Fd(openRetrying(name.c_str(), flags, mode));
}

// The system's own answer for a name that ends in "/" (a folder, there or not), from an
// open that cannot create anything: "is a directory", "not a directory", ...
int trailingSlashError(const std::string& name) {
    Fd fd(openRetrying(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    return fd ? EISDIR : errno;
}

// Writes what source gives to fd; 0 or the errno.
int writeSource(int fd, const ChunkSourceMaker& source) {
    ChunkSource next = source();
    int err = 0;
    for (auto chunk = next(); err == 0 && !chunk.empty(); chunk = next())
        err = writeAll(fd, chunk.data(), chunk.size());
    return err;
}

// 0 when size bytes fit in the regular file fd, without changing a byte of it: the
// file-size limit, then the space, reserved beyond the file's end where the file system
// can reserve (its size stays what it is); otherwise the errno a write would meet.
int reserve(int fd, std::size_t size) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        return EFBIG;
    if (size == 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
    return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINTR ? 0 : errno;
}

// Flushes what fd holds to the disk (fdatasync: the data and what reading it needs; fsync
// for a folder); 0 or the errno.
int flush(int fd, const char* what) {
    if (faultPlan && faultPlan->flush)
        if (int err = faultPlan->flush(what); err != 0) return err;
    const bool folder = std::strcmp(what, "folder") == 0;
    int r;
    do r = folder ? ::fsync(fd) : ::fdatasync(fd);
    while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

// Writes into the opened output itself, under an exclusive lock that fails at once when
// another process holds one. A regular file is first known to take the new content, then
// written over from its start and cut to the new length only at the end, so that a
// failure before the first byte leaves it as it was.
Result<void> writeInPlace(const std::string& name, Fd fd, const struct stat& st, std::size_t size,
                          const ChunkSourceMaker& source, Durability durability) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return fileError("open", name, EWOULDBLOCK);
    // (A file system or a file that takes no lock, a device or some network file systems,
    // is written without one.)
    const bool regular = S_ISREG(st.st_mode);
    if (regular)
        if (int err = reserve(fd.get(), size); err != 0) return fileError("write", name, err);
    int err = writeSource(fd.get(), source);
    if (err == 0 && regular && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) err = errno;
    const int flushed = err == 0 && regular && durability == Durability::Durable ? flush(fd.get(), "file") : 0;
    const int closed = closeFile(fd.release());
    if (err != 0) return fileError("write", name, err);
    if (flushed != 0) return fileError("fsync", name, flushed);
    if (closed != 0 && errno != EINTR) return fileError("close", name, errno);
    return {};
}

// Gives the new file what the old one has: owner and group, permission bits, extended
// attributes (ACLs among them). False when one of them cannot be carried over.
bool carryOver(int from, int to, const struct stat& st) {
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(to, st.st_uid, st.st_gid) != 0) return false;
    if (::fchmod(to, st.st_mode & 07777) != 0) return false;
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(from, names.data(), names.size());
    if (size < 0) return false;
    names.resize(static_cast<std::size_t>(size));
    for (std::size_t pos = 0; pos < names.size();) {
        const char* attr = names.c_str() + pos;
        pos += std::strlen(attr) + 1;
        ssize_t n = ::fgetxattr(from, attr, nullptr, 0);
        if (n < 0) return false;
        std::string value(static_cast<std::size_t>(n), '\0');
        n = ::fgetxattr(from, attr, value.data(), value.size());
        if (n < 0 || ::fsetxattr(to, attr, value.data(), static_cast<std::size_t>(n), 0) != 0) return false;
    }
    return true;
}

// Where a replacing write puts its temporary file and what it renames over: a folder
// and a name in it.
struct Place {
    Fd folder;
    std::string base;
};

// The last component of a name ("" for a name that ends in "/").
std::string lastComponentOf(const std::string& name) {
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

Fd openFolder(const std::string& folder) { return Fd(openRetrying(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// The place of the file that fd reaches, found from what the system opened (its path
// through /proc, or the name itself where it is no link), and only where that place
// still holds this very file. False otherwise: the file is then written in place.
bool placeOfOpened(const std::string& name, int fd, const struct stat& st, Place& place) {
    std::string path(4096, '\0');
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(self.c_str(), path.data(), path.size());
    if (n > 0 && static_cast<std::size_t>(n) < path.size() && path[0] == '/') {
        path.resize(static_cast<std::size_t>(n));
    } else {
        struct stat lst {};
        if (::lstat(name.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode)) return false;
        path = name;
    }
    place.base = lastComponentOf(path);
    place.folder = openFolder(PosixFolderOf(path));
    struct stat there {};
    return place.folder && !place.base.empty() &&
           ::fstatat(place.folder.get(), place.base.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           identityOf(there) == identityOf(st);
}

// A new file of a random name in folder, created exclusively: its descriptor (name set
// to its name), or an empty one with errno.
Fd createTemporary(int folder, std::string_view prefix, mode_t mode, std::string& name) {
    Fd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        name = temporaryName(prefix);
        fd = Fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd && errno != EEXIST && errno != EINTR) break;
    }
    return fd;
}

}  // namespace

Result<void> WriteWholeFile(const std::string& name, std::string_view prefix, std::size_t size,
                            const ChunkSourceMaker& source, const NotInto* notInto, Durability durability) {
    if (faultPlan && faultPlan->beforeWrite) faultPlan->beforeWrite();
    if (name.ends_with('/')) return fileError("open", name, trailingSlashError(name));
    auto inPlace = [&](Fd fd, const struct stat& opened) {
        return writeInPlace(name, std::move(fd), opened, size, source, durability);
    };
    // The output is opened first, for its checks, never created or emptied here.
    Fd out = openOutput(name, O_WRONLY | O_CLOEXEC);
    bool made = false;
    if (!out) {
        if (errno != ENOENT) return fileError("open", name, errno);
        // A link to nothing: the system makes the file it names, as a plain open would.
        struct stat lst {};
        if (::lstat(name.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            out = openOutput(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (!out) return fileError("open", name, errno);
            made = true;
        }
    }
    struct stat st {};
    if (out && ::fstat(out.get(), &st) != 0) return fileError("open", name, errno);
    if (out && notInto && identityOf(st) == notInto->identity) return utils::Fail(notInto->message);
    // A device or a FIFO is written as it is; a file with other names would lose them.
    if (out && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) return inPlace(std::move(out), st);

    Place place;
    if (out) {
        if (!placeOfOpened(name, out.get(), st, place)) return inPlace(std::move(out), st);
    } else {
        place.base = lastComponentOf(name);
        if (place.base.empty()) return fileError("open", name, ENOENT);
        place.folder = openFolder(PosixFolderOf(name));
        if (!place.folder) return fileError("open", name, errno);
    }
    // Whatever fails below, a file the system made for a link to nothing goes again.
    auto failed = [&](Result<void> r) {
        if (made) ::unlinkat(place.folder.get(), place.base.c_str(), 0);
        return r;
    };

    std::string temp;
    Fd tfd = createTemporary(place.folder.get(), prefix, 0644, temp);
    if (!tfd) {
        // A writable output in a folder where nothing may be created is written in place;
        // any other failure (no space, an I/O error) ends the write.
        if (out && (errno == EACCES || errno == EPERM || errno == EROFS)) return inPlace(std::move(out), st);
        return failed(fileError("open", name, errno));
    }
    auto removeTemp = [&] { ::unlinkat(place.folder.get(), temp.c_str(), 0); };
    if (out && !made && !carryOver(out.get(), tfd.get(), st)) {
        tfd.reset();
        removeTemp();
        return inPlace(std::move(out), st);
    }
    const bool durable = durability == Durability::Durable;
    const int err = writeSource(tfd.get(), source);
    // The new content is on the disk before it takes the name, so that the name never
    // reaches an empty or partly written file after a power loss.
    const int flushed = err == 0 && durable ? flush(tfd.get(), "file") : 0;
    const int closed = closeFile(tfd.release());
    const int closeErr = closed != 0 ? errno : 0;
    if (err != 0 || flushed != 0 || (closed != 0 && closeErr != EINTR)) {
        removeTemp();
        return failed(err != 0       ? fileError("write", name, err)
                      : flushed != 0 ? fileError("fsync", name, flushed)
                                     : fileError("close", name, closeErr));
    }
    if (::renameat(place.folder.get(), temp.c_str(), place.folder.get(), place.base.c_str()) != 0) {
        const int code = errno;
        removeTemp();
        // A mount point or a bind-mounted file cannot be renamed over: in place, then.
        if (out && !made && (code == EXDEV || code == EBUSY)) return inPlace(std::move(out), st);
        return failed(fileError("write", name, code));
    }
    if (durable) {
        // The rename itself is on the disk once the folder is.
        Fd folder(::openat(place.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const int folderErr = folder ? flush(folder.get(), "folder") : errno;
        if (folderErr != 0) return fileError("fsync", name, folderErr);
    }
    return {};
}

namespace {

// Writes bytes to fd and makes it owner-only; 0 or the errno.
int fillOwnerOnly(int fd, std::span<const unsigned char> bytes) {
    if (::fchmod(fd, 0600) != 0) return errno;
    return writeAll(fd, bytes.data(), bytes.size());
}

// Links the unnamed file fd to name; 0 or the errno.
int linkUnnamed(int fd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return errno;
    // Without /proc, the handle itself (for a process allowed to name it).
    return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

}  // namespace

Result<void> WriteNewFile(const std::string& name, std::string_view prefix, std::span<const unsigned char> bytes) {
    // A name that cannot be made fails before any byte is written.
    if (name.empty()) return fileError("open", name, ENOENT);
    if (name.ends_with('/')) return fileError("open", name, trailingSlashError(name));
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) return fileError("open", name, EEXIST);
    if (errno != ENOENT) return fileError("open", name, errno);
    const std::string folder = PosixFolderOf(name);

    // An unnamed file: a run killed while it writes leaves nothing behind.
    Fd fd(openRetrying(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd) {
        if (int err = fillOwnerOnly(fd.get(), bytes); err != 0) return fileError("write", name, err);
        if (int err = linkUnnamed(fd.get(), name); err != 0) return fileError("open", name, err);
        if (closeFile(fd.release()) != 0 && errno != EINTR) {
            int code = errno;
            ::unlink(name.c_str());
            return fileError("close", name, code);
        }
        return {};
    }
    // Only a file system without unnamed files takes the named way.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fileError("open", name, errno);

    Fd dir = openFolder(folder);
    if (!dir) return fileError("open", name, errno);
    std::string temp;
    fd = createTemporary(dir.get(), prefix, 0600, temp);
    if (!fd) return fileError("open", name, errno);
    const int err = fillOwnerOnly(fd.get(), bytes);
    const int closed = closeFile(fd.release());
    const int closeErr = closed != 0 ? errno : 0;
    int linkErr = 0;
    if (err == 0 && (closed == 0 || closeErr == EINTR))
        linkErr = ::linkat(dir.get(), temp.c_str(), AT_FDCWD, name.c_str(), 0) == 0 ? 0 : errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    if (err != 0) return fileError("write", name, err);
    if (closed != 0 && closeErr != EINTR) return fileError("close", name, closeErr);
    if (linkErr != 0) return fileError("open", name, linkErr);
    return {};
}

std::span<const char* const> Environment(utils::SecretStrings&, std::vector<const char*>&) {
    std::size_t n = 0;
    while (environ && environ[n]) ++n;
    return {const_cast<const char* const*>(environ), n};
}

bool EnvironmentNamesIgnoreCase() { return false; }

namespace {

// The first line of a file (at most 4096 bytes of it), or nothing where it cannot be read.
std::optional<std::string> firstLineOf(const std::string& file) {
    Fd fd(openRetrying(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string line(4096, '\0');
    ssize_t n;
    do n = ::read(fd.get(), line.data(), line.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    line.resize(static_cast<std::size_t>(n));
    if (auto lf = line.find('\n'); lf != std::string::npos) line.resize(lf);
    return line;
}

// Calls f with every open descriptor from 3 on (those /proc/self/fd lists, else every
// number below the descriptor limit that is open).
template <class F>
void forEachDescriptorFrom3(F f) {
    std::vector<int> open;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            const int fd = std::atoi(e->d_name);
            if (fd >= 3 && fd != ::dirfd(d)) open.push_back(fd);
        }
        ::closedir(d);
    } else {
        rlimit lim{};
        const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? std::min<rlim_t>(lim.rlim_cur, 65536) : 1024;
        for (int fd = 3; fd < static_cast<int>(top); ++fd)
            if (::fcntl(fd, F_GETFD) != -1) open.push_back(fd);
    }
    for (int fd : open) f(fd);
}

// A program gets the descriptors it inherited (socket activation hands some over), but
// none of a key file that this run read: what the program may read is its own settings.
void closeKeyFileDescriptors() {
    const auto keyFiles = utils::KeyFilesRead();
    if (keyFiles.empty()) return;
    forEachDescriptorFrom3([&](int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return;
        for (const auto& k : keyFiles)
            if (k.device == st.st_dev && k.inode == st.st_ino) {
                ::close(fd);
                return;
            }
    });
}

// Starts file in this process's place as a shell would; returns only on failure, with the
// error of the run (its message and status).
outcome::Failure execAsAShellDoes(const std::string& program, const std::string& file, std::vector<char*>& argv,
                                  char* const* envp) {
    ::execve(file.c_str(), argv.data(), envp);
    int err = errno;
    if (err == ENOEXEC) {
        // No "#!" line: the exec family's fallback, through /bin/sh with the same arguments,
        // unless the first line holds a NUL byte (a program for another machine).
        const auto line = firstLineOf(file);
        if (!line || line->find('\0') == std::string::npos) {
            std::vector<char*> shell = {const_cast<char*>("/bin/sh"), const_cast<char*>(file.c_str())};
            shell.insert(shell.end(), argv.begin() + (argv.size() > 1 ? 1 : argv.size() - 1), argv.end());
            ::execve("/bin/sh", shell.data(), envp);
            err = errno;
        }
    }
    if (err == ENOENT || err == ENOTDIR) {
        // A file that is there and still "not found": its interpreter is missing.
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0)
            return outcome::Fail("program not found: " + program, outcome::Status::NotFound).error();
        const auto line = firstLineOf(file);
        if (line && line->starts_with("#!")) {
            std::string_view rest = std::string_view(*line).substr(2);
            rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
            const std::string interpreter(rest.substr(0, rest.find_first_of(" \t\r")));
            return outcome::Fail("interpreter not found: " + interpreter + " (of " + program + ")",
                                 outcome::Status::NotFound)
                .error();
        }
        return outcome::Fail("cannot start " + program + ": " + systemText(err), outcome::Status::NotFound).error();
    }
    struct stat st {};
    if (err == EACCES && ::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
    return outcome::Fail("cannot start " + program + ": " + systemText(err), outcome::Status::CannotStart).error();
}

}  // namespace

outcome::Result<int> RunProgram(const std::string& program, std::span<const std::string> args,
                                std::vector<const char*>& env, const std::function<void()>&) {
    // The vectors point into the strings, which exec hands over to the program.
    std::vector<char*> argv(args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) argv.data()[i] = const_cast<char*>(args[i].c_str());
    const char* path = nullptr;
    for (const char* e : env)
        if (e[0] == 'P' && std::strncmp(e, "PATH=", 5) == 0) {
            path = e + 5;
            break;
        }
    env.push_back(nullptr);
    char* const* envp = const_cast<char* const*>(env.data());

    // The program gets the process as it was started: core-file limit, SIGPIPE, signal
    // mask, and the standard streams that were closed closed again.
    ::setrlimit(RLIMIT_CORE, &startCore);
    ::sigaction(SIGPIPE, &startPipe, nullptr);
    ::sigprocmask(SIG_SETMASK, &startMask, nullptr);
    for (int fd = 0; fd <= 2; ++fd)
        if (closedAtStart[fd]) ::close(fd);
    closeKeyFileDescriptors();

    std::optional<outcome::Failure> failed;
    if (program.find('/') != std::string::npos) {
        failed = execAsAShellDoes(program, program, argv, envp);
    } else {
        // Empty entries and an empty or unset PATH search nothing: never the current folder.
        // The first candidate that is there ends the search, whatever its start gives.
        for (std::string_view rest = path ? path : "";;) {
            const auto colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            if (!dir.empty()) {
                const std::string candidate = std::string(dir) + "/" + program;
                struct stat st {};
                if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
                    failed = execAsAShellDoes(program, candidate, argv, envp);
                    break;
                }
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    protect();
    if (!failed) return outcome::Fail("program not found: " + program, outcome::Status::NotFound);
    return std::unexpected(std::move(*failed));
}

bool IsTerminal(Stream stream) {
    const int fd = stream == Stream::In ? STDIN_FILENO : stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
    return !closedAtStart[fd] && ::isatty(fd) == 1;
}

Result<void> WriteStream(Stream stream, std::string_view bytes) {
    const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
    int err =
        closedAtStart[fd] ? EBADF : writeAll(fd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (err != 0)
        return utils::Fail(std::string("write ") + (stream == Stream::Out ? "stdout" : "stderr") + ": " +
                           systemText(err));
    return {};
}

outcome::Result<void> WriteText(std::string_view bytes) {
    const int err = closedAtStart[STDOUT_FILENO]
                        ? EBADF
                        : writeAll(STDOUT_FILENO, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // A reader that has gone ends the run as SIGPIPE ends a process, unless the process
    // was started with SIGPIPE ignored: then it is an error like any other, as for cat.
    if (err == EPIPE && startPipe.sa_handler != SIG_IGN)
        return std::unexpected(outcome::Failure("", outcome::Status::Failure, outcome::Report::BrokenPipe));
    if (err != 0) return utils::Fail("write stdout: " + systemText(err));
    return {};
}

namespace {

// Ends the process as sig ends one (its default action), or gives the status a shell
// would show where the signal does not end it.
int endBySignal(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    return 128 + sig;
}

}  // namespace

int EndAfterBrokenPipe() { return endBySignal(SIGPIPE); }

std::string LocalTimestamp(std::optional<long long> t) {
    std::time_t now = t ? static_cast<std::time_t>(*t) : std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

namespace {

// A folder of this user's alone in memory: owned by the user, not open to others, on
// tmpfs or ramfs.
bool privateMemoryFolder(const char* path) {
    struct stat st {};
    struct statfs fs {};
    return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && ::statfs(path, &fs) == 0 &&
           (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

bool inMemory(const char* path) {
    struct statfs fs {};
    return ::statfs(path, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

// The private folder's cleanup runs in a signal handler too: every call below is
// async-signal-safe, on a descriptor of the folder opened beforehand, with no allocation.
struct PrivateFolderState {
    int fd = -1;
    char path[4096] = {};
    volatile pid_t editorGroup = 0;  // the running editor's process group, if one runs
};
PrivateFolderState privateFolder;
struct sigaction savedActions[NSIG];

// Every signal whose default action ends the process or dumps core, but SIGKILL and
// SIGSTOP (which cannot be caught).
constexpr int kEndingSignals[] = {SIGINT,    SIGQUIT, SIGHUP,  SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
                                  SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGSYS,  SIGTRAP, SIGIO,   SIGPWR,
                                  SIGSTKFLT, SIGSEGV, SIGBUS,  SIGABRT, SIGFPE,  SIGILL};

template <class F>
void forEachEndingSignal(F f) {
    for (int sig : kEndingSignals) f(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

void wipeAndRemoveSafely(int dir, const char* name) {
    static const unsigned char zeros[4096] = {};
    const int fd = ::openat(dir, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0) {
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            for (off_t left = st.st_size; left > 0;) {
                const ssize_t w = ::write(fd, zeros, static_cast<std::size_t>(std::min<off_t>(left, sizeof zeros)));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                left -= w;
            }
        ::close(fd);
    }
    ::unlinkat(dir, name, 0);
}

// Everything below dir goes: regular files zero-filled first, links removed as links,
// folders emptied then removed. Entries are read with getdents64 into the stack.
void removeBelowSafely(int dir, int depth) {
    struct Entry {
        unsigned long long ino;
        long long off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    alignas(8) char buf[2048];
    for (int pass = 0; pass < 64; ++pass) {
        bool removed = false;
        ::lseek(dir, 0, SEEK_SET);
        for (;;) {
            const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                const Entry* e = reinterpret_cast<const Entry*>(buf + at);
                at += e->reclen;
                const char* name = e->name;
                if ((name[0] == '.' && name[1] == '\0') || (name[0] == '.' && name[1] == '.' && name[2] == '\0'))
                    continue;
                struct stat st {};
                if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISDIR(st.st_mode)) {
                    const int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (sub >= 0) {
                        if (depth < 32) removeBelowSafely(sub, depth + 1);
                        ::close(sub);
                    }
                    ::unlinkat(dir, name, AT_REMOVEDIR);
                } else if (S_ISREG(st.st_mode)) {
                    wipeAndRemoveSafely(dir, name);
                } else {
                    ::unlinkat(dir, name, 0);
                }
                removed = true;
            }
        }
        if (!removed) return;
    }
}

void cleanUpPrivateFolder() {
    if (privateFolder.fd < 0) return;
    removeBelowSafely(privateFolder.fd, 0);
    ::close(privateFolder.fd);
    privateFolder.fd = -1;
    ::rmdir(privateFolder.path);
}

// Ends the process as sig ends one, after the private folder is gone. An editor that
// still runs is asked to end first, so that none outlives the run.
void endWithCleanup(int sig) {
    if (const pid_t group = privateFolder.editorGroup; group > 0) ::kill(-group, SIGTERM);
    cleanUpPrivateFolder();
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // a signal whose default action is now to be ignored
}

void onEndingSignal(int sig) { endWithCleanup(sig); }

// The handler's own stack: a stack overflow (SIGSEGV) cleans up too.
alignas(16) char handlerStack[64 * 1024];

void guardPrivateFolder() {
    stack_t alt{};
    alt.ss_sp = handlerStack;
    alt.ss_size = sizeof handlerStack;
    ::sigaltstack(&alt, nullptr);
    struct sigaction act {};
    act.sa_handler = onEndingSignal;
    act.sa_flags = SA_ONSTACK;
    sigfillset(&act.sa_mask);  // one cleanup at a time
    forEachEndingSignal([&](int sig) {
        ::sigaction(sig, nullptr, &savedActions[sig]);
        // A signal the caller had ignored stays ignored (SIGPIPE is ignored by InitProcess
        // for its writes: a closed reader is an error there, not an end).
        if (savedActions[sig].sa_handler != SIG_IGN) ::sigaction(sig, &act, nullptr);
    });
}

void unguardPrivateFolder() {
    forEachEndingSignal([](int sig) { ::sigaction(sig, &savedActions[sig], nullptr); });
}

// The process state an editor is started with: the one this process was started with,
// but no core file (a dump of the editor holds the plaintext), in its own process group.
void editorStartState() {
    const rlimit noCore{0, startCore.rlim_max};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::sigaction(SIGPIPE, &startPipe, nullptr);
    forEachEndingSignal([](int sig) { ::signal(sig, SIG_DFL); });
    ::signal(SIGTTOU, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &startMask, nullptr);
}

// Only the standard three descriptors reach the editor.
void closeFrom3() {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
    forEachDescriptorFrom3([](int fd) { ::close(fd); });
}

// Waits up to seconds for the child to end.
void waitAWhile(pid_t child, int seconds) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    timespec left{seconds, 0};
    for (int status = 0; ::waitpid(child, &status, WNOHANG) == 0;) {
        timespec start{}, now{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        if (::sigtimedwait(&chld, nullptr, &left) < 0 && errno == EAGAIN) return;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        left.tv_sec -= now.tv_sec - start.tv_sec;
        if (left.tv_sec <= 0) return;
    }
}

// The terminal of standard input, when this process's group holds it: the editor's group
// is given it while the editor runs.
bool holdsTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }

void giveTerminal(pid_t group) {
    // A process outside the foreground group that sets it is sent SIGTTOU: not here.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTTOU, &ignore, &old);
    ::tcsetpgrp(STDIN_FILENO, group);
    ::sigaction(SIGTTOU, &old, nullptr);
}

}  // namespace

Result<std::string> MakePrivateFolder(std::string_view prefix) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base;
    if (privateMemoryFolder(runtime))
        base = runtime;
    else if (inMemory("/dev/shm"))
        base = "/dev/shm";
    else if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp)
        base = tmp;
    else
        base = "/tmp";
    std::string folder = base + "/" + std::string(prefix) + "XXXXXX";
    if (folder.size() >= sizeof privateFolder.path)
        return utils::Fail("private folder: " + base + ": " + systemText(ENAMETOOLONG));
    // The handlers are in place before the folder exists, so no signal finds it unguarded.
    sigset_t all, before;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &before);
    if (!::mkdtemp(folder.data())) {
        const int err = errno;
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return utils::Fail("private folder: " + base + ": " + systemText(err));
    }
    std::memcpy(privateFolder.path, folder.c_str(), folder.size() + 1);
    privateFolder.fd = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (privateFolder.fd < 0) {
        const int err = errno;
        ::rmdir(folder.c_str());
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return utils::Fail("private folder: " + base + ": " + systemText(err));
    }
    guardPrivateFolder();
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    return folder;
}

bool Absent(const std::string& name) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 || errno != ENOENT) return false;
    return ::stat(PosixFolderOf(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> WritePrivateFile(const std::string& name, std::span<const unsigned char> bytes) {
    Fd fd(openRetrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fileError("open", name, errno);
    if (int err = writeAll(fd.get(), bytes.data(), bytes.size()); err != 0) return fileError("write", name, err);
    if (closeFile(fd.release()) != 0 && errno != EINTR) return fileError("close", name, errno);
    return {};
}

std::string InFolder(const std::string& folder, std::string_view name) { return folder + "/" + std::string(name); }

void RemovePrivateFolder(const std::string& folder) {
    sigset_t all, before;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &before);
    if (privateFolder.fd >= 0 && folder == privateFolder.path) {
        cleanUpPrivateFolder();
        unguardPrivateFolder();
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

Result<void> CheckEditorCommand(std::string_view, std::span<const char* const>) { return {}; }

void OnConsoleEvent(unsigned long) {}

DefaultEditorCommand DefaultEditor() { return {"vi", true}; }

std::string EditorProgramName(std::string_view command, std::span<const char* const> env) {
    const std::size_t start = std::min(command.size(), command.find_first_not_of(" \t"));
    const std::string first(command.substr(start, command.find_first_of(" \t", start) - start));
    if (first.empty()) return {};
    std::string found;
    if (first.find('/') != std::string::npos) {
        found = first;
    } else {
        std::string_view path;
        for (std::string_view e : env)
            if (e.starts_with("PATH=")) path = e.substr(5);
        for (std::string_view rest = path; found.empty();) {
            const auto colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            struct stat st {};
            const std::string candidate = std::string(dir) + "/" + first;
            if (!dir.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                found = candidate;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    char* real = found.empty() ? nullptr : ::realpath(found.c_str(), nullptr);
    if (!real) return {};
    const std::string name = PosixBaseName(real);
    std::free(real);
    return name;
}

Result<void> CheckWritable(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return {};  // a device or FIFO: the write itself tells
        Fd fd(openRetrying(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd) return fileError("open", name, errno);
        return {};
    }
    if (errno != ENOENT) return {};
    if (::access(PosixFolderOf(name).c_str(), W_OK | X_OK) != 0) return fileError("open", name, errno);
    return {};
}

Result<EditorEnd> RunEditor(std::string_view command, std::span<const std::string> args,
                            std::span<const char* const> env) {
    const std::string script = std::string(command) + " \"$@\"", name(command);
    std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                               const_cast<char*>(name.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<const char*> envp(env.begin(), env.end());
    envp.push_back(nullptr);

    // SIGCHLD, SIGHUP and SIGTERM are waited for here; Ctrl+C and Ctrl+\ are the editor's
    // (its group holds the terminal, and one sent to this process alone is ignored).
    sigset_t waited, before;
    sigemptyset(&waited);
    for (int sig : {SIGCHLD, SIGHUP, SIGTERM}) sigaddset(&waited, sig);
    ::sigprocmask(SIG_BLOCK, &waited, &before);
    struct sigaction ignore {
    }, oldInt{}, oldQuit{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &oldInt);
    ::sigaction(SIGQUIT, &ignore, &oldQuit);
    const bool terminal = holdsTerminal();
    auto restore = [&] {
        privateFolder.editorGroup = 0;
        if (terminal) giveTerminal(::getpgrp());
        ::sigaction(SIGINT, &oldInt, nullptr);
        ::sigaction(SIGQUIT, &oldQuit, nullptr);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
    };
    // No handler of this process runs in the child before exec puts defaults in place.
    sigset_t all, waiting;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &waiting);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        if (terminal) giveTerminal(::getpgrp());
        editorStartState();
        closeFrom3();
        ::execve("/bin/sh", argv.data(), const_cast<char* const*>(envp.data()));
        ::_exit(127);
    }
    ::sigprocmask(SIG_SETMASK, &waiting, nullptr);
    if (child < 0) {
        const int err = errno;
        restore();
        return utils::Fail("cannot start editor " + name + ": " + systemText(err));
    }
    // Both sides set the group, so that it exists whichever runs first.
    ::setpgid(child, child);
    privateFolder.editorGroup = child;
    if (terminal) giveTerminal(child);
    int status = 0;
    for (;;) {
        const int sig = ::sigwaitinfo(&waited, nullptr);
        if (sig == SIGCHLD || sig < 0) {
            const pid_t got = ::waitpid(child, &status, WNOHANG | WUNTRACED);
            if (got == child && WIFSTOPPED(status)) {
                // The editor was suspended (Ctrl+Z): so is this run, as a shell's job is;
                // once continued, the editor is too.
                if (terminal) giveTerminal(::getpgrp());
                ::kill(::getpid(), SIGSTOP);
                if (terminal) giveTerminal(child);
                ::kill(-child, SIGCONT);
                continue;
            }
            if (got == child) break;
            continue;
        }
        // Passed on to the editor's whole group, waited for a while, the private copy
        // cleaned up, then the end that the signal gives a process.
        ::kill(-child, sig);
        waitAWhile(child, 5);
        ::kill(-child, SIGKILL);
        privateFolder.editorGroup = 0;
        endWithCleanup(sig);
    }
    restore();
    if (WIFSIGNALED(status)) return EditorEnd{true, WTERMSIG(status)};
    return EditorEnd{false, WEXITSTATUS(status)};
}

std::optional<utils::SecureBytes> ReadLine(bool echo) {
    termios saved{};
    const bool quiet = !echo && ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
        termios off = saved;
        off.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &off);
    }
    utils::SecureBytes line;
    line.reserve(4096);
    bool any = false;
    for (;;) {
        unsigned char c;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        line.push_back(c);
    }
    if (quiet) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        (void)WriteStream(Stream::Err, "\n");
    }
    if (!any) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace sys
