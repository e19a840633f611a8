// The POSIX side of the system layer: private folders for a plaintext that must not reach a
// disk, and their removal whatever ends the run (a handler of async-signal-safe calls).
#include <sys/wait.h>

#include <cstdlib>

#include "common/system/posix_internal.hpp"

namespace sys {

using namespace posix;

namespace {

// A folder of this user's alone in memory: owned by the user, not open to others, on
// tmpfs or ramfs.
bool privateMemoryFolder(const char* path) {
    struct stat st {};
    return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && inMemory(path);
}

// The private folder's cleanup runs in a signal handler too: every call below is
// async-signal-safe, on a descriptor of the folder opened beforehand, with no allocation.
struct PrivateFolderState {
    int fd = -1;
    char path[4096] = {};
    volatile pid_t editorGroup = 0;  // the running editor's process group, if one runs
    pid_t owner = 0;                 // the process whose folder it is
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

// How long the cleanup may take, every signal blocked: what is left after it is named.
constexpr long kCleanupMs = 1500;

timespec cleanupStart{};
bool pastCleanupTime() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - cleanupStart.tv_sec) * 1000L + (now.tv_nsec - cleanupStart.tv_nsec) / 1000000L >= kCleanupMs;
}

// Zero-fills the regular file name in dir (made writable first where it is not: it is the
// user's own) and removes it; 0 or the errno.
int wipeAndRemoveSafely(int dir, const char* name) {
    static const unsigned char zeros[4096] = {};
    int fd = ::openat(dir, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && errno == EACCES && ::fchmodat(dir, name, 0600, 0) == 0)
        fd = ::openat(dir, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0) {
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            for (off_t left = st.st_size; left > 0 && !pastCleanupTime();) {
                const ssize_t w = ::write(fd, zeros, static_cast<std::size_t>(std::min<off_t>(left, sizeof zeros)));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                left -= w;
            }
        ::close(fd);
    }
    return ::unlinkat(dir, name, 0) == 0 ? 0 : errno;
}

// The folders that could not be emptied in this pass, so that the walk does not go into
// them again: by device and inode, in static storage (no allocation in a handler).
struct GivenUp {
    static constexpr int kMost = 256;
    dev_t dev[kMost];
    ino_t ino[kMost];
    int count = 0;
    bool has(const struct stat& st) const {
        for (int i = 0; i < count; ++i)
            if (dev[i] == st.st_dev && ino[i] == st.st_ino) return true;
        return false;
    }
};
GivenUp givenUp;

// Whether the folder dir holds any entry.
bool holdsEntries(int dir) {
    alignas(8) char buf[1024];
    ::lseek(dir, 0, SEEK_SET);
    for (long n; (n = readEntries(dir, buf, sizeof buf)) > 0;)
        for (long at = 0; at < n;) {
            const char* name = entryNameAt(buf, at);
            if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) return true;
        }
    return false;
}

