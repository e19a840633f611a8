// The POSIX side of the test support: child processes (fork and exec, pipes read
// with poll), settings and system texts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "support/process.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace testing_support {
namespace {

void pipeOrThrow(int fds[2]) {
    // O_CLOEXEC drops the pipe ends at exec, while the copies dup2 makes stay open. A child that
    // kept the write end of its own input would never read end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    pipeOrThrow(in);
    pipeOrThrow(out);
    pipeOrThrow(err);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        // A name in options.env hides the inherited entry even when it has no value: with A unset
        // there, "A=1" is left out here and not added again below.
        for (const auto& [k, v] : options.env) overridden = overridden || k == name;
        if (!overridden) envStrings.push_back(entry);
    }
    // A later entry for a name replaces an earlier one.
    std::map<std::string, std::optional<std::string>> settings;
    for (const auto& [k, v] : options.env) settings[k] = v;
    for (const auto& [k, v] : settings)
        if (v) envStrings.push_back(k + "=" + *v);
    // These pointers lead into the strings of envStrings and argStrings, so neither vector may
    // change once they are taken.
    std::vector<char*> envp, argv;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = {program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // A reader that is gone is gone before the program starts, not some time after.
    if (ReadsNothing(options.out)) ::close(out[0]), out[0] = -1;
    if (ReadsNothing(options.err)) ::close(err[0]), err[0] = -1;
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        auto sink = [](Sink s, int pipeWrite, int target) {
            if (s == Sink::Full || s == Sink::Null) {
                int fd = ::open(s == Sink::Full ? "/dev/full" : "/dev/null", O_WRONLY);
                ::dup2(fd, target);
            } else if (s == Sink::Closed) {
                ::close(target);
            } else {
                ::dup2(pipeWrite, target);
            }
        };
        ::dup2(in[0], 0);
        sink(options.out, out[1], 1);
        sink(options.err, err[1], 2);
        // 126 marks a directory that cannot be entered, 127 a failed exec. An ignored signal stays
        // ignored across exec, hence the reset of SIGPIPE before it.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    ProcessResult result;
    std::string input = options.stdinData.value_or("");
    std::size_t written = 0;
    // Non-blocking, because a blocked write here could wait for a program that itself waits for
    // its output to be read.
    int inFd = in[1];
    if (input.empty())
        ::close(inFd), inFd = -1;
    else
        ::fcntl(inFd, F_SETFL, O_NONBLOCK);
    // A closed descriptor is -1, which poll skips with revents 0.
    while (inFd >= 0 || out[0] >= 0 || err[0] >= 0) {
        pollfd fds[3] = {{inFd, POLLOUT, 0}, {out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll");
        }
        if (inFd >= 0 && fds[0].revents) {
            ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // A reader that has gone away gives EPIPE: the rest of the input counts as written, so
            // the pipe is closed and the loop can end.
            if (w < 0 && errno != EAGAIN) written = input.size();
            if (written == input.size()) ::close(inFd), inFd = -1;
        }
        std::string* sinks[2] = {&result.out, &result.err};
        int* fdp[2] = {&out[0], &err[0]};
        for (int k = 0; k < 2; ++k) {
            // A hangup also sets revents; the read then returns what is left, and at last 0.
            if (*fdp[k] < 0 || !fds[k + 1].revents) continue;
            char buf[65536];
            ssize_t r = ::read(*fdp[k], buf, sizeof buf);
            if (r > 0)
                sinks[k]->append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || errno != EINTR)
                ::close(*fdp[k]), *fdp[k] = -1;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal becomes 128 plus its number: SIGKILL, 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string NativePath(const std::string& path) { return path; }

std::string PrintFileCommand(const std::string& path) { return "cat '" + path + "'"; }

std::string SecurityDescriptorSummary(const std::u16string&) { return ""; }

std::string SystemTextFor(Fault fault) {
    switch (fault) {
        case Fault::DiskFull:
            return "no space left on device";
        case Fault::Io:
            return "input/output error";
        case Fault::FileExists:
            return "file exists";
        default:
            return "no such file or directory";
    }
}

std::string InputDirectoryMessage(const std::string& name) { return "read " + name + ": is a directory"; }

// The old value is copied before setenv can overwrite it, and had_ keeps an empty variable apart
// from an unset one.
ScopedSetting::ScopedSetting(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedSetting::~ScopedSetting() {
    if (had_)
        ::setenv(name_.c_str(), old_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

}  // namespace testing_support
