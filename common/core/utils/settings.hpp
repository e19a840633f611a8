// The key settings: the one list of their names and forms, the one predicate over it, and
// what the programs need to know of the key files that were read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/utils/error.hpp"
#include "common/core/utils/secure_bytes.hpp"

namespace utils {

// Which key a setting belongs to: the current one, the previous one (still accepted by
// every reader while files are re-keyed), or the one --rekey changes to.
enum class KeyRole { Current, Previous, New };
// How a setting gives its value: as it stands, as a file that holds it, or as a command
// that prints it.
enum class SettingForm { Value, File, Command };

// One key setting in one form: the environment variable's name, its key, its form, and
// what it holds.
// The texts are held in place, not pointed to: a table of pointers would cost a relocation
// per pointer at every start of a position-independent program.
struct KeySettingName {
    char name[48];
    KeyRole role;
    SettingForm form;
    char holds[72];
};

// Every key setting in every form. A setting or form added later is added here, and so
// reaches neither a program run nor an editor nor a key command, and shows on the help
// screens.
inline constexpr KeySettingName kKeySettingNames[] = {
    {"ENV_ENCRYPTOR_KEY_MATERIAL", KeyRole::Current, SettingForm::Value, "the key material: 64 hexadecimal digits"},
    {"ENV_ENCRYPTOR_KEY_MASK", KeyRole::Current, SettingForm::Value,
     "the key mask: one byte as two hexadecimal digits"},
    {"ENV_ENCRYPTOR_KEY_MATERIAL_FILE", KeyRole::Current, SettingForm::File, "a file that holds the key material"},
    {"ENV_ENCRYPTOR_KEY_MASK_FILE", KeyRole::Current, SettingForm::File, "a file that holds the key mask"},
    {"ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND", KeyRole::Current, SettingForm::Command,
     "a command that prints the key material"},
    {"ENV_ENCRYPTOR_KEY_MASK_COMMAND", KeyRole::Current, SettingForm::Command, "a command that prints the key mask"},
    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", KeyRole::Previous, SettingForm::Value,
     "the previous key material, still read while files are re-keyed"},
    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", KeyRole::Previous, SettingForm::Value, "the previous key mask"},
    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL_FILE", KeyRole::Previous, SettingForm::File,
     "a file that holds the previous key material"},
    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK_FILE", KeyRole::Previous, SettingForm::File,
     "a file that holds the previous key mask"},
    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL_COMMAND", KeyRole::Previous, SettingForm::Command,
     "a command that prints the previous key material"},
    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK_COMMAND", KeyRole::Previous, SettingForm::Command,
     "a command that prints the previous key mask"},
    {"ENV_ENCRYPTOR_NEW_KEY_MATERIAL", KeyRole::New, SettingForm::Value, "the new key material"},
    {"ENV_ENCRYPTOR_NEW_KEY_MASK", KeyRole::New, SettingForm::Value, "the new key mask"},
    {"ENV_ENCRYPTOR_NEW_KEY_MATERIAL_FILE", KeyRole::New, SettingForm::File, "a file that holds the new key material"},
    {"ENV_ENCRYPTOR_NEW_KEY_MASK_FILE", KeyRole::New, SettingForm::File, "a file that holds the new key mask"},
    {"ENV_ENCRYPTOR_NEW_KEY_MATERIAL_COMMAND", KeyRole::New, SettingForm::Command,
     "a command that prints the new key material"},
    {"ENV_ENCRYPTOR_NEW_KEY_MASK_COMMAND", KeyRole::New, SettingForm::Command,
     "a command that prints the new key mask"},
};
inline constexpr std::size_t kKeySettingCount = std::size(kKeySettingNames);
// How every key setting's name starts (settings.cpp checks it of the list).
inline constexpr std::string_view kKeySettingPrefix = "ENV_ENCRYPTOR_";

// Whether name (an environment variable's name, without "=" and value) is one of the key
// settings: exactly one of the list's names, whatever its case where ignoreCase.
bool IsKeySetting(std::string_view name, bool ignoreCase) noexcept;

// The entries ("NAME=value") of env without those of a key setting (IsKeySetting, names
// with or without case as ignoreCase says): what a program run, an editor or a key command
// inherits. Most entries are passed on their first byte.
std::vector<const char*> WithoutKeySettings(std::span<const char* const> env, bool ignoreCase);

// A setting's value without surrounding blanks and one pair of surrounding double quotes.
std::string_view SettingValue(std::string_view v);

// Runs a key setting's command (the value of the setting called setting, a name that
// ends in "_COMMAND") and gives what it printed, or the failure's whole message. The
// programs run commands; the cipher package itself runs none.
using KeyCommandRunner = std::function<Result<SecureBytes>(const std::string& setting, std::string_view command)>;

// One key setting read in any of its forms: its value (none: given in none) and where it
// came from: the file's path, or the command's setting.
struct KeySettingValue {
    std::optional<SecureBytes> value;
    std::string path;
    std::string command;
    // " (read from PATH)", " (printed by NAME_COMMAND)", or nothing: what a message on the
    // value adds.
    std::string From() const;
};

// The key settings of the process environment, found in one pass over it (not one scan
// per name), then read form by form. A setting whose value is blank is not given; one
// given in two forms fails ("NAME given twice: in the environment and as a file", "...
// in the environment and as a command", "... as a file and as a command"), in all three
// "NAME given more than once: in the environment, as a file and as a command". The file's
// failures are "NAME_FILE: MESSAGE" (ReadSettingFile's, or "PATH is empty"). A command
// runs through run; its output is read by the file rules (KeyFileValue), and one that
// printed nothing fails ("NAME_COMMAND printed nothing"). Without run, a setting given
// only as a command fails: "NAME is given as a command, which the cipher package does not
// run".
class KeySettingsFound {
public:
    static KeySettingsFound InEnvironment();
    Result<KeySettingValue> Read(const char* name, const KeyCommandRunner* run) const;
    // Whether the setting is given in one form (reading nothing, running nothing), or the
    // failure of one given in more.
    Result<bool> Given(const char* name) const;
    // Given's answer, with the value of a setting given in the environment as it stands
    // (its only form) as a view into what was found: the usual case, read without a copy.
    struct Presence {
        bool given;
        std::optional<std::string_view> direct;
    };
    Result<Presence> Find(const char* name) const;
    // Whether any form of the settings of role is given (not blank).
    bool AnyOf(KeyRole role) const;

private:
    std::optional<SecureBytes> values_[kKeySettingCount];
};

// One setting read from the environment (a pass of its own).
Result<KeySettingValue> ReadKeySetting(const char* name, const KeyCommandRunner* run = nullptr);

// The value a key setting's file holds: its content without a UTF-8 byte-order mark at
// its start and the line ends at its end (the setting's own rules apply to the rest).
std::string_view KeyFileValue(std::string_view content);

// The path that a key setting's file form (a name of the list with file set) names, as
// the settings reader opens it (blanks and one pair of double quotes around it ignored);
// empty where the setting is unset or blank.
std::string KeyFileSettingPath(const char* name);

// The most a key file may hold.
inline constexpr std::size_t kKeyFileLimit = 64 * 1024;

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
