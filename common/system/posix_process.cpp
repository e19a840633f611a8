// The POSIX side of the system layer: the process as it starts and as a program run in its
// place gets it back, the argument vector and the environment, a program run (exec, as a
// shell starts a program) and an editor's run (fork, exec, wait, signals passed on).
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstdlib>
#include <optional>

#include "common/core/utils/key_files.hpp"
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

void posix::editorStartState() {
    const rlimit noCore{0, startCore.rlim_max};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::sigaction(SIGPIPE, &startPipe, nullptr);
    ::signal(SIGTTOU, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &startMask, nullptr);
}

void posix::closeFrom3() {
    if (closeFrom3AtOnce()) return;
    forEachDescriptorFrom3([](int fd) { ::close(fd); });
}

bool posix::holdsTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }

void posix::giveTerminal(pid_t group) {
    // A process outside the foreground group that sets it is sent SIGTTOU: not here.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTTOU, &ignore, &old);
    ::tcsetpgrp(STDIN_FILENO, group);
    ::sigaction(SIGTTOU, &old, nullptr);
}

Result<void> CheckEditorCommand(std::string_view, std::span<const char* const>) { return {}; }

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

namespace {

// The editor's run waited for, its status once it ended: a suspended editor suspends this
// run, and a signal that ends a run (one of waited, with SIGCHLD) is passed on to the
// editor's group and ends this run once its private copy is cleaned up.
int waitForEditor(pid_t child, const sigset_t& waited, bool terminal) {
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
            if (got == child) return status;
            continue;
        }
        // Passed on to the editor's whole group, waited for a while, the private copy
        // cleaned up, then the end that the signal gives a process.
        endGroup(child, sig, 5000);
        setEditorGroup(0);
        endWithCleanup(sig);
    }
}

}  // namespace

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
    const int status = waitForEditor(child, waited, terminal);
    restore();
    if (WIFSIGNALED(status)) return EditorEnd{true, WTERMSIG(status)};
    return EditorEnd{false, WEXITSTATUS(status)};
}

namespace {

// A program of this process's PATH, found as a program run's.
std::optional<std::string> onOwnPath(std::string_view program) {
    std::size_t n = 0;
    while (environ[n]) ++n;
    return searchPath(
        pathOf(std::span<const char* const>(environ, n)), program,
        [](const struct stat& st) { return S_ISREG(st.st_mode); }, true);
}

}  // namespace

Result<std::optional<ToolRun>> RunTool(std::string_view program, std::span<const std::string> args, bool quiet) {
    const auto found = onOwnPath(program);
    if (!found) return std::optional<ToolRun>();
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return utils::Fail("cannot start " + std::string(program) + ": " + systemText(errno));
    const Fd reading(pipeEnds[0]);
    Fd writing(pipeEnds[1]);
    const pid_t child = ::fork();
    if (child < 0) return utils::Fail("cannot start " + std::string(program) + ": " + systemText(errno));
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        if (quiet) ::dup2(null, STDERR_FILENO);
        ::dup2(writing.get(), STDOUT_FILENO);
        closeFrom3();
        ::execve(found->c_str(), argv.data(), environ);
        ::_exit(127);
    }
    writing = Fd();
    ToolRun run;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(reading.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return std::optional<ToolRun>(std::move(run));
}

std::string ProgramInCommands(std::string_view name) {
    const std::string own = ownExecutable();
    const std::string folder = own.substr(0, own.rfind('/') + 1);
    const auto found = onOwnPath(PosixBaseName(own));
    struct stat a {
    }, b{};
    if (found && ::stat(found->c_str(), &a) == 0 && ::stat(own.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        return std::string(name);
    return "\"" + folder + std::string(name) + "\"";
}

}  // namespace sys
