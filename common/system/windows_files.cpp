// The Windows side of the system layer: whole-file reads and the writer (replacing whole
// or in place, durable where asked), new owner-only files, and what a write is known to meet.
#include <functional>

#include "common/system/read_loop.hpp"
#include "common/system/windows_internal.hpp"

namespace sys {

using namespace windows;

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

namespace {

// The named file opened for reading, or the open's error code. While another writer's
// ReplaceFileW runs, the name reaches nothing for a moment (the replaced file is moved out
// of the way first): a file not found is looked for again a few times before that is the
// answer.
Handle openForReading(const std::wstring& wname, DWORD& code) {
    Handle h;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) Sleep(10);
        h = Handle(CreateFileW(wname.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        code = h ? 0 : GetLastError();
        if (code != ERROR_FILE_NOT_FOUND) break;
    }
    return h;
}

// The size of a file on a disk (not a pipe or a console), where h is one.
std::optional<unsigned long long> diskFileSize(HANDLE h) {
    LARGE_INTEGER size{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) return std::nullopt;
    return static_cast<unsigned long long>(size.QuadPart);
}

}  // namespace

Result<void> ReadWholeFile(const std::string& name, utils::SecureBytes& out,
                           const std::function<std::size_t(std::size_t)>& capacityFor, FileIdentity* identity) {
    const std::wstring wname = openName(name);
    DWORD code = 0;
    Handle h = openForReading(wname, code);
    if (!h) return openError(name, wname, code);
    if (identity) identityOf(h.get(), *identity);
    return readToEnd(h.get(), name, out, capacityFor);
}

Result<void> ReadWholeFile(const std::string& name, utils::SecureBytes& out, std::size_t largeFrom,
                           std::optional<FileAtOffsets>& large) {
    const std::wstring wname = openName(name);
    DWORD code = 0;
    Handle h = openForReading(wname, code);
    if (!h) return openError(name, wname, code);
    if (const auto size = diskFileSize(h.get()); size && *size >= largeFrom) {
        large.emplace(FileAtOffsets(reinterpret_cast<std::intptr_t>(h.release()), *size));
        return {};
    }
    return readToEnd(h.get(), name, out, {});
}

std::optional<FileAtOffsets> FileAtOffsets::Open(const std::string& name) {
    DWORD code = 0;
    Handle h = openForReading(openName(name), code);
    const auto size = h ? diskFileSize(h.get()) : std::nullopt;
    if (!size) return std::nullopt;
    return FileAtOffsets(reinterpret_cast<std::intptr_t>(h.release()), *size);
}

FileAtOffsets::FileAtOffsets(FileAtOffsets&& other) noexcept
    : handle_(std::exchange(other.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))),
      size_(other.size_) {}

FileAtOffsets::~FileAtOffsets() {
    if (reinterpret_cast<HANDLE>(handle_) != INVALID_HANDLE_VALUE) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool FileAtOffsets::ReadAt(unsigned long long offset, unsigned char* p, std::size_t n) const noexcept {
    // Each read names its offset: reads on several threads at once do not meet.
    while (n > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, DWORD{1} << 30));
        if (!ReadFile(reinterpret_cast<HANDLE>(handle_), p, want, &got, &at) || got == 0) return false;
        p += got, n -= got, offset += got;
    }
    return true;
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

// The byte a turn locks: far past the end of any file, so that no read or write of the
// file's content ever meets the lock (Windows' locks are mandatory).
constexpr DWORD kTurnOffsetHigh = 0x7fffffff;
constexpr DWORD kTurnOffsetLow = 0xfffffff0;

}  // namespace

void WriteTurn::letGo() noexcept {
    if (Held()) CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(std::exchange(handle_, kNone))));
}

std::optional<WriteTurn> TakeWriteTurn(const std::string& name, long long waitMs,
                                       const std::function<void()>& waiting) {
    const std::wstring wname = openName(name);
    const ULONGLONG start = GetTickCount64();
    bool told = false;
    for (;;) {
        // Read access and every sharing mode: readers, the writer's own open and the
        // replacing step are never refused while the turn is held.
        Handle h(CreateFileW(wname.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        FileIdentity locked;
        if (!h || GetFileType(h.get()) != FILE_TYPE_DISK || !identityOf(h.get(), locked)) {
            const DWORD code = h ? 0 : GetLastError();
            WriteTurn none;
            none.reachedNothing_ = code == ERROR_FILE_NOT_FOUND;
            return none;
        }
        OVERLAPPED at{};
        at.Offset = kTurnOffsetLow;
        at.OffsetHigh = kTurnOffsetHigh;
        if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            // A file system that takes no lock is written without one.
            if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING) return WriteTurn{};
            if (GetTickCount64() - start >= static_cast<ULONGLONG>(waitMs)) return std::nullopt;
            if (!told && waiting) waiting();
            told = true;
            Sleep(50);
            continue;
        }
        // The lock is on what was opened; the name may reach a file that replaced it.
        Handle now(CreateFileW(wname.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        FileIdentity there;
        if (now && identityOf(now.get(), there) && there != locked) continue;
        WriteTurn turn;
        turn.handle_ = static_cast<long long>(reinterpret_cast<std::intptr_t>(h.release()));
        turn.identity_ = locked;
        return turn;
    }
}

namespace {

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

DWORD writeChunks(HANDLE h, const ChunkSource& next) {
    DWORD err = 0;
    for (auto chunk = next(); err == 0 && !chunk.empty(); chunk = next()) err = writeAll(h, chunk.data(), chunk.size());
    return err;
}
DWORD writeSource(HANDLE h, const ChunkSourceMaker& source) { return writeChunks(h, source()); }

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
                            const ChunkSourceMaker& source, const NotInto* notInto, Durability durability,
                            const WriteTurn* turn) {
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
    // A file that another writer made since the turn found none is not replaced.
    if (h && turn && turn->ReachedNothing()) return fileError("open", name, ERROR_FILE_EXISTS);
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
    // A new file under a turn never replaces one made meanwhile.
    if (!MoveFileExW(temp.c_str(), full.c_str(),
                     turn && turn->ReachedNothing() ? moveFlags & ~MOVEFILE_REPLACE_EXISTING : moveFlags)) {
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

Result<void> WriteNewFile(const std::string& name, std::string_view prefix, const ChunkSource& source) {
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
    if (DWORD err = writeChunks(h.get(), source); err != 0) return fileError("write", name, err);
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

bool Absent(const std::string& name) {
    if (GetFileAttributesW(openName(name).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    return GetLastError() == ERROR_FILE_NOT_FOUND;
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

Result<void> WriteNewExecutable(const std::string& name, std::span<const unsigned char> bytes) {
    const std::wstring wname = openName(name);
    Handle h(CreateFileW(wname.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return openError(name, wname, GetLastError());
    if (DWORD err = writeAll(h.get(), bytes.data(), bytes.size()); err != 0) return fileError("write", name, err);
    if (!closeFile(h.release())) return fileError("close", name, GetLastError());
    return {};
}

}  // namespace sys
