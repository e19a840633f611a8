// The POSIX side of a key command's run: /bin/sh -c COMMAND in a process group of its own
// that holds the terminal while it runs, its output read until it and what it left
// running are done, within the time limit; a signal that ends the run ends it first.
#include <poll.h>
#include <sys/wait.h>

#include <optional>

#include "common/core/utils/settings.hpp"
#include "common/system/platform_rules.hpp"
#include "common/system/posix_internal.hpp"

namespace sys {

using namespace posix;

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

// While a key command runs, the signals that end a run are noted by a handler (so that the
// command's group ends first), all of them blocked until the command is started; Restore
// puts back the handlers that were there and the terminal, and stops reaping orphans.
class KeyCommandSignals {
public:
    explicit KeyCommandSignals(bool foreground) : foreground_(foreground) {
        struct sigaction record {};
        record.sa_handler = onEndingDuringKeyCommand;
        sigfillset(&record.sa_mask);
        keyCommandEnding = 0;
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, &before_);
        for (std::size_t i = 0; i < std::size(kKeyCommandEndingSignals); ++i) {
            ::sigaction(kKeyCommandEndingSignals[i], &record, &saved_[i]);
            if (saved_[i].sa_handler == SIG_IGN) ::sigaction(kKeyCommandEndingSignals[i], &saved_[i], nullptr);
        }
        reapOrphans(true);
    }
    void Unblock() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
    void Restore() {
        if (foreground_) giveTerminal(::getpgrp());
        reapOrphans(false);
        for (std::size_t i = 0; i < std::size(kKeyCommandEndingSignals); ++i)
            ::sigaction(kKeyCommandEndingSignals[i], &saved_[i], nullptr);
    }

private:
    bool foreground_;
    struct sigaction saved_[std::size(kKeyCommandEndingSignals)]{};
    sigset_t before_{};
};

// The forked child: the command in a process group of its own (holding the terminal where
// this run does), its output into the pipe, its input the terminal or nothing.
[[noreturn]] void execKeyCommand(char* const* argv, char* const* envp, int out, bool terminal, bool foreground) {
    ::setpgid(0, 0);
    if (foreground) giveTerminal(::getpgrp());
    editorStartState();
    ::dup2(out, STDOUT_FILENO);
    if (!terminal) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
    }
    closeFrom3();
    ::execve("/bin/sh", argv, envp);
    ::_exit(127);
}

// What a key command's status says: its output, or why it gives none.
Result<utils::SecureBytes> keyCommandResult(const std::string& setting, std::string_view line, int status,
                                            utils::SecureBytes printed) {
    if (WIFSIGNALED(status))
        return utils::Fail(setting + " failed: ended by signal " + std::to_string(WTERMSIG(status)));
    const int code = WEXITSTATUS(status);
    // The shell's status for a command it did not find.
    if (code == 127) {
        const std::size_t first = std::min(line.size(), line.find_first_not_of(" \t"));
        return utils::Fail(setting + " failed: " +
                           KeyCommandNotFound(setting, line.substr(first, line.find_first_of(" \t", first) - first)));
    }
    if (code != 0) return utils::Fail(setting + " failed: exit status " + std::to_string(code));
    return printed;
}

}  // namespace

Result<utils::SecureBytes> RunKeyCommand(const std::string& setting, std::string_view command,
                                         std::span<const char* const> env) {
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
    std::vector<const char*> envp(env.begin(), env.end());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return utils::Fail(setting + " failed: " + systemText(errno));
    // The command runs in a process group of its own, which holds the terminal while it
    // runs (so that a passphrase prompt reads it and Ctrl+C reaches the command); a signal
    // that ends this run ends that group first.
    const bool foreground = holdsTerminal();
    KeyCommandSignals signals(foreground);
    const pid_t child = ::fork();
    if (child == 0) execKeyCommand(argv.data(), const_cast<char* const*>(envp.data()), out[1], terminal, foreground);
    const int forkError = errno;
    if (child > 0) {
        ::setpgid(child, child);
        if (foreground) giveTerminal(child);
    }
    const std::function<void()> restore = [&signals] { signals.Restore(); };
    signals.Unblock();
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
    return keyCommandResult(setting, line, status, std::move(printed));
}

}  // namespace sys
