// What the POSIX side of the system layer shares between its files (files and the writer,
// program and editor runs, streams, private folders): descriptors that close themselves,
// the system's texts, the process state as it started, and the calls that only Linux has
// (linux.cpp: a port to another POSIX system replaces that file).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/utils/descriptor.hpp"
#include "common/core/utils/error_text.hpp"
#include "common/core/utils/os.hpp"
#include "common/system/fault_plan.hpp"
#include "common/system/system.hpp"

namespace sys::posix {

inline std::string systemText(int err) { return utils::ErrnoText(err); }

inline std::unexpected<utils::Error> fileError(std::string_view op, const std::string& name, int err) {
    return utils::Fail(std::string(op) + " " + name + ": " + systemText(err));
}

// Writes everything, going on after partial writes; returns 0 or the errno.
inline int writeAll(int fd, const unsigned char* p, std::size_t n) {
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

inline int openRetrying(const char* name, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(name, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A descriptor that closes itself: the cipher package's owner.
using Fd = utils::Fd;

// A name for a temporary file, of a fixed length whatever the output's name.
inline std::string temporaryName(std::string_view prefix) {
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

inline FileIdentity identityOf(const struct stat& st) {
    FileIdentity id;
    id.volume = static_cast<unsigned long long>(st.st_dev);
    static_assert(sizeof st.st_ino <= sizeof id.id);
    std::memcpy(id.id, &st.st_ino, sizeof st.st_ino);
    return id;
}

inline int closeFile(int fd) {
    int r = ::close(fd);
    if (r == 0 && faultPlan && faultPlan->closeFails && faultPlan->closeFails()) {
        errno = EIO;
        return -1;
    }
    return r;
}

// The standard streams that the caller had closed when the process started, and what
// InitProcess changed, as the process had it, for a program run in its place.
extern bool closedAtStart[3];
extern rlimit startCore;
extern struct sigaction startPipe;
extern sigset_t startMask;

// Ends the process as sig ends one (its default action), or gives the status a shell
// would show where the signal does not end it. Async-signal-safe.
int endBySignal(int sig);

// The process state an editor or a key command is started with: the one this process was
// started with, but no core file (a dump of the editor holds the plaintext). (The private
// folder's handlers go at exec, which puts the default action back.)
void editorStartState();
// Only the standard three descriptors reach the child.
void closeFrom3();
// Whether this process's group holds the terminal of standard input, and the terminal
// given to a group (an editor's or a key command's while it runs).
bool holdsTerminal();
void giveTerminal(pid_t group);

// The private folder's side of an editor run: the editor's process group while it runs
// (0: none), and the end of the run by a signal after the folder is gone.
void setEditorGroup(pid_t group);
// Sends sig to a process group of this process's (an editor's, a key command's), waits up
// to waitMs for all of it to end (reaping this process's children), then kills what is
// left. Async-signal-safe.
void endGroup(pid_t group, int sig, int waitMs);
[[noreturn]] void endWithCleanup(int sig);

// Linux alone (linux.cpp).
// No core file and no other process of the user reading this one's memory.
void makeUndumpable();
// 0 when size bytes are reserved for fd beyond its end where the file system can reserve
// (the file's size stays), or nothing can be told; otherwise the errno.
int reserveSpace(int fd, std::size_t size);
// The path of what fd reaches, as the system opened it; false where it cannot tell.
bool pathOfDescriptor(int fd, std::string& path);
// A folder opened to be named in *at calls only.
Fd openFolder(const std::string& folder);
// An unnamed file in folder (errno EOPNOTSUPP, EISDIR or EINVAL where the file system has
// none), and its linking to name; 0 or the errno.
Fd openUnnamed(const std::string& folder, mode_t mode);
int linkUnnamed(int fd, const std::string& name);
// Whether this process becomes the parent of its descendants that lose theirs (an
// editor's children once the shell in front of it has ended), so that it can reap them.
// (A program that this process becomes by exec would keep it: off before then.)
void reapOrphans(bool on);
// The most bytes one argument or environment entry may hold, its NUL included (32 pages).
std::size_t longestExecString();
// Whether path is on a file system in memory (tmpfs, ramfs).
bool inMemory(const char* path);
// Writes bytes as a new file of mode (less the umask), made exclusively, never through a link.
Result<void> writeExclusively(const std::string& name, std::span<const unsigned char> bytes, mode_t mode);
// The running program's own file, by its absolute path (empty where it is not known).
std::string ownExecutable();
// The open descriptors from 3 on; false where the system does not list them.
bool listDescriptorsFrom3(std::vector<int>& out);
// Closes every descriptor from 3 on in one call; false where the kernel has no such call.
bool closeFrom3AtOnce();
// Async-signal-safe: reads the next entries of the folder dir into buf (0 at its end), and
// the name of the entry at offset at, setting at to the next one.
long readEntries(int dir, char* buf, std::size_t size);
const char* entryNameAt(const char* buf, long& at);

// Calls f with every open descriptor from 3 on.
template <class F>
void forEachDescriptorFrom3(F f) {
    std::vector<int> open;
    if (!listDescriptorsFrom3(open)) {
        rlimit lim{};
        const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? std::min<rlim_t>(lim.rlim_cur, 65536) : 1024;
        for (int fd = 3; fd < static_cast<int>(top); ++fd)
            if (::fcntl(fd, F_GETFD) != -1) open.push_back(fd);
    }
    for (int fd : open) f(fd);
}

}  // namespace sys::posix
