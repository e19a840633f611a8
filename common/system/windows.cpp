// The Windows side of the system layer: wide-character system calls, UTF-8 inside.
#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "common/core/utils/aes.hpp"
#include "common/system/fault_plan.hpp"
#include "common/system/platform_rules.hpp"
#include "common/system/read_loop.hpp"
#include "common/system/system.hpp"
#include "common/text/text.hpp"

namespace sys {
namespace {

std::wstring wide(std::string_view utf8) {
    std::u16string w = Utf8ToUtf16(utf8);
    return std::wstring(w.begin(), w.end());
}

std::string narrow(const wchar_t* w, std::size_t n) {
    return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w), n));
}

std::string systemText(DWORD code) { return utils::WindowsErrorText(code); }

std::u16string_view u16(const std::wstring& w) { return {reinterpret_cast<const char16_t*>(w.data()), w.size()}; }

// The full path the system makes of name, if it can make one.
std::optional<std::wstring> fullPath(const std::wstring& name) {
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
std::wstring openName(const std::string& name) {
    std::wstring given = wide(name);
    auto full = fullPath(given);
    if (!full) return given;
    std::u16string chosen = WindowsOpenName(u16(given), u16(*full));
    return std::wstring(chosen.begin(), chosen.end());
}

bool isDirectory(const std::wstring& name) {
    DWORD attrs = GetFileAttributesW(name.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::unexpected<utils::Error> fileError(std::string_view op, const std::string& name, DWORD code) {
    return utils::Fail(std::string(op) + " " + name + ": " + systemText(code));
}

// An open that fails on a directory is reported as on POSIX.
std::unexpected<utils::Error> openError(const std::string& name, const std::wstring& wname, DWORD code) {
    if (code == ERROR_ACCESS_DENIED && isDirectory(wname)) return utils::Fail("open " + name + ": is a directory");
    return fileError("open", name, code);
}

// Writes everything, going on after partial writes; returns 0 or the error code.
DWORD writeAll(HANDLE h, const unsigned char* p, std::size_t n) {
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

BOOL closeFile(HANDLE h) {
    BOOL ok = CloseHandle(h);
    if (ok && faultPlan && faultPlan->closeFails && faultPlan->closeFails()) {
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    return ok;
}

}  // namespace

FaultPlan* faultPlan = nullptr;

void InitProcess() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX); }

utils::SecretStrings Arguments(int, char**) {
    const wchar_t* line = GetCommandLineW();
    // The command line holds the values of -e: its UTF-8 copy is wiped once split.
    std::string utf8 = narrow(line, wcslen(line));
    utils::SecretStrings args = SplitWindowsCommandLine(utf8);
    utils::Wipe(utf8.data(), utf8.capacity());
    if (args.empty()) {
        // An empty command line: the vector holds the executable's full path alone.
        std::wstring path(32768, L'\0');
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        args.emplace_back(narrow(path.data(), n));
    }
    return args;
}

std::string ProgramName(std::string_view first) { return WindowsProgramName(first); }

namespace {

// The identity of the file a handle reaches: the 128-bit id with the volume serial
// (the 64-bit index is not unique on every file system), or the index where the file
// system gives no 128-bit id.
bool identityOf(HANDLE h, FileIdentity& id) {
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

}  // namespace

namespace {

// Reads h to its end into out (see ReadWholeFile); read failures name the file name.
Result<void> readToEnd(HANDLE h, const std::string& name, utils::SecureBytes& out,
                       const std::function<std::size_t(std::size_t)>& capacityFor) {
    std::size_t reported = 0;
    LARGE_INTEGER size{};
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size) && size.QuadPart > 0)
        reported = static_cast<std::size_t>(size.QuadPart);
    DWORD err = 0;
    ReadEnd end = ReadToEnd(out, reported, capacityFor, [&](unsigned char* p, std::size_t room) -> long long {
        DWORD got = 0;
        if (ReadFile(h, p, static_cast<DWORD>(room), &got, nullptr)) return got;
        err = GetLastError();
        return err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF ? 0 : -1;  // the end of a pipe
    });
    if (end == ReadEnd::OutOfMemory) err = ERROR_NOT_ENOUGH_MEMORY;
    if (end != ReadEnd::Done) return fileError("read", name, err);
    return {};
}

}  // namespace

Result<void> ReadWholeFile(const std::string& name, utils::SecureBytes& out,
                           const std::function<std::size_t(std::size_t)>& capacityFor, FileIdentity* identity) {
    std::wstring wname = openName(name);
    Handle h(CreateFileW(wname.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return openError(name, wname, GetLastError());
    if (identity) identityOf(h.get(), *identity);
    return readToEnd(h.get(), name, out, capacityFor);
}

// No name of a Windows file system opens standard input (CONIN$ is a console, which a key
// file may not be).
Result<void> CheckKeyFilesAreNotStandardInput(std::string_view) { return {}; }

Result<void> ReadStandardInput(utils::SecureBytes& out) {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return fileError("read", "standard input", ERROR_INVALID_HANDLE);
    return readToEnd(h, "standard input", out, {});
}

namespace {

// The folder of a full path (what precedes its last backslash).
std::wstring folderOfFullPath(const std::wstring& full) {
    auto sep = full.find_last_of(L"\\/");
    return sep == std::wstring::npos ? std::wstring(L".") : full.substr(0, sep);
}

std::wstring fullPathOf(const std::wstring& name) { return fullPath(name).value_or(name); }

std::wstring temporaryName(const std::wstring& folder, std::wstring_view prefix) {
    static constexpr wchar_t kChars[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[10] = {};
    if (!utils::FillRandom(random))
        *reinterpret_cast<ULONGLONG*>(random) = GetTickCount64();  // creation is exclusive anyway
    std::wstring name = folder + L"\\" + std::wstring(prefix);
    for (unsigned char b : random) name += kChars[b % (sizeof kChars / sizeof kChars[0] - 1)];
    return name + L".tmp";
}

// A full path as the name to open: with the \\?\ prefix where it is long.
std::wstring longName(const std::wstring& full) {
    std::u16string chosen = WindowsOpenName(u16(full), u16(full));
    return std::wstring(chosen.begin(), chosen.end());
}

// A new file of a random name in folder, created exclusively: its handle (name set to
// its name), or none with code set.
Handle createTemporary(const std::wstring& folder, std::wstring_view prefix, DWORD access,
                       SECURITY_ATTRIBUTES* security, std::wstring& name, DWORD& code) {
    Handle h;
    for (int attempt = 0; attempt < 100 && !h; ++attempt) {
        name = longName(temporaryName(folder, prefix));
        h = Handle(CreateFileW(name.c_str(), access, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        code = h ? 0 : GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    }
    return h;
}

// Closes the temporary file temp after its write ended with err (0 or the error code);
// when either failed, removes it and gives the write or close message of the output name.
Result<void> finishTemporary(Handle h, const std::wstring& temp, DWORD err, const std::string& name) {
    const BOOL closed = closeFile(h.release());
    const DWORD closeCode = closed ? 0 : GetLastError();
    if (err == 0 && closed) return {};
    DeleteFileW(temp.c_str());
    return err != 0 ? fileError("write", name, err) : fileError("close", name, closeCode);
}

// The kind of file a handle reaches; an error code where the system cannot tell
// (FILE_TYPE_UNKNOWN with an error), never taken for a device.
DWORD fileTypeOf(HANDLE h, DWORD& type) {
    SetLastError(NO_ERROR);
    type = GetFileType(h);
    return type == FILE_TYPE_UNKNOWN ? GetLastError() : NO_ERROR;
}

// The current user's SID in string form, or empty.
std::wstring currentUserSid() {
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

DWORD writeSource(HANDLE h, const ChunkSourceMaker& source) {
    ChunkSource next = source();
    DWORD err = 0;
    for (auto chunk = next(); err == 0 && !chunk.empty(); chunk = next()) err = writeAll(h, chunk.data(), chunk.size());
    return err;
}

// Writes into the output itself, opened so that no other writer may open it meanwhile
// (its sharing mode): a second writer is refused at once. A disk file is first known to
// take the new content (its space reserved, the size it shows unchanged), then written
// over from its start and cut to the new length only at the end, so that a failure
// before the first byte leaves it as it was.
// Flushes what h holds to the disk; 0 or the error code.
DWORD flush(HANDLE h, const char* what) {
    if (faultPlan && faultPlan->flush)
        if (int err = faultPlan->flush(what); err != 0) return static_cast<DWORD>(err);
    return FlushFileBuffers(h) ? 0 : GetLastError();
}

Result<void> writeInPlace(const std::string& name, const std::wstring& wname, std::size_t size,
                          const ChunkSourceMaker& source, Durability durability) {
    Handle h(CreateFileW(wname.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
    if (!h) return openError(name, wname, GetLastError());
    DWORD type = 0;
    if (DWORD code = fileTypeOf(h.get(), type); code != NO_ERROR) return fileError("open", name, code);
    const bool disk = type == FILE_TYPE_DISK;
    LARGE_INTEGER now{};
    if (disk && GetFileSizeEx(h.get(), &now) && static_cast<unsigned long long>(now.QuadPart) < size) {
        // The room the file grows by must be free (a file system that takes no reservation,
        // wine's among them, is checked this way alone), then it is reserved. An
        // allocation smaller than the file would cut it: only ever a larger one.
        const unsigned long long growth = size - static_cast<unsigned long long>(now.QuadPart);
        ULARGE_INTEGER free{};
        DWORD code = 0;
        if (GetDiskFreeSpaceExW(folderOfFullPath(fullPathOf(wname)).c_str(), &free, nullptr, nullptr) &&
            free.QuadPart < growth)
            code = ERROR_DISK_FULL;
        FILE_ALLOCATION_INFO allocation{};
        allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
        if (code == 0 && !SetFileInformationByHandle(h.get(), FileAllocationInfo, &allocation, sizeof allocation))
            code = GetLastError();
        if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) return fileError("write", name, code);
    }
    DWORD err = writeSource(h.get(), source);
    if (err == 0 && disk && !SetEndOfFile(h.get())) err = GetLastError();
    const DWORD flushed = err == 0 && disk && durability == Durability::Durable ? flush(h.get(), "file") : 0;
    BOOL closed = closeFile(h.release());
    if (err != 0) return fileError("write", name, err);
    if (flushed != 0) return fileError("fsync", name, flushed);
    if (!closed) return fileError("close", name, GetLastError());
    return {};
}

// Puts the complete temporary file temp in the place of the existing file full.
// ReplaceFileW's own failures are told apart before anything is deleted: where the old
// file is already gone from its name, the new content is moved there, and where that
// fails too the temporary file stays and the message names it.
Result<void> replaceExisting(const std::string& name, const std::wstring& full, const std::wstring& temp,
                             DWORD moveFlags) {
    DWORD code = 0;
    if (faultPlan && faultPlan->replace)
        code = faultPlan->replace(narrow(full.data(), full.size()), narrow(temp.data(), temp.size()));
    if (code == 0 &&
        !ReplaceFileW(full.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
        code = GetLastError();
    if (code == 0) return {};
    if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT || code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The old file no longer has the name (_2: it survives under another one); the new
        // content exists only under the temporary name.
        if (MoveFileExW(temp.c_str(), full.c_str(), moveFlags)) return {};
        const DWORD moveCode = GetLastError();
        return utils::Fail("write " + name + ": " + systemText(moveCode) + " (the new content is kept in " +
                           narrow(temp.data(), temp.size()) + ")");
    }
    // Any other failure leaves both files as they were: the old one is the output still.
    DeleteFileW(temp.c_str());
    return fileError("write", name, code);
}

}  // namespace

Result<void> WriteWholeFile(const std::string& name, std::string_view prefix, std::size_t size,
                            const ChunkSourceMaker& source, const NotInto* notInto, Durability durability) {
    if (faultPlan && faultPlan->beforeWrite) faultPlan->beforeWrite();
    auto inPlace = [&](const std::wstring& wname) { return writeInPlace(name, wname, size, source, durability); };
    const bool durable = durability == Durability::Durable;
    const DWORD moveFlags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
    const std::wstring wname = openName(name);
    if (faultPlan && faultPlan->openOutput)
        if (DWORD refused = faultPlan->openOutput(name); refused != 0) return openError(name, wname, refused);
    // The output is opened first, for its checks, in a way that lets others (another
    // writer, the replacing step) open and delete it; a new one is created by the rename.
    Handle h(CreateFileW(wname.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD code = h ? 0 : GetLastError();
    if (!h && code != ERROR_FILE_NOT_FOUND) return openError(name, wname, code);
    std::wstring target = fullPathOf(wname);
    DWORD attributes = 0;
    if (h) {
        DWORD type = 0;
        if (code = fileTypeOf(h.get(), type); code != NO_ERROR) return fileError("open", name, code);
        FileIdentity id;
        if (notInto && type == FILE_TYPE_DISK && identityOf(h.get(), id) && id == notInto->identity)
            return utils::Fail(notInto->message);
        BY_HANDLE_FILE_INFORMATION info{};
        const bool several =
            type == FILE_TYPE_DISK && GetFileInformationByHandle(h.get(), &info) && info.nNumberOfLinks > 1;
        // A device (NUL, CON, a serial port) is written as it is; a file with other names
        // would lose them.
        if (type != FILE_TYPE_DISK || several) {
            h.reset();
            return inPlace(wname);
        }
        attributes = info.dwFileAttributes;
        // The file a link names is the one replaced.
        DWORD n = GetFinalPathNameByHandleW(h.get(), nullptr, 0, FILE_NAME_NORMALIZED);
        if (n > 0) {
            std::wstring final(n, L'\0');
            n = GetFinalPathNameByHandleW(h.get(), final.data(), n, FILE_NAME_NORMALIZED);
            if (n > 0 && n < final.size()) final.resize(n), target = final;
        }
        h.reset();
    }
    const bool exists = code == 0;
    std::wstring temp;
    Handle t = createTemporary(folderOfFullPath(target), wide(prefix), GENERIC_WRITE | DELETE, nullptr, temp, code);
    if (!t) {
        // A writable output in a folder where nothing may be created is written in place.
        if (exists && (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT)) return inPlace(wname);
        return openError(name, wname, code);
    }
    const DWORD written = writeSource(t.get(), source);
    // The new content is on the disk before it takes the name.
    if (const DWORD flushed = written == 0 && durable ? flush(t.get(), "file") : 0; flushed != 0) {
        closeFile(t.release());
        DeleteFileW(temp.c_str());
        return fileError("fsync", name, flushed);
    }
    if (auto r = finishTemporary(std::move(t), temp, written, name); !r) return r;
    // An existing file keeps its attributes, ACL, streams and creation time. The
    // attributes are also given to the new file beforehand, for systems whose replacing
    // step does not carry them (wine).
    constexpr DWORD kCarried =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (exists && (attributes & kCarried)) SetFileAttributesW(temp.c_str(), attributes & kCarried);
    const std::wstring full = longName(target);
    if (exists) return replaceExisting(name, full, temp, moveFlags);
    if (!MoveFileExW(temp.c_str(), full.c_str(), moveFlags)) {
        code = GetLastError();
        DeleteFileW(temp.c_str());
        return fileError("write", name, code);
    }
    return {};
}

namespace {

// Marks the open file h for deletion at its close, or takes the mark away.
bool markForDeletion(HANDLE h, bool mark) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = mark ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

// Gives the open file h the name full, never replacing a file of that name; 0 or the
// error code.
DWORD renameOpenFile(HANDLE h, const std::wstring& full) {
    const std::size_t bytes = full.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes + sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info->FileName, full.data(), bytes);
    return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) ? 0 : GetLastError();
}

}  // namespace

Result<void> WriteNewFile(const std::string& name, std::string_view prefix, std::span<const unsigned char> bytes) {
    // A name that cannot be made fails before any byte is written.
    if (name.empty()) return fileError("open", name, ERROR_PATH_NOT_FOUND);
    const std::wstring wname = openName(name);
    if (GetFileAttributesW(wname.c_str()) != INVALID_FILE_ATTRIBUTES) return fileError("open", name, ERROR_FILE_EXISTS);
    if (DWORD code = GetLastError(); code != ERROR_FILE_NOT_FOUND) return openError(name, wname, code);
    const std::wstring full = fullPathOf(wname);
    const std::wstring folder = folderOfFullPath(full);
    // File systems take names of at most 255 units; the system may tell only at the rename.
    constexpr std::size_t kLongestName = 255;
    if (full.size() - std::min(full.size(), folder.size() + 1) > kLongestName)
        return fileError("open", name, ERROR_FILENAME_EXCED_RANGE);

    OwnerOnly ownerOnly;
    if (DWORD code = ownerOnly.error(); code != 0) return fileError("open", name, code);
    std::wstring temp;
    DWORD code = 0;
    Handle h = createTemporary(folder, wide(prefix), GENERIC_WRITE | DELETE, ownerOnly.get(), temp, code);
    if (!h) return openError(name, wname, code);
    // Marked for deletion until it is complete: a run killed while it writes leaves
    // nothing (the mark can be taken back, unlike a file opened to be deleted on close).
    if (!markForDeletion(h.get(), true)) {
        code = GetLastError();
        h.reset();
        DeleteFileW(temp.c_str());
        return fileError("open", name, code);
    }
    if (DWORD err = writeAll(h.get(), bytes.data(), bytes.size()); err != 0) return fileError("write", name, err);
    if (!markForDeletion(h.get(), false)) return fileError("write", name, GetLastError());
    // Without replacing: a name that appeared meanwhile stays as it is.
    if (code = renameOpenFile(h.get(), longName(full)); code != 0) {
        if (!markForDeletion(h.get(), true)) {
            h.reset();
            DeleteFileW(temp.c_str());
        }
        return fileError("open", name, code == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : code);
    }
    if (!closeFile(h.release())) {
        code = GetLastError();
        DeleteFileW(longName(full).c_str());
        return fileError("close", name, code);
    }
    return {};
}

std::span<const char* const> Environment(utils::SecretStrings& storage, std::vector<const char*>& entries) {
    entries.clear();
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return entries;
    std::size_t n = 0;
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) ++n;
    storage.reserve(n);  // never grows: the views stay valid
    entries.reserve(n);
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1)
        entries.push_back(storage.emplace_back(narrow(p, wcslen(p))).c_str());
    FreeEnvironmentStringsW(block);
    return entries;
}

bool EnvironmentNamesIgnoreCase() { return true; }

namespace {

// The decryptor outlives Ctrl+C and Ctrl+Break and waits: the console delivers the event
// to the child as well, which decides for itself. (A handler, not
// SetConsoleCtrlHandler(NULL, TRUE), which the child would inherit. Wine raises no
// console control event without a console, so the tests check the job object instead.)
BOOL WINAPI outliveControlEvents(DWORD) { return TRUE; }

// The system's text for a program that could not be started, with the program's name
// where its placeholder stands ("Bad EXE format for %1.").
std::string startText(const std::string& program, DWORD code) {
    std::string text = systemText(code);
    for (std::size_t at = 0; (at = text.find("%1", at)) != std::string::npos; at += program.size())
        text.replace(at, 2, program);
    return text;
}

// "cannot start NAME: TEXT" (126).
std::unexpected<outcome::Failure> cannotStart(const std::string& program, DWORD code) {
    return outcome::Fail("cannot start " + program + ": " + startText(program, code), outcome::Status::CannotStart);
}

// The value of PATH in a "NAME=value" environment, names without case.
std::string_view pathOf(std::span<const char* const> env) {
    for (std::string_view e : env)
        if (e.size() >= 5 && e[4] == '=' && text::EqualWithoutAsciiCase(e.substr(0, 4), "PATH")) return e.substr(5);
    return {};
}

// The file that a program name runs, found as the program run looks for it (the full
// path with the long-name prefix where it needs one), or the failure of the run.
outcome::Result<std::wstring> findProgram(const std::string& program, std::string_view path) {
    auto batch = [&] { return outcome::Fail("cannot run a batch file: " + program, outcome::Status::CannotStart); };
    bool denied = false;
    for (const std::string& candidate : WindowsProgramCandidates(program, path)) {
        std::wstring name = openName(candidate);
        DWORD attrs = GetFileAttributesW(name.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) {
            if (GetLastError() == ERROR_ACCESS_DENIED) denied = true;
            continue;
        }
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) continue;
        std::wstring resolved = longName(fullPathOf(name));
        if (IsWindowsBatchName(narrow(resolved.data(), resolved.size()))) return batch();
        return resolved;
    }
    if (denied) return cannotStart(program, ERROR_ACCESS_DENIED);
    // A bare name that finds only a batch file is one: refused as such, not "not found".
    if (program.find_first_of("\\/:.") == std::string::npos)
        for (std::string_view ext : {".bat", ".cmd"})
            for (const std::string& candidate : WindowsProgramCandidates(program + std::string(ext), path))
                if (DWORD attrs = GetFileAttributesW(openName(candidate).c_str());
                    attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY))
                    return batch();
    return outcome::Fail("program not found: " + program, outcome::Status::NotFound);
}

// Starts resolved suspended with the command line and the environment block, inheriting
// the standard handles alone (made inheritable for it); false with the error code set
// where it cannot be started.
bool startSuspended(const std::wstring& resolved, std::wstring& commandLine, std::u16string& block, DWORD flags,
                    PROCESS_INFORMATION& child) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
           err = GetStdHandle(STD_ERROR_HANDLE);
    std::vector<void*> handles = InheritedHandleList(in, out, err);
    for (void* h : handles) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    const bool listed = !handles.empty() && InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                                  handles.size() * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    if (listed) startup.lpAttributeList = attributes;
    // No standard handle at all: nothing is inherited.
    const BOOL created = CreateProcessW(
        resolved.c_str(), commandLine.data(), nullptr, nullptr, listed ? TRUE : FALSE,
        flags | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
        block.data(), nullptr, &startup.StartupInfo, &child);
    const DWORD code = GetLastError();
    if (listed) DeleteProcThreadAttributeList(attributes);
    SetLastError(code);
    return created != FALSE;
}

// Runs the file resolved with the command line and the environment block, as a child in
// a job that ends it when this process ends, and gives its exit code. started is called
// as soon as the child has its own copy of the block (wiped here), before it runs.
outcome::Result<int> runInJob(const std::string& program, const std::wstring& resolved, std::wstring commandLine,
                              std::u16string& block, const std::function<void()>& started) {
    auto wipeBlock = [&] {
        utils::Wipe(block.data(), block.size() * sizeof(char16_t));
        std::u16string().swap(block);
    };
    const Handle job(CreateJobObjectW(nullptr, nullptr));  // not inherited: no security attributes
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        const DWORD code = GetLastError();
        wipeBlock();
        return cannotStart(program, code);
    }
    SetConsoleCtrlHandler(outliveControlEvents, TRUE);

    PROCESS_INFORMATION child{};
    const bool created = startSuspended(resolved, commandLine, block, CREATE_DEFAULT_ERROR_MODE, child);
    const DWORD code = created ? 0 : GetLastError();
    // The child has its own copy now: every copy of the values here goes before it runs.
    wipeBlock();
    if (started) started();
    if (!created) {
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return outcome::Fail("program not found: " + program, outcome::Status::NotFound);
        return cannotStart(program, code);
    }
    const Handle process(child.hProcess), thread(child.hThread);
    if (!AssignProcessToJobObject(job.get(), process.get())) {
        const DWORD assign = GetLastError();
        TerminateProcess(process.get(), 1);
        return cannotStart(program, assign);
    }
    ResumeThread(thread.get());
    WaitForSingleObject(process.get(), INFINITE);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.get(), &exitCode);
    return static_cast<int>(exitCode);
}

}  // namespace

outcome::Result<int> RunProgram(const std::string& program, std::span<const std::string> args,
                                std::vector<const char*>& env, const std::function<void()>& started) {
    auto resolved = findProgram(program, pathOf(env));
    if (!resolved) return std::unexpected(resolved.error());
    std::u16string block = WindowsEnvironmentBlock(env);
    return runInJob(program, *resolved, wide(QuoteCommandLine(args)), block, started);
}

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

int EndAfterBrokenPipe() { return 1; }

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

namespace {

// What the console's events must still do while a private folder exists: end the editor,
// remove the folder. The handler runs on a thread of its own.
HANDLE editorJob = nullptr;
std::wstring privateFolderPath;
CRITICAL_SECTION cleanupLock;
bool cleanupLockMade = false;

void removeBelow(const std::wstring& folder) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        switch (WindowsPrivateEntryAction(found.dwFileAttributes)) {
            case PrivateEntryAction::RemoveLink:
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
                continue;
            case PrivateEntryAction::RemoveLinkFolder:
                RemoveDirectoryW(path.c_str());
                continue;
            case PrivateEntryAction::EmptyAndRemoveFolder:
                removeBelow(path);
                RemoveDirectoryW(path.c_str());
                continue;
            case PrivateEntryAction::WipeAndDelete:
                break;
        }
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        // Opened as the entry itself: a link that appeared since the listing is not followed.
        Handle h(
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        LARGE_INTEGER size{};
        if (h && GetFileInformationByHandle(h.get(), &info) &&
            !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && GetFileSizeEx(h.get(), &size)) {
            static const unsigned char zeros[4096] = {};
            for (long long left = size.QuadPart; left > 0;) {
                const std::size_t n = static_cast<std::size_t>(std::min<long long>(left, sizeof zeros));
                if (writeAll(h.get(), zeros, n) != 0) break;
                left -= static_cast<long long>(n);
            }
        }
        h.reset();
        DeleteFileW(path.c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

void cleanUpPrivateFolder() {
    EnterCriticalSection(&cleanupLock);
    if (!privateFolderPath.empty()) {
        removeBelow(privateFolderPath);
        RemoveDirectoryW(privateFolderPath.c_str());
        privateFolderPath.clear();
    }
    LeaveCriticalSection(&cleanupLock);
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (WindowsConsoleEventAction(event, editorJob != nullptr) == ConsoleEventAction::LeaveToEditor) return TRUE;
    if (HANDLE job = editorJob) TerminateJobObject(job, 1);
    cleanUpPrivateFolder();
    return FALSE;  // the process ends as the system (or Ctrl+C) ends it
}

// The folder that GetTempPathW gives and the setting it comes from (TMP, TEMP, USERPROFILE
// in that order, as the system looks).
std::string temporarySource() {
    for (const char* name : {"TMP", "TEMP", "USERPROFILE"})
        if (auto v = utils::ReadSetting(name); v && !v->empty()) return name;
    return "the Windows folder";
}

std::wstring temporaryBase() {
    wchar_t base[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    return std::wstring(base, n > 0 && base[n - 1] == L'\\' ? n - 1 : n);
}

// The editor's program: the file its first word runs (a batch file too), or nothing.
std::wstring editorProgram(const std::string& program, std::string_view path) {
    std::vector<std::string> candidates = WindowsProgramCandidates(program, path);
    if (program.find_first_of("\\/:.") == std::string::npos || IsWindowsBatchName(program))
        for (std::string_view ext : {".bat", ".cmd"})
            for (const std::string& c : WindowsProgramCandidates(program + std::string(ext), path))
                candidates.push_back(c);
    for (const std::string& c : candidates) {
        const std::wstring name = openName(c);
        const DWORD attrs = GetFileAttributesW(name.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
        return longName(fullPathOf(name));
    }
    return {};
}

}  // namespace

void OnConsoleEvent(unsigned long event) { onConsoleEvent(event); }

Result<std::string> MakePrivateFolder(std::string_view prefix) {
    const std::wstring base = temporaryBase();
    if (base.empty()) return utils::Fail("private folder: " + systemText(GetLastError()));
    OwnerOnly ownerOnly;
    if (DWORD code = ownerOnly.error(); code != 0) return utils::Fail("private folder: " + systemText(code));
    if (!cleanupLockMade) {
        InitializeCriticalSection(&cleanupLock);
        cleanupLockMade = true;
    }
    std::wstring folder;
    DWORD code = 0;
    EnterCriticalSection(&cleanupLock);
    for (int attempt = 0; attempt < 100; ++attempt) {
        folder = temporaryName(base, wide(prefix));
        folder.resize(folder.size() - 4);  // no ".tmp" for a folder
        if (CreateDirectoryW(folder.c_str(), ownerOnly.get())) {
            code = 0;
            privateFolderPath = folder;
            break;
        }
        code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS) break;
    }
    LeaveCriticalSection(&cleanupLock);
    if (code != 0) return utils::Fail("private folder: " + systemText(code));
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    return narrow(folder.data(), folder.size());
}

bool Absent(const std::string& name) {
    if (GetFileAttributesW(openName(name).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    return GetLastError() == ERROR_FILE_NOT_FOUND;
}

Result<void> WritePrivateFile(const std::string& name, std::span<const unsigned char> bytes) {
    const std::wstring wname = openName(name);
    OwnerOnly ownerOnly;
    if (DWORD code = ownerOnly.error(); code != 0) return fileError("open", name, code);
    Handle h(CreateFileW(wname.c_str(), GENERIC_WRITE, 0, ownerOnly.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return openError(name, wname, GetLastError());
    if (DWORD err = writeAll(h.get(), bytes.data(), bytes.size()); err != 0) return fileError("write", name, err);
    if (!closeFile(h.release())) return fileError("close", name, GetLastError());
    return {};
}

std::string InFolder(const std::string& folder, std::string_view name) { return folder + "\\" + std::string(name); }

void RemovePrivateFolder(const std::string& folder) {
    if (!cleanupLockMade) return;
    if (wide(folder) == privateFolderPath) cleanUpPrivateFolder();
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

Result<void> CheckEditorCommand(std::string_view command, std::span<const char* const> env) {
    utils::SecretStrings words = SplitWindowsCommandLine(command);
    if (words.empty()) return {};
    const std::wstring program = editorProgram(std::string(words[0]), pathOf(env));
    if (program.empty() || !IsWindowsBatchName(narrow(program.data(), program.size()))) return {};
    const std::wstring base = temporaryBase();
    const std::string folder = narrow(base.data(), base.size());
    if (!CmdCarriesUnchanged(folder))
        return utils::Fail("the temporary folder " + folder + " (from " + temporarySource() +
                           ") holds a character that cmd.exe changes: a batch file cannot be the editor");
    return {};
}

DefaultEditorCommand DefaultEditor() { return {"notepad.exe", false}; }

std::string EditorProgramName(std::string_view command, std::span<const char* const> env) {
    utils::SecretStrings words = SplitWindowsCommandLine(command);
    if (words.empty()) return {};
    const std::wstring program = editorProgram(std::string(words[0]), pathOf(env));
    std::string name = WindowsProgramName(narrow(program.data(), program.size()));
    if (name.size() > 4 && text::EqualWithoutAsciiCase(std::string_view(name).substr(name.size() - 4), ".exe"))
        name.resize(name.size() - 4);
    return program.empty() ? std::string() : name;
}

Result<void> CheckWritable(const std::string& name) {
    const std::wstring wname = openName(name);
    Handle h(CreateFileW(wname.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h) return {};
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return openError(name, wname, code);
}

Result<EditorEnd> RunEditor(std::string_view command, std::span<const std::string> extra,
                            std::span<const char* const> env) {
    utils::SecretStrings words = SplitWindowsCommandLine(command);
    if (words.empty()) return utils::Fail("cannot start editor : " + systemText(ERROR_FILE_NOT_FOUND));
    std::vector<std::string> args(words.begin(), words.end());
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string& program = args[0];
    std::wstring resolved = editorProgram(program, pathOf(env));
    if (resolved.empty())
        return utils::Fail("cannot start editor " + program + ": " + systemText(ERROR_FILE_NOT_FOUND));
    std::wstring line = wide(QuoteCommandLine(args));
    if (IsWindowsBatchName(narrow(resolved.data(), resolved.size()))) {
        // A batch file runs through cmd.exe, every word in quotes of its own.
        for (const std::string& a : args)
            if (!CmdCarriesUnchanged(a))
                return utils::Fail("cannot start editor " + program + ": " + a + " cannot be passed through cmd.exe");
        std::vector<std::string> batchArgs(args);
        batchArgs[0] = narrow(resolved.data(), resolved.size());
        wchar_t system[MAX_PATH] = {};
        GetSystemDirectoryW(system, MAX_PATH);
        line = L"cmd.exe /d /v:off /s /c " + wide(CmdBatchLine(batchArgs));
        resolved = std::wstring(system) + L"\\cmd.exe";
    }
    std::u16string block = WindowsEnvironmentBlock(env);
    const Handle job(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job) SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    editorJob = job.get();
    PROCESS_INFORMATION child{};
    const bool created = startSuspended(resolved, line, block, 0, child);
    const DWORD code = created ? 0 : GetLastError();
    utils::Wipe(block.data(), block.size() * sizeof(char16_t));
    if (!created) {
        editorJob = nullptr;
        return utils::Fail("cannot start editor " + program + ": " + startText(program, code));
    }
    const Handle process(child.hProcess), thread(child.hThread);
    if (job) AssignProcessToJobObject(job.get(), process.get());
    ResumeThread(thread.get());
    WaitForSingleObject(process.get(), INFINITE);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.get(), &exitCode);
    editorJob = nullptr;
    return EditorEnd{false, static_cast<int>(exitCode)};
}

std::optional<utils::SecureBytes> ReadLine(bool echo) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool console = GetConsoleMode(in, &mode);
    if (console && !echo) SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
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
