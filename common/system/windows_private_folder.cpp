// The Windows side of the system layer: private folders for a plaintext that must not reach
// a disk, and their removal whatever ends the run (the console's events).
#include "common/system/windows_internal.hpp"

namespace sys {

using namespace windows;

namespace {

// What the console's events must still do while a private folder exists: end the editor,
// remove the folder. The handler runs on a thread of its own.
HANDLE editorJob = nullptr;
// Empty while there is no folder to remove. cleanUpPrivateFolder and MakePrivateFolder touch it
// under cleanupLock, as the console handler may clean up at the same moment as the main run.
std::wstring privateFolderPath;
CRITICAL_SECTION cleanupLock;
// Set once by the first MakePrivateFolder; until then the lock must not be entered.
bool cleanupLockMade = false;

// Removes everything below folder; 0 or the error code of the first entry that stays.
DWORD removeBelow(const std::wstring& folder) {
    DWORD failure = 0;
    const auto failed = [&](BOOL removed) {
        if (!removed && failure == 0) failure = GetLastError();
    };
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : GetLastError();
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        switch (WindowsPrivateEntryAction(found.dwFileAttributes)) {
            case PrivateEntryAction::RemoveLink:
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                failed(DeleteFileW(path.c_str()));
                continue;
            case PrivateEntryAction::RemoveLinkFolder:
                failed(RemoveDirectoryW(path.c_str()));
                continue;
            case PrivateEntryAction::EmptyAndRemoveFolder:
                if (const DWORD below = removeBelow(path); below != 0 && failure == 0) failure = below;
                failed(RemoveDirectoryW(path.c_str()));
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
        failed(DeleteFileW(path.c_str()));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return failure;
}

// Removes the private folder and all below it; 0 or the error code of what stays.
DWORD cleanUpPrivateFolder() {
    DWORD failure = 0;
    EnterCriticalSection(&cleanupLock);
    if (!privateFolderPath.empty()) {
        failure = removeBelow(privateFolderPath);
        if (!RemoveDirectoryW(privateFolderPath.c_str()) && failure == 0) failure = GetLastError();
        privateFolderPath.clear();
    }
    LeaveCriticalSection(&cleanupLock);
    return failure;
}

// TRUE means handled, so the run goes on; FALSE passes the event to the next handler, in the end
// the system's own.
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (WindowsConsoleEventAction(event, editorJob != nullptr) == ConsoleEventAction::LeaveToEditor) return TRUE;
    // Ended before the cleanup, since files its processes hold open could not be deleted.
    if (HANDLE job = editorJob) TerminateJobObject(job, 1);
    cleanUpPrivateFolder();
    return FALSE;  // the process ends as the system (or Ctrl+C) ends it
}

}  // namespace

// Only stores the handle; it must stay valid until another value is set here.
void windows::setEditorJob(HANDLE job) { editorJob = job; }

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
    // Held over creating and recording, so that no cleanup comes between a folder's creation and
    // its path being known.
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
        // Only a taken name is worth another try. After 100 of them code still holds that error
        // and is reported.
        if (code != ERROR_ALREADY_EXISTS) break;
    }
    LeaveCriticalSection(&cleanupLock);
    if (code != 0) return utils::Fail("private folder: " + systemText(code));
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    return narrow(folder.data(), folder.size());
}

// CREATE_NEW refuses a name that exists. After a failed write the partial file stays until its
// folder is removed.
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

Result<void> RemovePrivateFolder(const std::string& folder) {
    if (!cleanupLockMade) return {};
    const DWORD failure = wide(folder) == privateFolderPath ? cleanUpPrivateFolder() : 0;
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    if (failure != 0)
        return utils::Fail("could not remove " + folder + ": " + systemText(failure) + " (it holds plaintext)");
    return {};
}

}  // namespace sys
