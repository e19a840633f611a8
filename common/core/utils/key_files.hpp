// What the programs and the package's own file reader know of the key files, beyond what
// a service uses (not installed): the files read so far, and the Windows rule of who
// else may change one, a plain function that the tests of every build run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// Which file a key file was: the device and inode on POSIX (nothing on Windows).
struct KeyFileIdentity {
    unsigned long long device;
    unsigned long long inode;
};

// The key files read so far in this process, so that a program run passes none of their
// descriptors on.
std::span<const KeyFileIdentity> KeyFilesRead() noexcept;

// One entry of a Windows access list (a DACL), as the key file rule reads it: the SID in
// its string form, whether it allows (a deny entry grants nothing), whether it applies
// only to what the object's children inherit, and its access mask.
struct AccessEntry {
    std::string sid;
    bool allows = true;
    bool inheritOnly = false;
    std::uint32_t mask = 0;
};
// Who other than the caller, SYSTEM (S-1-5-18) and Administrators (S-1-5-32-544) may
// change a Windows key file: its owner; an allow entry of its access list that grants
// writing, appending, deleting, or changing the list or the owner (or GENERIC_WRITE or
// GENERIC_ALL); no access list at all (anyone may, sid empty); or an entry of its
// folder's list that lets the file be deleted from it (FILE_DELETE_CHILD, GENERIC_ALL).
// None when no one else may.
struct KeyFileChanger {
    enum class Why { NoAccessList, Owner, Writer, FolderDeleter } why;
    std::string sid;
};
std::optional<KeyFileChanger> WindowsKeyFileChanger(const std::optional<std::vector<AccessEntry>>& file,
                                                    std::string_view ownerSid, std::string_view callerSid,
                                                    const std::optional<std::vector<AccessEntry>>& folder);

}  // namespace utils
