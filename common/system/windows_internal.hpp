// What the Windows side of the system layer shares between its files (files and the writer,
// program and editor runs, streams, private folders): wide-character names, handles that
// close themselves, the system's texts, owner-only security attributes.
#pragma once

#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/utils/error_text.hpp"
#include "common/core/utils/os.hpp"
#include "common/system/fault_plan.hpp"
#include "common/system/platform_rules.hpp"
#include "common/system/system.hpp"

namespace sys::windows {

inline std::wstring wide(std::string_view utf8) {
    std::u16string w = Utf8ToUtf16(utf8);
    return std::wstring(w.begin(), w.end());
}

inline std::string narrow(const wchar_t* w, std::size_t n) {
    return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w), n));
}

inline std::string systemText(DWORD code) { return utils::WindowsErrorText(code); }

inline std::u16string_view u16(const std::wstring& w) {
    return {reinterpret_cast<const char16_t*>(w.data()), w.size()};
}

// The full path the system makes of name, if it can make one.
inline std::optional<std::wstring> fullPath(const std::wstring& name) {
    DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0) return std::nullopt;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return std::nullopt;
    full.resize(n);
    return full;
}

// The name every open and the directory check use: long names go through their full
// path with the \\?\ prefix (WindowsOpenName); messages keep the name as given.
inline std::wstring openName(const std::string& name) {
    std::wstring given = wide(name);
    auto full = fullPath(given);
    if (!full) return given;
    std::u16string chosen = WindowsOpenName(u16(given), u16(*full));
    return std::wstring(chosen.begin(), chosen.end());
}

inline bool isDirectory(const std::wstring& name) {
    DWORD attrs = GetFileAttributesW(name.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

inline std::unexpected<utils::Error> fileError(std::string_view op, const std::string& name, DWORD code) {
    return utils::Fail(std::string(op) + " " + name + ": " + systemText(code));
}

// An open that fails on a directory is reported as on POSIX.
inline std::unexpected<utils::Error> openError(const std::string& name, const std::wstring& wname, DWORD code) {
    if (code == ERROR_ACCESS_DENIED && isDirectory(wname)) return utils::Fail("open " + name + ": is a directory");
    return fileError("open", name, code);
}

// Writes everything, going on after partial writes; returns 0 or the error code.
inline DWORD writeAll(HANDLE h, const unsigned char* p, std::size_t n) {
    constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
    while (n > 0) {
        std::size_t chunk = n < kMaxChunk ? n : kMaxChunk;
        if (faultPlan && faultPlan->write) {
            long long take = faultPlan->write(chunk);
            if (take < 0) return ERROR_DISK_FULL;
            chunk = std::min(chunk, static_cast<std::size_t>(take));
        }
        DWORD w = 0;
        if (!WriteFile(h, p, static_cast<DWORD>(chunk), &w, nullptr)) return GetLastError();
        p += w;
        n -= w;
    }
    return 0;
}

// A handle that closes itself (none: INVALID_HANDLE_VALUE; a null handle counts as none).
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == nullptr ? INVALID_HANDLE_VALUE : h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(), h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
    void reset() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE));
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

inline BOOL closeFile(HANDLE h) {
    BOOL ok = CloseHandle(h);
    if (ok && faultPlan && faultPlan->closeFails && faultPlan->closeFails()) {
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    return ok;
}

// The identity of the file a handle reaches: the 128-bit id with the volume serial
// (the 64-bit index is not unique on every file system), or the index where the file
// system gives no 128-bit id.
inline bool identityOf(HANDLE h, FileIdentity& id) {
    FILE_ID_INFO info{};
    if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
        id.volume = info.VolumeSerialNumber;
        static_assert(sizeof info.FileId.Identifier == sizeof id.id);
        std::memcpy(id.id, info.FileId.Identifier, sizeof id.id);
        return true;
    }
    BY_HANDLE_FILE_INFORMATION old{};
    if (!GetFileInformationByHandle(h, &old)) return false;
    id = FileIdentity{};
    id.volume = old.dwVolumeSerialNumber;
    std::memcpy(id.id, &old.nFileIndexLow, sizeof old.nFileIndexLow);
    std::memcpy(id.id + 4, &old.nFileIndexHigh, sizeof old.nFileIndexHigh);
    return true;
}

// The folder of a full path (what precedes its last backslash).
inline std::wstring folderOfFullPath(const std::wstring& full) {
    auto sep = full.find_last_of(L"\\/");
    return sep == std::wstring::npos ? std::wstring(L".") : full.substr(0, sep);
}

inline std::wstring fullPathOf(const std::wstring& name) { return fullPath(name).value_or(name); }

inline std::wstring temporaryName(const std::wstring& folder, std::wstring_view prefix) {
    static constexpr wchar_t kChars[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[10] = {};
    if (!utils::FillRandom(random))
        *reinterpret_cast<ULONGLONG*>(random) = GetTickCount64();  // creation is exclusive anyway
    std::wstring name = folder + L"\\" + std::wstring(prefix);
    for (unsigned char b : random) name += kChars[b % (sizeof kChars / sizeof kChars[0] - 1)];
    return name + L".tmp";
}

// A full path as the name to open: with the \\?\ prefix where it is long.
inline std::wstring longName(const std::wstring& full) {
    std::u16string chosen = WindowsOpenName(u16(full), u16(full));
    return std::wstring(chosen.begin(), chosen.end());
}

// A new file of a random name in folder, created exclusively: its handle (name set to

// The current user's SID in string form, or empty.
inline std::wstring currentUserSid() {
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return {};
    const Handle token(opened);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> info(size);
    std::wstring sid;
    wchar_t* text = nullptr;
    if (size > 0 && GetTokenInformation(token.get(), TokenUser, info.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
    }
    return sid;
}

// Security attributes that give the current user alone full access (a protected DACL),
// for a new file or folder; its error code where they cannot be made.
class OwnerOnly {
public:
    OwnerOnly() {
        const std::wstring sid = currentUserSid();
        if (sid.empty()) {
            code_ = GetLastError();
            return;
        }
        const std::u16string sddl = OwnerOnlySecurityDescriptor(u16(sid));
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t*>(sddl.c_str()),
                                                                  SDDL_REVISION_1, &descriptor_, nullptr))
            code_ = GetLastError();
        attributes_ = {sizeof attributes_, descriptor_, FALSE};
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    ~OwnerOnly() {
        if (descriptor_) LocalFree(descriptor_);
    }
    DWORD error() const { return descriptor_ ? 0 : (code_ ? code_ : ERROR_INVALID_SECURITY_DESCR); }
    SECURITY_ATTRIBUTES* get() { return &attributes_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
    DWORD code_ = 0;
};

// A console shows UTF-16 text whatever its code page, which is shared with every other

// The folder that GetTempPathW gives and the setting it comes from (TMP, TEMP, USERPROFILE
// in that order, as the system looks).
inline std::string temporarySource() {
    for (const char* name : {"TMP", "TEMP", "USERPROFILE"})
        if (auto v = utils::ReadSetting(name); v && !v->empty()) return name;
    return "the Windows folder";
}

inline std::wstring temporaryBase() {
    wchar_t base[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    return std::wstring(base, n > 0 && base[n - 1] == L'\\' ? n - 1 : n);
}

// The editor's job while it runs (none: null), for the console handler to end it.
void setEditorJob(HANDLE job);

}  // namespace sys::windows
