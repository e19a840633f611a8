// The Windows side of the system layer: the standard streams (a console as UTF-16), the
// console, the clock.
#include <cstdio>
#include <ctime>

#include "common/system/windows_internal.hpp"

namespace sys {

using namespace windows;

namespace {

// A console shows UTF-16 text whatever its code page, which is shared with every other
// process on it and so is never changed here.
DWORD writeConsole(HANDLE h, std::string_view text) {
    constexpr std::size_t kPieceUnits = 4096;
    for (const std::u16string& piece : ConsolePieces(text, kPieceUnits)) {
        const wchar_t* p = reinterpret_cast<const wchar_t*>(piece.data());
        for (std::size_t left = piece.size(); left > 0;) {
            DWORD w = 0;
            if (!WriteConsoleW(h, p, static_cast<DWORD>(left), &w, nullptr)) return GetLastError();
            if (w == 0) return ERROR_WRITE_FAULT;
            p += w;
            left -= w;
        }
    }
    return 0;
}

}  // namespace

bool IsTerminal(Stream stream) {
    HANDLE h = GetStdHandle(stream == Stream::In    ? STD_INPUT_HANDLE
                            : stream == Stream::Out ? STD_OUTPUT_HANDLE
                                                    : STD_ERROR_HANDLE);
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

namespace {

// Writes all bytes to the stream: to a console as UTF-16, to a pipe or a file as they
// are (UTF-8 with LF line ends). 0 or the error code.
DWORD writeStream(Stream stream, std::string_view bytes) {
    HANDLE h = GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    DWORD mode = 0;
    return GetConsoleMode(h, &mode) ? writeConsole(h, bytes)
                                    : writeAll(h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace

Result<void> WriteStream(Stream stream, std::string_view bytes) {
    if (DWORD err = writeStream(stream, bytes); err != 0)
        return utils::Fail(std::string("write ") + (stream == Stream::Out ? "stdout" : "stderr") + ": " +
                           systemText(err));
    return {};
}

outcome::Result<void> WriteText(std::string_view bytes) {
    const DWORD err = writeStream(Stream::Out, bytes);
    // A reader that has gone: the run ends with status 1 and nothing to report.
    if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE)
        return std::unexpected(outcome::Failure("", outcome::Status::Failure, outcome::Report::BrokenPipe));
    if (err != 0) return utils::Fail("write stdout: " + systemText(err));
    return {};
}

std::string LocalTimestamp(std::optional<long long> t) {
    char buf[64];
    if (!t) {
        SYSTEMTIME st;
        GetLocalTime(&st);
        std::snprintf(buf, sizeof buf, "%04u/%02u/%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour,
                      st.wMinute, st.wSecond);
        return buf;
    }
    __time64_t v = *t;
    std::tm tm{};
    _localtime64_s(&tm, &v);
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

std::optional<utils::SecureBytes> ReadLine(bool echo, std::string_view prompt) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool console = GetConsoleMode(in, &mode);
    if (console && !echo) SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    if (!prompt.empty()) (void)WriteStream(Stream::Err, prompt);
    utils::SecureBytes line;
    line.reserve(4096);
    bool any = false;
    for (;;) {
        unsigned char c;
        DWORD got = 0;
        if (!ReadFile(in, &c, 1, &got, nullptr) || got == 0) break;
        any = true;
        if (c == '\n') break;
        line.push_back(c);
    }
    if (console && !echo) {
        SetConsoleMode(in, mode);
        (void)WriteStream(Stream::Err, "\n");
    }
    if (!any) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace sys
