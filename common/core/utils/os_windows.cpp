// The cipher package's operating-system calls on Windows: random bytes from
// BCryptGenRandom, wiping with SecureZeroMemory, large allocations from VirtualAlloc, the
// process environment as UTF-16 and the key files.
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/core/utils/error_text.hpp"
#include "common/core/utils/key_files.hpp"
#include "common/core/utils/os.hpp"
#include "common/core/utils/settings.hpp"

#ifdef ENV_CIPHER_TEST_SEAMS
#include "common/core/utils/test_seams.hpp"
#endif

namespace utils {
std::string StatusText(const char* what, long status) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s: status 0x%08lx", what, static_cast<unsigned long>(status));
    return buf;
}

Result<void> FillRandom(std::span<unsigned char> out) {
#ifdef ENV_CIPHER_TEST_SEAMS
    if (randomSourceOverride) return randomSourceOverride(out);
#endif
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

namespace {

std::string narrowed(const wchar_t* w, std::size_t n) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), text.data(), bytes, nullptr, nullptr);
    return text;
}

std::string sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
    std::string s = narrowed(text, wcslen(text));
    LocalFree(text);
    return s;
}

// The entries of an access list; none for a NULL one (anyone may do anything).
std::optional<std::vector<AccessEntry>> entriesOf(PACL acl) {
    if (!acl) return std::nullopt;
    std::vector<AccessEntry> entries;
    ACL_SIZE_INFORMATION info{};
    if (!GetAclInformation(acl, &info, sizeof info, AclSizeInformation)) return entries;
    for (DWORD i = 0; i < info.AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(acl, i, &ace)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);  // the same layout as a denied one
        entries.push_back({sidText(const_cast<DWORD*>(&allowed->SidStart)), header->AceType == ACCESS_ALLOWED_ACE_TYPE,
                           (header->AceFlags & INHERIT_ONLY_ACE) != 0, allowed->Mask});
    }
    return entries;
}

// The account a SID names (DOMAIN\name), or the SID where none is found.
std::string accountOf(const std::string& sid) {
    PSID p = nullptr;
    std::wstring wide(sid.begin(), sid.end());
    if (!ConvertStringSidToSidW(wide.c_str(), &p)) return sid;
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    std::string account = sid;
    if (LookupAccountSidW(nullptr, p, name, &nameSize, domain, &domainSize, &use))
        account = (domainSize > 0 ? narrowed(domain, domainSize) + "\\" : "") + narrowed(name, nameSize);
    LocalFree(p);
    return account;
}

std::string callerSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    alignas(8) unsigned char buf[256];
    DWORD n = 0;
    std::string sid;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &n))
        sid = sidText(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
    CloseHandle(token);
    return sid;
}

// Why someone other than the caller, SYSTEM and Administrators may change the key file
// that h reaches (a disk file), or nothing: its owner and access list, and its folder's.
std::optional<std::string> changeableByOthers(HANDLE h) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return std::nullopt;  // a file system that keeps no security descriptor
    const auto fileEntries = entriesOf(dacl);
    const std::string ownerSid = sidText(owner);
    LocalFree(sd);
    std::wstring path(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    path.resize(n < path.size() ? n : 0);
    std::wstring folder = path.substr(0, path.find_last_of(L"\\/"));
    std::optional<std::vector<AccessEntry>> folderEntries = std::vector<AccessEntry>{};
    PSECURITY_DESCRIPTOR folderSd = nullptr;
    PACL folderDacl = nullptr;
    if (!folder.empty() && GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                 nullptr, &folderDacl, nullptr, &folderSd) == ERROR_SUCCESS) {
        folderEntries = entriesOf(folderDacl);
        LocalFree(folderSd);
    }
    const auto changer = WindowsKeyFileChanger(fileEntries, ownerSid, callerSid(), folderEntries);
    if (!changer) return std::nullopt;
    std::string shownFolder = narrowed(folder.data(), folder.size());
    if (shownFolder.starts_with("\\\\?\\")) shownFolder.erase(0, 4);
    switch (changer->why) {
        case KeyFileChanger::Why::NoAccessList:
            return "it has no access list: anyone may change it";
        case KeyFileChanger::Why::Owner:
            return "owned by " + accountOf(changer->sid);
        case KeyFileChanger::Why::Writer:
            return accountOf(changer->sid) + " may write it";
        case KeyFileChanger::Why::FolderDeleter:
            return "folder " + shownFolder + " is writable by " +
                   (changer->sid.empty() ? std::string("anyone") : accountOf(changer->sid));
    }
    return std::nullopt;
}

}  // namespace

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
    // Whoever may change the file may choose the key that the next encryption uses.
    if (type == FILE_TYPE_DISK)
        if (auto why = changeableByOthers(h)) {
            CloseHandle(h);
            return Fail(path + " may be changed by other users (" + *why + ")");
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

void Wipe(void* p, std::size_t n) noexcept {
    SecureZeroMemory(p, n);
#ifdef ENV_CIPHER_TEST_SEAMS
    if (wipeObserver) wipeObserver(p, n);
#endif
}

// Committed pages are mapped as they are first written, whatever mapNow says.
// One committed allocation: large pages need a right that accounts rarely hold.
LargePages::LargePages() noexcept : was_(false) {}
LargePages::~LargePages() = default;

void* AllocateLarge(std::size_t n, bool) {
    void* p = VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!p) throw std::bad_alloc();
    return p;
}

void FreeLarge(void* p, std::size_t) noexcept { VirtualFree(p, 0, MEM_RELEASE); }

}  // namespace utils
