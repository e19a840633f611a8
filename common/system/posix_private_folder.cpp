// The POSIX side of the system layer: private folders for a plaintext that must not reach a
// disk, and their removal whatever ends the run (a handler of async-signal-safe calls).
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
// folders emptied then removed. Entries are read into the stack.
void removeBelowSafely(int dir, int depth) {
    alignas(8) char buf[2048];
    for (int pass = 0; pass < 64; ++pass) {
        bool removed = false;
        ::lseek(dir, 0, SEEK_SET);
        for (long n; (n = readEntries(dir, buf, sizeof buf)) > 0;) {
            for (long at = 0; at < n;) {
                const char* name = entryNameAt(buf, at);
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

// After the private folder is gone; an editor that still runs is asked to end first, so
// that none outlives the run.
void posix::endWithCleanup(int sig) {
    if (const pid_t group = privateFolder.editorGroup; group > 0) ::kill(-group, SIGTERM);
    cleanUpPrivateFolder();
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

}  // namespace sys
