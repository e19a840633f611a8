// The POSIX side of the system layer: the process as it starts and as a program run in its
// place gets it back, the argument vector and the environment, a program run (exec, as a
// shell starts a program) and an editor's run (fork, exec, wait, signals passed on).
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstdlib>
#include <optional>

#include "common/core/utils/settings.hpp"
#include "common/system/platform_rules.hpp"
#include "common/system/posix_internal.hpp"

namespace sys {

using namespace posix;

FaultPlan* faultPlan = nullptr;

namespace posix {
bool closedAtStart[3] = {};
rlimit startCore{};
struct sigaction startPipe {};
sigset_t startMask;
}  // namespace posix

namespace {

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
    makeUndumpable();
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

std::string FileBaseName(std::string_view name) { return PosixBaseName(name); }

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

// The value of PATH in a "NAME=value" environment (null: not set).
const char* pathOf(std::span<const char* const> env) {
    for (const char* e : env)
        if (e[0] == 'P' && std::strncmp(e, "PATH=", 5) == 0) return e + 5;
    return nullptr;
}

// The first "FOLDER/program" of the folders of path whose file accept takes (and, with
// executable, that may be run). Empty entries and an empty or unset PATH search nothing:
// never the current folder.
template <class Accept>
std::optional<std::string> searchPath(const char* path, std::string_view program, Accept accept,
                                      bool executable = false) {
    for (std::string_view rest = path ? path : "";;) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate = std::string(dir) + "/" + std::string(program);
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && accept(st) &&
                (!executable || ::access(candidate.c_str(), X_OK) == 0))
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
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
    if (err == E2BIG) {
        // What is too large: one variable over the system's limit for one string, or the
        // whole over its limit for all of them.
        std::vector<std::string> words;
        for (char* a : argv)
            if (a) words.emplace_back(a);
        std::span<const char* const> entries(const_cast<const char* const*>(envp), 0);
        while (envp[entries.size()] != nullptr) entries = {entries.data(), entries.size() + 1};
        const long argMax = ::sysconf(_SC_ARG_MAX);
        const std::string reason = EnvironmentTooLarge(words, entries, longestExecString(),
                                                       argMax > 0 ? static_cast<std::size_t>(argMax) : SIZE_MAX);
        if (!reason.empty())
            return outcome::Fail("cannot start " + program + ": " + reason, outcome::Status::CannotStart).error();
    }
    return outcome::Fail("cannot start " + program + ": " + systemText(err), outcome::Status::CannotStart).error();
}

}  // namespace

outcome::Result<int> StartProgram(const std::string& program, std::span<const std::string> args,
                                  std::vector<const char*>& env, const std::function<void()>&) {
    // The vectors point into the strings, which exec hands over to the program.
    std::vector<char*> argv(args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) argv.data()[i] = const_cast<char*>(args[i].c_str());
    const char* path = pathOf(env);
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
    } else if (auto candidate = searchPath(path, program, [](const struct stat& st) { return !S_ISDIR(st.st_mode); })) {
        // The first candidate that is there ends the search, whatever its start gives.
        failed = execAsAShellDoes(program, *candidate, argv, envp);
    }
    protect();
    if (!failed) return outcome::Fail("program not found: " + program, outcome::Status::NotFound);
    return std::unexpected(std::move(*failed));
}

int posix::endBySignal(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    return 128 + sig;
}

int EndAfterBrokenPipe() { return endBySignal(SIGPIPE); }

