// The key settings: the one list of their names and forms, the one predicate over it, and
// what the programs need to know of the key files that were read.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/core/utils/error.hpp"
#include "common/core/utils/secure_bytes.hpp"

namespace utils {

// One key setting in one form: the environment variable's name, which key it belongs to
// (the current one, or the one --rekey changes to), what it holds, and whether its value
// names a file that holds the value.
struct KeySettingName {
    const char* name;
    bool newKey;
    bool file;
    const char* holds;
};

// Every key setting in every form. A setting or form added later is added here, and so
// reaches neither a program run nor an editor, and shows on the help screens.
inline constexpr KeySettingName kKeySettingNames[] = {
    {"ENV_ENCRYPTOR_KEY_MATERIAL", false, false, "the key material: 64 hexadecimal digits"},
    {"ENV_ENCRYPTOR_KEY_MASK", false, false, "the key mask: one byte as two hexadecimal digits"},
    {"ENV_ENCRYPTOR_KEY_MATERIAL_FILE", false, true, "a file that holds the key material"},
    {"ENV_ENCRYPTOR_KEY_MASK_FILE", false, true, "a file that holds the key mask"},
    {"ENV_ENCRYPTOR_NEW_KEY_MATERIAL", true, false, "the new key material"},
    {"ENV_ENCRYPTOR_NEW_KEY_MASK", true, false, "the new key mask"},
    {"ENV_ENCRYPTOR_NEW_KEY_MATERIAL_FILE", true, true, "a file that holds the new key material"},
    {"ENV_ENCRYPTOR_NEW_KEY_MASK_FILE", true, true, "a file that holds the new key mask"},
};

// Whether name (an environment variable's name, without "=" and value) is one of the key
// settings: exactly one of the list's names, whatever its case where ignoreCase.
bool IsKeySetting(std::string_view name, bool ignoreCase) noexcept;

// A setting's value without surrounding blanks and one pair of surrounding double quotes.
std::string_view SettingValue(std::string_view v);

// One key setting read in either form: its value (none: given in neither) and the file it
// came from. A setting whose value is blank is not given; one given both ways fails ("NAME
// given twice: in the environment and as a file"); the file's failures are "NAME_FILE:
// MESSAGE" (ReadSettingFile's, or "PATH is empty").
struct KeySettingValue {
    std::optional<SecureBytes> value;
    std::string path;
};
Result<KeySettingValue> ReadKeySetting(const char* name);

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

}  // namespace utils
