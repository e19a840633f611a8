// The POSIX side of the system layer: whole-file reads and the writer (replacing whole or
// in place, durable where asked), new owner-only files, and what a write is known to meet.
#include <sys/file.h>
#include <sys/xattr.h>

#include <functional>

#include "common/core/utils/settings.hpp"
#include "common/system/platform_rules.hpp"
#include "common/system/posix_internal.hpp"
#include "common/system/read_loop.hpp"

namespace sys {

using namespace posix;

namespace {

// Reads fd to its end into out (see ReadWholeFile); read failures name the file name.
// stated, where given, is the file's fstat already made.
Result<void> readToEnd(int fd, const std::string& name, utils::SecureBytes& out,
                       const std::function<std::size_t(std::size_t)>& capacityFor, FileIdentity* identity,
                       const struct stat* stated = nullptr) {
    struct stat st {};
    std::size_t reported = 0;
    const bool known = stated ? (st = *stated, true) : ::fstat(fd, &st) == 0;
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

Result<void> ReadWholeFile(const std::string& name, utils::SecureBytes& out, std::size_t largeFrom,
                           std::optional<FileAtOffsets>& large) {
    Fd fd(openRetrying(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fileError("open", name, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return readToEnd(fd.get(), name, out, {}, nullptr);
    if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) >= largeFrom) {
        large.emplace(FileAtOffsets(fd.release(), static_cast<unsigned long long>(st.st_size)));
        return {};
    }
    return readToEnd(fd.get(), name, out, {}, nullptr, &st);
}

std::optional<FileAtOffsets> FileAtOffsets::Open(const std::string& name) {
    Fd fd(openRetrying(name.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileAtOffsets(fd.release(), static_cast<unsigned long long>(st.st_size));
}

FileAtOffsets::FileAtOffsets(FileAtOffsets&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(other.size_) {}

FileAtOffsets::~FileAtOffsets() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool FileAtOffsets::ReadAt(unsigned long long offset, unsigned char* p, std::size_t n) const noexcept {
    while (n > 0) {
        const ssize_t r = ::pread(static_cast<int>(handle_), p, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r, n -= static_cast<std::size_t>(r), offset += static_cast<unsigned long long>(r);
    }
    return true;
}

Result<void> CheckKeyFilesAreNotStandardInput(std::string_view reader) {
    struct stat in {};
    if (::fstat(STDIN_FILENO, &in) != 0) return {};
    for (const auto& s : utils::kKeySettingNames) {
        if (s.form != utils::SettingForm::File) continue;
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

void WriteTurn::letGo() noexcept {
    if (Held()) ::close(static_cast<int>(std::exchange(handle_, kNone)));
}

std::optional<WriteTurn> TakeWriteTurn(const std::string& name, long long waitMs,
                                       const std::function<void()>& waiting) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const auto elapsedMs = [&] {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    };
    bool told = false;
    for (;;) {
        // Read-only, so that any file its reader may read can be locked; a FIFO's open
        // does not wait for a writer.
        Fd fd(openRetrying(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat locked {};
        if (!fd || ::fstat(fd.get(), &locked) != 0) {
            WriteTurn none;
            none.reachedNothing_ = !fd && errno == ENOENT;
            return none;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            // A file system that takes no lock (ENOLCK, EOPNOTSUPP; some network file
            // systems refuse a read-only descriptor with EBADF) is written without one.
            if (errno != EWOULDBLOCK && errno != EINTR) return WriteTurn{};
            if (elapsedMs() >= waitMs) return std::nullopt;
            if (!told && waiting) waiting();
            told = true;
            const timespec pause{0, 20 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        // The lock is on what was opened; the name may reach a file that replaced it.
        struct stat now {};
        if (::stat(name.c_str(), &now) == 0 && identityOf(now) != identityOf(locked)) continue;
        WriteTurn turn;
        turn.handle_ = fd.release();
        turn.identity_ = identityOf(locked);
        return turn;
    }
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

// Writes what next gives to fd, until an empty chunk; 0 or the errno.
int writeChunks(int fd, const ChunkSource& next) {
    int err = 0;
    for (auto chunk = next(); err == 0 && !chunk.empty(); chunk = next())
        err = writeAll(fd, chunk.data(), chunk.size());
    return err;
}
int writeSource(int fd, const ChunkSourceMaker& source) { return writeChunks(fd, source()); }

// 0 when size bytes fit in the regular file fd, without changing a byte of it: the
// file-size limit, then the space, reserved beyond the file's end where the file system
// can reserve (its size stays what it is); otherwise the errno a write would meet.
int reserve(int fd, std::size_t size) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        return EFBIG;
    return reserveSpace(fd, size);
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
// another process holds one (the writer's turn, where it holds one on this file: a second
// lock would be refused by the first). A regular file is first known to take the new
// content, then written over from its start and cut to the new length only at the end,
// so that a failure before the first byte leaves it as it was.
Result<void> writeInPlace(const std::string& name, Fd fd, const struct stat& st, std::size_t size,
                          const ChunkSourceMaker& source, Durability durability, const WriteTurn* turn) {
    const bool locked = turn && turn->Held() && turn->Identity() == identityOf(st);
    if (!locked && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return fileError("open", name, EWOULDBLOCK);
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

// The place of the file that fd reaches, found from what the system opened (its path
// through /proc, or the name itself where it is no link), and only where that place
// still holds this very file. False otherwise: the file is then written in place.
bool placeOfOpened(const std::string& name, int fd, const struct stat& st, Place& place) {
    std::string path;
    if (!pathOfDescriptor(fd, path)) {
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

// The temporary file's content written whole, and where durable on the disk before it
// takes the name (so that the name never reaches an empty or partly written file after a
// power loss), then closed.
Result<void> fillTemporary(Fd file, const std::string& name, const ChunkSourceMaker& source, bool durable) {
    const int err = writeSource(file.get(), source);
    const int flushed = err == 0 && durable ? flush(file.get(), "file") : 0;
    const int closed = closeFile(file.release());
    const int closeErr = closed != 0 ? errno : 0;
    if (err != 0) return fileError("write", name, err);
    if (flushed != 0) return fileError("fsync", name, flushed);
    if (closed != 0 && closeErr != EINTR) return fileError("close", name, closeErr);
    return {};
}

// How the temporary file took the output's name: code 0, or the error of the operation
// that failed. The temporary file is removed where it was linked.
struct NameTaken {
    int code = 0;
    const char* operation = "write";
};

// The temporary file renamed over the name; where it must replace nothing (a new file
// under a turn), linked to it instead, which never replaces (a file system without hard
// links takes the rename).
NameTaken takeName(const Place& place, const std::string& temp, bool replaceNothing) {
    const int folder = place.folder.get();
    if (replaceNothing) {
        if (::linkat(folder, temp.c_str(), folder, place.base.c_str(), 0) == 0) {
            ::unlinkat(folder, temp.c_str(), 0);
            return {};
        }
        if (const int code = errno; code != EPERM && code != EOPNOTSUPP && code != EMLINK) return {code, "open"};
    }
    if (::renameat(folder, temp.c_str(), folder, place.base.c_str()) != 0) return {errno, "write"};
    return {};
}

}  // namespace

Result<void> WriteWholeFile(const std::string& name, std::string_view prefix, std::size_t size,
                            const ChunkSourceMaker& source, const NotInto* notInto, Durability durability,
                            const WriteTurn* turn) {
    if (faultPlan && faultPlan->beforeWrite) faultPlan->beforeWrite();
    if (name.ends_with('/')) return fileError("open", name, trailingSlashError(name));
    auto inPlace = [&](Fd fd, const struct stat& opened) {
        return writeInPlace(name, std::move(fd), opened, size, source, durability, turn);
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
    // A file that another writer made since the turn found none is not replaced.
    if (out && turn && turn->ReachedNothing()) return fileError("open", name, EEXIST);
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
    if (auto r = fillTemporary(std::move(tfd), name, source, durable); !r) {
        removeTemp();
        return failed(r);
    }
    if (const NameTaken taken = takeName(place, temp, !out && turn && turn->ReachedNothing()); taken.code != 0) {
        removeTemp();
        // A mount point or a bind-mounted file cannot be renamed over: in place, then.
        if (out && !made && (taken.code == EXDEV || taken.code == EBUSY)) return inPlace(std::move(out), st);
        return failed(fileError(taken.operation, name, taken.code));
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

// Writes what source gives to fd and makes it owner-only; 0 or the errno.
int fillOwnerOnly(int fd, const ChunkSource& source) {
    if (::fchmod(fd, 0600) != 0) return errno;
    return writeChunks(fd, source);
}

}  // namespace

Result<void> WriteNewFile(const std::string& name, std::string_view prefix, const ChunkSource& source) {
    // A name that cannot be made fails before any byte is written.
    if (name.empty()) return fileError("open", name, ENOENT);
    if (name.ends_with('/')) return fileError("open", name, trailingSlashError(name));
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) return fileError("open", name, EEXIST);
    if (errno != ENOENT) return fileError("open", name, errno);
    const std::string folder = PosixFolderOf(name);

    // An unnamed file: a run killed while it writes leaves nothing behind.
    Fd fd = openUnnamed(folder, 0600);
    if (fd) {
        if (int err = fillOwnerOnly(fd.get(), source); err != 0) return fileError("write", name, err);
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
    const int err = fillOwnerOnly(fd.get(), source);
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

bool Absent(const std::string& name) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 || errno != ENOENT) return false;
    return ::stat(PosixFolderOf(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

namespace posix {

Result<void> writeExclusively(const std::string& name, std::span<const unsigned char> bytes, mode_t mode) {
    Fd fd(openRetrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fileError("open", name, errno);
    if (int err = writeAll(fd.get(), bytes.data(), bytes.size()); err != 0) return fileError("write", name, err);
    if (closeFile(fd.release()) != 0 && errno != EINTR) return fileError("close", name, errno);
    return {};
}

}  // namespace posix

Result<void> WriteNewExecutable(const std::string& name, std::span<const unsigned char> bytes) {
    return writeExclusively(name, bytes, 0777);
}

}  // namespace sys