namespace {

// The process state an editor is started with: the one this process was started with,
// but no core file (a dump of the editor holds the plaintext), in its own process group.
// (The private folder's handlers go at exec, which puts the default action back.)
void editorStartState() {
    const rlimit noCore{0, startCore.rlim_max};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::sigaction(SIGPIPE, &startPipe, nullptr);
    ::signal(SIGTTOU, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &startMask, nullptr);
}

// Only the standard three descriptors reach the editor.
void closeFrom3() {
    if (closeFrom3AtOnce()) return;
    forEachDescriptorFrom3([](int fd) { ::close(fd); });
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

Result<void> CheckEditorCommand(std::string_view, std::span<const char* const>) { return {}; }

namespace {

// The signal that is to end the run while a key command runs: the command's group is
// ended first.
volatile sig_atomic_t keyCommandEnding = 0;
void onEndingDuringKeyCommand(int sig) { keyCommandEnding = sig; }
constexpr int kKeyCommandEndingSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                                            SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

long long millisecondsSince(const timespec& start) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
}

enum class CommandEnd { Exited, TooMuch, TimedOut };

// Reads a key command's output from fd into printed until the command has ended and its
// output with it; once the command's own process has exited (its status in status), what
// it left running (a background job that keeps standard output open) is given a second
// more, then the output is what was read. The group lives on after a normal end (an agent
// the store started keeps running). A signal that is to end the run ends the group first,
// then the run, after restore.
CommandEnd readCommandOutput(int fd, pid_t child, long long limitSeconds, utils::SecureBytes& printed, int& status,
                             const std::function<void()>& restore) {
    bool exited = false, ended = false;
    timespec start{}, exitedAt{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    unsigned char buf[4096];
    struct Wiped {
        unsigned char* p;
        std::size_t n;
        ~Wiped() { explicit_bzero(p, n); }
    } wiped{buf, sizeof buf};
    while (!(ended && exited)) {
        if (const int sig = keyCommandEnding; sig != 0) {
            endGroup(child, SIGTERM, 2000);
            restore();
            explicit_bzero(buf, sizeof buf);
            endBySignal(sig);
        }
        if (!exited && ::waitpid(child, &status, WNOHANG) == child) {
            exited = true;
            ::clock_gettime(CLOCK_MONOTONIC, &exitedAt);
        }
        if (exited && millisecondsSince(exitedAt) >= 1000) return CommandEnd::Exited;
        if (limitSeconds > 0 && millisecondsSince(start) >= limitSeconds * 1000) return CommandEnd::TimedOut;
        if (ended) {
            const timespec pause{0, 10 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            ended = true;
            continue;
        }
        if (printed.size() + static_cast<std::size_t>(n) > utils::kKeyFileLimit) return CommandEnd::TooMuch;
        printed.insert(printed.end(), buf, buf + n);
    }
    return CommandEnd::Exited;
}

}  // namespace

Result<utils::SecureBytes> RunKeyCommand(const std::string& setting, std::string_view command) {
    // The command reads the terminal where this run has one (a store may ask for a
    // passphrase), else nothing: standard input may be the run's own input (-i -).
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    const auto limitSetting = utils::ReadSetting(kKeyCommandTimeoutSetting);
    const auto limit = KeyCommandTimeout(
        limitSetting ? std::optional<std::string_view>(utils::AsText(*limitSetting)) : std::nullopt, terminal);
    if (!limit) return std::unexpected(limit.error());
    const std::string line(command);
    std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line.c_str()),
                               nullptr};
    utils::SecretStrings storage;
    std::vector<const char*> list;
    std::vector<const char*> envp = utils::WithoutKeySettings(Environment(storage, list), false);
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return utils::Fail(setting + " failed: " + systemText(errno));
    // The command runs in a process group of its own, which holds the terminal while it
    // runs (so that a passphrase prompt reads it and Ctrl+C reaches the command); a signal
    // that ends this run ends that group first.
    const bool foreground = holdsTerminal();
    struct sigaction record {
    }, saved[std::size(kKeyCommandEndingSignals)]{};
    record.sa_handler = onEndingDuringKeyCommand;
    sigfillset(&record.sa_mask);
    keyCommandEnding = 0;
    sigset_t all, before;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &before);
    for (std::size_t i = 0; i < std::size(kKeyCommandEndingSignals); ++i) {
        ::sigaction(kKeyCommandEndingSignals[i], &record, &saved[i]);
        if (saved[i].sa_handler == SIG_IGN) ::sigaction(kKeyCommandEndingSignals[i], &saved[i], nullptr);
    }
    reapOrphans(true);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        if (foreground) giveTerminal(::getpgrp());
        editorStartState();
        ::dup2(out[1], STDOUT_FILENO);
        if (!terminal) {
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, STDIN_FILENO);
        }
        closeFrom3();
        ::execve("/bin/sh", argv.data(), const_cast<char* const*>(envp.data()));
        ::_exit(127);
    }
    const int forkError = errno;
    if (child > 0) {
        ::setpgid(child, child);
        if (foreground) giveTerminal(child);
    }
    const std::function<void()> restore = [&] {
        if (foreground) giveTerminal(::getpgrp());
        reapOrphans(false);
        for (std::size_t i = 0; i < std::size(kKeyCommandEndingSignals); ++i)
            ::sigaction(kKeyCommandEndingSignals[i], &saved[i], nullptr);
    };
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::close(out[1]);
    Fd from(out[0]);
    if (child < 0) {
        restore();
        return utils::Fail(setting + " failed: " + systemText(forkError));
    }
    utils::SecureBytes printed;
    int status = 0;
    const CommandEnd end = readCommandOutput(from.get(), child, *limit, printed, status, restore);
    from = Fd();
    if (end != CommandEnd::Exited) {
        endGroup(child, SIGTERM, 2000);
        restore();
        if (end == CommandEnd::TooMuch) return utils::Fail(setting + " printed more than 64 KiB");
        return utils::Fail(setting + " took more than " + std::to_string(*limit) + " s: ended");
    }
    restore();
    if (WIFSIGNALED(status))
        return utils::Fail(setting + " failed: ended by signal " + std::to_string(WTERMSIG(status)));
    const int code = WEXITSTATUS(status);
    // The shell's status for a command it did not find.
    if (code == 127) {
        const std::size_t first = std::min(line.size(), line.find_first_not_of(" \t"));
        return utils::Fail(setting + " failed: " +
                           KeyCommandNotFound(setting, std::string_view(line).substr(
                                                           first, line.find_first_of(" \t", first) - first)));
    }
    if (code != 0) return utils::Fail(setting + " failed: exit status " + std::to_string(code));
    return printed;
}

