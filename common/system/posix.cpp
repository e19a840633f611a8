// The POSIX side of the system layer.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/system/read_loop.hpp"
#include "common/system/system.hpp"

namespace sys {
namespace {

// The C library's description of err with its first letter in lower case.
std::string systemText(int err) {
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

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

// A name for a temporary file in folder, of a fixed length whatever the output's name.
std::string temporaryName(const std::string& folder, std::string_view prefix) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[10] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Exclusive creation keeps a guessed name harmless; the clock only spreads names.
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        std::memcpy(random, &ts.tv_nsec, std::min(sizeof random, sizeof ts.tv_nsec));
    }
    std::string name = folder + "/" + std::string(prefix);
    for (unsigned char b : random) name += kChars[b % (sizeof kChars - 1)];
    return name + ".tmp";
}

// A new file of a random name in folder, created exclusively: its descriptor (name set
// to its name), or -1 with errno.
int createTemporary(const std::string& folder, std::string_view prefix, mode_t mode, std::string& name) {
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        name = temporaryName(folder, prefix);
        fd = openRetrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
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

// Closes the temporary file temp after its write ended with err (0 or the errno); when
// either failed, removes it and gives the write or close message of the output name.
Result<void> finishTemporary(int fd, const std::string& temp, int err, const std::string& name) {
    const int closed = closeFile(fd);
    const int closeErr = closed != 0 ? errno : 0;
    if (err == 0 && (closed == 0 || closeErr == EINTR)) return {};
    ::unlink(temp.c_str());
    return err != 0 ? fileError("write", name, err) : fileError("close", name, closeErr);
}

}  // namespace

FaultPlan* faultPlan = nullptr;

namespace {
bool closedAtStart[3] = {};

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

Result<void> ReadWholeFile(const std::string& name, utils::SecureBytes& out,
                           const std::function<std::size_t(std::size_t)>& capacityFor, FileIdentity* identity) {
    int fd = openRetrying(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fileError("open", name, errno);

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
    ::close(fd);
    if (end == ReadEnd::OutOfMemory) err = ENOMEM;
    if (end != ReadEnd::Done) return fileError("read", name, err);
    return {};
}

namespace {

// The name a write reaches: symbolic links followed to the name they end at (which may
// not exist yet). 0 or the errno.
int resolveLinks(std::string& name) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = ::readlink(name.c_str(), target.data(), target.size());
        if (n < 0) return errno;
        target.resize(static_cast<std::size_t>(n));
        name = target.starts_with('/') || name.find('/') == std::string::npos ? target
                                                                              : PosixFolderOf(name) + "/" + target;
    }
    return ELOOP;
}

// Writes what source gives to fd; 0 or the errno.
int writeSource(int fd, const ChunkSourceMaker& source) {
    ChunkSource next = source();
    int err = 0;
    for (auto chunk = next(); err == 0 && !chunk.empty(); chunk = next())
        err = writeAll(fd, chunk.data(), chunk.size());
    return err;
}

// Writes into the opened output itself: emptied first if it is a regular file, under an
// exclusive lock that fails at once when another process holds one.
Result<void> writeInPlace(const std::string& name, int fd, const struct stat& st, const ChunkSourceMaker& source) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return fileError("open", name, EWOULDBLOCK);
    }
    // (A file system or a file that takes no lock, a device or some network file systems,
    // is written without one.) Only a regular file is emptied.
    if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        int code = errno;
        ::close(fd);
        return fileError("open", name, code);
    }
    int err = writeSource(fd, source);
    int closed = closeFile(fd);
    if (err != 0) return fileError("write", name, err);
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

}  // namespace

Result<void> WriteWholeFile(const std::string& name, const ChunkSourceMaker& source, const NotInto* notInto) {
    if (faultPlan && faultPlan->beforeWrite) faultPlan->beforeWrite();
    std::string target = name;
    if (int err = resolveLinks(target); err != 0) return fileError("open", name, err);

    // The output is opened first, for its checks; a new one is created only by the rename.
    int fd = openRetrying(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return fileError("open", name, errno);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
        int code = errno;
        ::close(fd);
        return fileError("open", name, code);
    }
    if (fd >= 0 && notInto && identityOf(st) == notInto->identity) {
        ::close(fd);
        return utils::Fail(notInto->message);
    }
    auto inPlace = [&]() -> Result<void> {
        if (fd < 0) {
            fd = openRetrying(target.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) return fileError("open", name, errno);
            if (::fstat(fd, &st) != 0) {
                int code = errno;
                ::close(fd);
                return fileError("open", name, code);
            }
        }
        return writeInPlace(name, fd, st, source);
    };
    // A device or a FIFO is written as it is; a file with other names would lose them.
    if (fd >= 0 && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) return inPlace();

    std::string temp;
    const int tfd = createTemporary(PosixFolderOf(target), ".env-encryptor-", 0644, temp);
    if (tfd < 0) {
        // A writable output in a folder where nothing may be created is written in place;
        // any other failure (no space, an I/O error) ends the write.
        if (errno == EACCES || errno == EPERM || errno == EROFS) return inPlace();
        int code = errno;
        if (fd >= 0) ::close(fd);
        return fileError("open", name, code);
    }
    if (fd >= 0 && !carryOver(fd, tfd, st)) {
        ::close(tfd);
        ::unlink(temp.c_str());
        return inPlace();
    }
    if (auto r = finishTemporary(tfd, temp, writeSource(tfd, source), name); !r) {
        if (fd >= 0) ::close(fd);
        return r;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        // A mount point or a bind-mounted file cannot be renamed over: in place, then.
        if (fd >= 0 && (code == EXDEV || code == EBUSY)) return inPlace();
        if (fd >= 0) ::close(fd);
        return fileError("write", name, code);
    }
    if (fd >= 0) ::close(fd);
    return {};
}