// Everything below root goes: regular files zero-filled first, links removed as links,
// folders emptied then removed. The walk holds one folder open at a time and goes back up
// through "..", so any depth takes no more memory or descriptors: a folder that is not
// empty is gone into (made the user's to change first), and once it is done its parent is
// read again from its start, where the emptied folder is removed. An entry counts as gone
// only once its removal succeeded; a few passes at most, within the cleanup's time. 0, or
// the errno of the first entry of the last pass that could not be removed.
int removeBelowSafely(int root) {
    struct stat top {};
    if (::fstat(root, &top) != 0) return errno;
    int failure = 0;
    for (int pass = 0; pass < 3; ++pass) {
        failure = 0;
        givenUp.count = 0;
        int cur = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (cur < 0) return errno;
        for (;;) {
            if (pastCleanupTime()) {
                ::close(cur);
                return failure != 0 ? failure : ETIMEDOUT;
            }
            alignas(8) char buf[2048];
            bool descended = false, failedHere = false;
            const auto fail = [&](int err) {
                failedHere = true;
                if (failure == 0) failure = err;
            };
            ::lseek(cur, 0, SEEK_SET);
            for (long n; !descended && (n = readEntries(cur, buf, sizeof buf)) > 0;) {
                for (long at = 0; at < n && !descended;) {
                    const char* name = entryNameAt(buf, at);
                    if ((name[0] == '.' && name[1] == '\0') || (name[0] == '.' && name[1] == '.' && name[2] == '\0'))
                        continue;
                    struct stat st {};
                    if (::fstatat(cur, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
                    if (S_ISREG(st.st_mode)) {
                        if (const int err = wipeAndRemoveSafely(cur, name); err != 0) fail(err);
                    } else if (!S_ISDIR(st.st_mode)) {
                        if (::unlinkat(cur, name, 0) != 0) fail(errno);
                    } else if (givenUp.has(st)) {
                        fail(ENOTEMPTY);
                    } else if (::unlinkat(cur, name, AT_REMOVEDIR) != 0) {
                        // A folder that is not empty is gone into; so is a mount point
                        // (busy) that holds something, to wipe what it holds.
                        const int err = errno;
                        int sub = err == ENOTEMPTY || err == EEXIST || err == EBUSY
                                      ? ::openat(cur, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                      : -1;
                        if (sub >= 0 && err == EBUSY && !holdsEntries(sub)) sub = (::close(sub), -1);
                        if (sub < 0) {
                            fail(err);
                            continue;
                        }
                        ::fchmod(sub, 0700);
                        ::close(cur);
                        cur = sub;
                        descended = true;
                    }
                }
            }
            if (descended) continue;
            struct stat here {};
            if (::fstat(cur, &here) != 0 || (here.st_dev == top.st_dev && here.st_ino == top.st_ino)) break;
            if (failedHere) {
                if (givenUp.count == GivenUp::kMost) break;
                givenUp.dev[givenUp.count] = here.st_dev;
                givenUp.ino[givenUp.count++] = here.st_ino;
            }
            const int parent = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(cur);
            if (parent < 0) return errno;
            cur = parent;
        }
        ::close(cur);
        if (failure == 0) return 0;
    }
    return failure;
}

// Removes the folder and all below it; 0 or the errno of what could not be removed.
int cleanUpPrivateFolder() {
    if (privateFolder.fd < 0) return 0;
    ::clock_gettime(CLOCK_MONOTONIC, &cleanupStart);
    int err = removeBelowSafely(privateFolder.fd);
    ::close(privateFolder.fd);
    privateFolder.fd = -1;
    if (::rmdir(privateFolder.path) != 0 && err == 0) err = errno;
    return err;
}

// In a child between its fork and its exec (an editor about to start) the signal ends
// the child alone: the folder is the run's, and exec puts the default back anyway.
void onEndingSignal(int sig) {
    if (::getpid() != privateFolder.owner) ::_exit(endBySignal(sig));
    posix::endWithCleanup(sig);
}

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
    privateFolder.owner = ::getpid();
    forEachEndingSignal([&](int sig) {
        ::sigaction(sig, &act, &savedActions[sig]);
        // A signal the caller had ignored stays ignored (SIGPIPE is ignored by InitProcess
        // for its writes: a closed reader is an error there, not an end).
        if (savedActions[sig].sa_handler == SIG_IGN) ::sigaction(sig, &savedActions[sig], nullptr);
    });
}

void unguardPrivateFolder() {
    forEachEndingSignal([](int sig) { ::sigaction(sig, &savedActions[sig], nullptr); });
}

}  // namespace

void posix::setEditorGroup(pid_t group) { privateFolder.editorGroup = group; }

void posix::endGroup(pid_t group, int sig, int waitMs) {
    // The whole group, not only the shell in front of the command, is waited for (its
    // members that lost their parent are this process's children while it reaps orphans).
    ::kill(-group, sig);
    int status = 0;
    for (int waited = 0; waited < waitMs; waited += 20) {
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
        if (::kill(-group, 0) != 0) return;
        const timespec pause{0, 20 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    ::kill(-group, SIGKILL);
    ::waitpid(group, &status, WNOHANG);
}

// After the private folder is gone; an editor that still runs is asked to end first and
// waited for (then killed), so that none outlives the run or writes into the folder as it
// goes. What could not be removed is named on standard error.
void posix::endWithCleanup(int sig) {
    if (const pid_t group = privateFolder.editorGroup; group > 0) endGroup(group, SIGTERM, 5000);
    if (cleanUpPrivateFolder() != 0) {
        static constexpr char kBefore[] = "could not remove ";
        static constexpr char kAfter[] = " (it holds plaintext)\n";
        (void)!::write(STDERR_FILENO, kBefore, sizeof kBefore - 1);
        (void)!::write(STDERR_FILENO, privateFolder.path, std::strlen(privateFolder.path));
        (void)!::write(STDERR_FILENO, kAfter, sizeof kAfter - 1);
    }
    endBySignal(sig);
    ::_exit(128 + sig);  // a signal whose default action is now to be ignored
}

namespace {}  // namespace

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

Result<void> WritePrivateFile(const std::string& name, std::span<const unsigned char> bytes) {
    return writeExclusively(name, bytes, 0600);
}

std::string InFolder(const std::string& folder, std::string_view name) { return folder + "/" + std::string(name); }

Result<void> RemovePrivateFolder(const std::string& folder) {
    sigset_t all, before;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &before);
    int err = 0;
    if (privateFolder.fd >= 0 && folder == privateFolder.path) {
        err = cleanUpPrivateFolder();
        unguardPrivateFolder();
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (err != 0) return utils::Fail("could not remove " + folder + ": " + systemText(err) + " (it holds plaintext)");
    return {};
}

}  // namespace sys