void OnConsoleEvent(unsigned long) {}

DefaultEditorCommand DefaultEditor() { return {"vi", true}; }

std::string EditorProgramName(std::string_view command, std::span<const char* const> env) {
    const std::size_t start = std::min(command.size(), command.find_first_not_of(" \t"));
    const std::string first(command.substr(start, command.find_first_of(" \t", start) - start));
    if (first.empty()) return {};
    std::string found = first;
    if (first.find('/') == std::string::npos) {
        const auto candidate = searchPath(
            pathOf(env), first, [](const struct stat& st) { return S_ISREG(st.st_mode); }, true);
        found = candidate.value_or("");
    }
    char* real = found.empty() ? nullptr : ::realpath(found.c_str(), nullptr);
    if (!real) return {};
    const std::string name = PosixBaseName(real);
    std::free(real);
    return name;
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
        setEditorGroup(0);
        reapOrphans(false);
        if (terminal) giveTerminal(::getpgrp());
        ::sigaction(SIGINT, &oldInt, nullptr);
        ::sigaction(SIGQUIT, &oldQuit, nullptr);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
    };
    // The editor's processes that lose their parent come to this process, which can then
    // wait for all of them at the end.
    reapOrphans(true);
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
    setEditorGroup(child);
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
        endGroup(child, sig, 5000);
        setEditorGroup(0);
        endWithCleanup(sig);
    }
    restore();
    if (WIFSIGNALED(status)) return EditorEnd{true, WTERMSIG(status)};
    return EditorEnd{false, WEXITSTATUS(status)};
}

}  // namespace sys
