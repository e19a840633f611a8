// The POSIX side of the system layer: the standard streams, the terminal, the clock.
#include <termios.h>

#include <ctime>
#include <optional>

#include "common/system/posix_internal.hpp"

namespace sys {

using namespace posix;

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

std::string LocalTimestamp(std::optional<long long> t) {
    std::time_t now = t ? static_cast<std::time_t>(*t) : std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

std::optional<utils::SecureBytes> ReadLine(bool echo, std::string_view prompt) {
    termios saved{};
    const bool quiet = !echo && ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
        termios off = saved;
        off.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &off);
    }
    if (!prompt.empty()) (void)WriteStream(Stream::Err, prompt);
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
        // What is typed ahead (the next answer) stays.
        ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
        (void)WriteStream(Stream::Err, "\n");
    }
    if (!any) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace sys
