// The cipher package's operating-system calls on Windows: random bytes from
// BCryptGenRandom, wiping with SecureZeroMemory, large allocations from VirtualAlloc, the
// process environment as UTF-16 and the key files.
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/core/utils/error_text.hpp"
#include "common/core/utils/os.hpp"
#include "common/core/utils/settings.hpp"

namespace utils {
std::string StatusText(const char* what, long status) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s: status 0x%08lx", what, static_cast<unsigned long>(status));
    return buf;
}

Result<void> systemRandom(std::span<unsigned char> out) {
    NTSTATUS s = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(s)) return Fail(StatusText("random source", s));
    return {};
}

std::string WindowsErrorText(unsigned long code) {
    wchar_t* buf = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0) return "error " + std::to_string(code);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), bytes, nullptr, nullptr);
    LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// A program run on Windows passes only the standard handles on, so no key file is tracked.
std::span<const KeyFileIdentity> KeyFilesRead() noexcept { return {}; }

Result<SecureBytes> ReadSettingFile(const std::string& path) {
    const int units = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), units);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail("open " + path + ": " + WindowsErrorText(GetLastError()));
    // A device (NUL, CON) or a folder would be read without end or not at all.
    const DWORD type = GetFileType(h);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool folder = type == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) || folder) {
        CloseHandle(h);
        return Fail(path + " is not a regular file");
    }
    SecureBytes out;
    out.reserve(4096);  // a key file is small; a larger one grows in wiping storage
    unsigned char buf[512];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            const DWORD code = GetLastError();
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;
            CloseHandle(h);
            SecureZeroMemory(buf, sizeof buf);
            return Fail("read " + path + ": " + WindowsErrorText(code));
        }
        if (got == 0) break;
        if (out.size() + got > kKeyFileLimit) {
            CloseHandle(h);
            SecureZeroMemory(buf, sizeof buf);
            return Fail(path + " is larger than 64 KiB");
        }
        out.insert(out.end(), buf, buf + got);
    }
    CloseHandle(h);
    SecureZeroMemory(buf, sizeof buf);
    return out;
}

std::optional<SecureBytes> ReadSetting(const char* name) {
    std::wstring wname(name, name + std::strlen(name));
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0)
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<SecureBytes>(SecureBytes{});
    std::vector<wchar_t, WipingAllocator<wchar_t>> value(n);
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    if (n == 0) return SecureBytes{};
    // As UTF-8 (an unpaired surrogate becomes U+FFFD), sized once so that no copy is left.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    SecureBytes out(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(n), reinterpret_cast<char*>(out.data()), bytes,
                            nullptr, nullptr);
    return out;
}

void ReadSettings(std::span<const std::string_view> names, std::span<std::optional<SecureBytes>> values) {
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return;
    auto upper = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; };
    const wchar_t* p = block;
    for (; *p; p += wcslen(p) + 1) {
        // A name may not start with "=": such entries are the drives' current folders.
        const wchar_t* eq = wcschr(p + 1, L'=');
        if (!eq) continue;
        const std::size_t length = static_cast<std::size_t>(eq - p);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string_view name = names[i];
            if (values[i] || name.size() != length) continue;
            std::size_t k = 0;
            while (k < length && upper(p[k]) == upper(static_cast<wchar_t>(static_cast<unsigned char>(name[k])))) ++k;
            if (k != length) continue;
            const int n = static_cast<int>(wcslen(eq + 1));
            const int bytes = n ? WideCharToMultiByte(CP_UTF8, 0, eq + 1, n, nullptr, 0, nullptr, nullptr) : 0;
            SecureBytes out(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
            if (bytes > 0)
                WideCharToMultiByte(CP_UTF8, 0, eq + 1, n, reinterpret_cast<char*>(out.data()), bytes, nullptr,
                                    nullptr);
            values[i] = std::move(out);
        }
    }
    // The block is a copy of the environment, key settings included.
    SecureZeroMemory(block, static_cast<std::size_t>(p - block) * sizeof(wchar_t));
    FreeEnvironmentStringsW(block);
}

void wipeMemory(void* p, std::size_t n) noexcept { SecureZeroMemory(p, n); }

// Committed pages are mapped as they are first written, whatever mapNow says.
void* AllocateLarge(std::size_t n, bool) {
    void* p = VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!p) throw std::bad_alloc();
    return p;
}

void FreeLarge(void* p, std::size_t) noexcept { VirtualFree(p, 0, MEM_RELEASE); }

}  // namespace utils
