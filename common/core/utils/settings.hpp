// The key settings: the one list of their names and forms, the one predicate over it, and
// the readers of a setting in any of its forms. A service uses the list to keep the key
// settings from what it passes on (IsKeySetting) and to name them.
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
// Which half of a key a setting holds: the key material or its mask.
enum class KeyPart { Material, Mask };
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
    KeyPart part;
    SettingForm form;
    char holds[72];
};

// Every key setting in every form. A setting or form added later is added here, and so
// reaches neither a program run nor an editor nor a key command, and shows on the help
// screens.
inline constexpr KeySettingName kKeySettingNames[] = {
    {"ENV_ENCRYPTOR_KEY_MATERIAL", KeyRole::Current, KeyPart::Material, SettingForm::Value,
     "the key material: 64 hexadecimal digits"},
    {"ENV_ENCRYPTOR_KEY_MASK", KeyRole::Current, KeyPart::Mask, SettingForm::Value,
     "the key mask: one byte as two hexadecimal digits"},
    {"ENV_ENCRYPTOR_KEY_MATERIAL_FILE", KeyRole::Current, KeyPart::Material, SettingForm::File,
     "a file that holds the key material"},
    {"ENV_ENCRYPTOR_KEY_MASK_FILE", KeyRole::Current, KeyPart::Mask, SettingForm::File,
     "a file that holds the key mask"},
    {"ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND", KeyRole::Current, KeyPart::Material, SettingForm::Command,
     "a command that prints the key material"},
    {"ENV_ENCRYPTOR_KEY_MASK_COMMAND", KeyRole::Current, KeyPart::Mask, SettingForm::Command,
     "a command that prints the key mask"},
    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", KeyRole::Previous, KeyPart::Material, SettingForm::Value,
     "the previous key material, still read while files are re-keyed"},
    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", KeyRole::Previous, KeyPart::Mask, SettingForm::Value, "the previous key mask"},
    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL_FILE", KeyRole::Previous, KeyPart::Material, SettingForm::File,
     "a file that holds the previous key material"},
    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK_FILE", KeyRole::Previous, KeyPart::Mask, SettingForm::File,
     "a file that holds the previous key mask"},
    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL_COMMAND", KeyRole::Previous, KeyPart::Material, SettingForm::Command,
     "a command that prints the previous key material"},
    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK_COMMAND", KeyRole::Previous, KeyPart::Mask, SettingForm::Command,
     "a command that prints the previous key mask"},
    {"ENV_ENCRYPTOR_NEW_KEY_MATERIAL", KeyRole::New, KeyPart::Material, SettingForm::Value, "the new key material"},
    {"ENV_ENCRYPTOR_NEW_KEY_MASK", KeyRole::New, KeyPart::Mask, SettingForm::Value, "the new key mask"},
    {"ENV_ENCRYPTOR_NEW_KEY_MATERIAL_FILE", KeyRole::New, KeyPart::Material, SettingForm::File,
     "a file that holds the new key material"},
    {"ENV_ENCRYPTOR_NEW_KEY_MASK_FILE", KeyRole::New, KeyPart::Mask, SettingForm::File,
     "a file that holds the new key mask"},
    {"ENV_ENCRYPTOR_NEW_KEY_MATERIAL_COMMAND", KeyRole::New, KeyPart::Material, SettingForm::Command,
     "a command that prints the new key material"},
    {"ENV_ENCRYPTOR_NEW_KEY_MASK_COMMAND", KeyRole::New, KeyPart::Mask, SettingForm::Command,
     "a command that prints the new key mask"},
};
inline constexpr std::size_t kKeySettingCount = std::size(kKeySettingNames);

// The names of the two settings that hold a key, in the form of a value; each may
// instead be given as a file or a command, the setting of its name with "_FILE" or
// "_COMMAND" after it (KeySettingsFound).
struct KeySettings {
    const char* material;
    const char* mask;
};
consteval const char* KeySettingNameOf(KeyRole role, KeyPart part, SettingForm form = SettingForm::Value) {
    for (const KeySettingName& s : kKeySettingNames)
        if (s.role == role && s.part == part && s.form == form) return s.name;
    throw "a key setting missing from kKeySettingNames";  // (at compile time: the build fails)
}
consteval KeySettings KeySettingsOf(KeyRole role) {
    return {KeySettingNameOf(role, KeyPart::Material), KeySettingNameOf(role, KeyPart::Mask)};
}
// The current key's settings: the key material, 64 hexadecimal digits, and the mask byte
// as two hexadecimal digits (optionally after 0x).
inline constexpr KeySettings kKeySettings = KeySettingsOf(KeyRole::Current);
inline constexpr const char* kKeyMaterialSetting = kKeySettings.material;
inline constexpr const char* kKeyMaskSetting = kKeySettings.mask;
// The settings of a key to change to (key rotation).
inline constexpr KeySettings kNewKeySettings = KeySettingsOf(KeyRole::New);
// The settings of the key before the current one, which readers still accept while the
// files are re-keyed.
inline constexpr KeySettings kPreviousKeySettings = KeySettingsOf(KeyRole::Previous);

// ENV_ENCRYPTOR_FORMAT: the format a deployment writes, and whether its readers still read
// format 1. Not a key setting (a program run passes it on); no file or command form.
inline constexpr const char* kFormatSetting = "ENV_ENCRYPTOR_FORMAT";
// 1: write format 1 (the default), read both; 2: write format 2, read both; 2-only: write
// format 2, refuse format 1. Unset (or empty) is 1, except that only a 1 given moves a
// format 2 file back to format 1 when it is re-keyed.
enum class FormatSetting { Unset, One, Two, TwoOnly };
// Whether the setting has files written in format 2 (2 and 2-only).
constexpr bool WritesFormat2(FormatSetting s) { return s == FormatSetting::Two || s == FormatSetting::TwoOnly; }
// What the setting holds, as the help screens say it.
inline constexpr std::string_view kFormatSettingHolds =
    "the format to write: 1 (the default), 2 (authenticated), 2-only (2, and the decryptor refuses 1)";
// The setting's value as found (none: unset), blanks and one pair of double quotes around
// it ignored, compared exactly. Any other value: "ENV_ENCRYPTOR_FORMAT: unknown format
// VALUE (1, 2 or 2-only)".
Result<FormatSetting> FormatSettingOf(std::optional<std::string_view> value);

// How every key setting's name starts (settings.cpp checks it of the list).
inline constexpr std::string_view kKeySettingPrefix = "ENV_ENCRYPTOR_";

// Whether name (an environment variable's name, without "=" and value) is one of the key
// settings: exactly one of the list's names, whatever its case where ignoreCase.
bool IsKeySetting(std::string_view name, bool ignoreCase) noexcept;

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
    // ENV_ENCRYPTOR_FORMAT, found in the same pass (FormatSettingOf).
    Result<FormatSetting> Format() const;

private:
    // The key settings in the list's order, then ENV_ENCRYPTOR_FORMAT.
    std::optional<SecureBytes> values_[kKeySettingCount + 1];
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

}  // namespace utils