namespace {

// Writes bytes to fd and makes it owner-only; 0 or the errno.
int fillOwnerOnly(int fd, std::span<const unsigned char> bytes) {
    if (::fchmod(fd, 0600) != 0) return errno;
    return writeAll(fd, bytes.data(), bytes.size());
}

}  // namespace

Result<void> WriteNewFile(const std::string& name, std::span<const unsigned char> bytes) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) return fileError("open", name, EEXIST);
    const std::string folder = PosixFolderOf(name);

    // An unnamed file first: a run killed while it writes leaves nothing behind.
    int fd = openRetrying(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (int err = fillOwnerOnly(fd, bytes); err != 0) {
            ::close(fd);
            return fileError("write", name, err);
        }
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        int err = linked == 0 ? 0 : errno;
        if (linked != 0 && err != EEXIST) {
            // Without /proc, the handle itself (for a process allowed to name it).
            linked = ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
            err = linked == 0 ? 0 : errno;
        }
        if (linked == 0) {
            if (closeFile(fd) != 0 && errno != EINTR) {
                int code = errno;
                ::unlink(name.c_str());
                return fileError("close", name, code);
            }
            return {};
        }
        ::close(fd);
        if (err == EEXIST) return fileError("open", name, EEXIST);
        // Otherwise the named way below.
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return fileError("open", name, errno);
    }

    std::string temp;
    fd = createTemporary(folder, ".env-decryptor-", 0600, temp);
    if (fd < 0) return fileError("open", name, errno);
    if (auto r = finishTemporary(fd, temp, fillOwnerOnly(fd, bytes), name); !r) return r;
    int linked = ::link(temp.c_str(), name.c_str());
    int err = linked == 0 ? 0 : errno;
    ::unlink(temp.c_str());
    if (linked != 0) return fileError("open", name, err);
    return {};
}

std::span<const char* const> Environment(utils::SecretStrings&, std::vector<const char*>&) {
    std::size_t n = 0;
    while (environ && environ[n]) ++n;
    return {const_cast<const char* const*>(environ), n};
}

bool EnvironmentNamesIgnoreCase() { return false; }

Result<int> RunProgram(const std::string& program, std::span<const std::string> args, std::vector<const char*>& env) {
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

    int err = ENOENT;
    bool denied = false;
    if (program.find('/') != std::string::npos) {
        ::execve(program.c_str(), argv.data(), envp);
        err = errno;
    } else {
        // Empty entries and an empty or unset PATH search nothing: never the current folder.
        for (std::string_view rest = path ? path : "";;) {
            const auto colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            if (!dir.empty()) {
                const std::string candidate = std::string(dir) + "/" + program;
                ::execve(candidate.c_str(), argv.data(), envp);
                const int e = errno;
                // As shells do: go on past what is not there or may not be run here.
                if (e == EACCES) {
                    denied = true;
                } else if (e != ENOENT && e != ENOTDIR && e != ELOOP && e != ENAMETOOLONG) {
                    err = e;
                    break;
                }
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (err == ENOENT && denied) err = EACCES;
    }
    protect();
    if (err == ENOENT || err == ENOTDIR) return RunFailure("program not found: " + program, 127);
    return RunFailure("cannot start " + program + ": " + systemText(err), 126);
}

bool IsTerminal(Stream stream) {
    const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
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

std::string LocalTimestamp(std::optional<long long> t) {
    std::time_t now = t ? static_cast<std::time_t>(*t) : std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

void ReadSettings(std::span<const char* const> names, std::span<std::optional<utils::SecureBytes>> values) {
    // The C library's lookup, name by name, costs less than one pass of ours.
    for (std::size_t i = 0; i < names.size(); ++i) {
        values[i].reset();
        if (const char* v = std::getenv(names[i])) values[i].emplace(v, v + std::strlen(v));
    }
}

std::optional<std::string> GetSetting(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace sys
