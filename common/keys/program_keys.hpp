// The programs' keys: made from the key settings of their environment, commands run as
// the programs run them, and the environment that a program run, an editor or a key
// command inherits, without the key settings. (The cipher package holds what a service
// uses; this room holds what only the programs do with keys.)
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/utils/cipher.hpp"
#include "common/core/utils/error.hpp"
#include "common/core/utils/keys.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/core/utils/settings.hpp"

namespace keyring {

using utils::Result;

// The keys (current and previous) and a cipher from the settings names names, read from
// the environment in any of their forms.
Result<utils::Keys> ProgramKeys();
Result<utils::Cipher> ProgramCipher(utils::KeySettings names);

// The key settings and ENV_ENCRYPTOR_FORMAT of the environment found in one pass at a
// run's start, so that the format setting is checked before a file is read. While one is
// alive, the first of ProgramKeys and ProgramCipher makes its key from what it found
// instead of a pass of its own (the settings are still read, files and commands, only
// then) and lets the values go, wiped: they are kept no longer than until the key is made.
// One at a time.
class SettingsOfTheRun {
public:
    SettingsOfTheRun();
    SettingsOfTheRun(const SettingsOfTheRun&) = delete;
    SettingsOfTheRun& operator=(const SettingsOfTheRun&) = delete;
    ~SettingsOfTheRun();
    // ENV_ENCRYPTOR_FORMAT (utils::FormatSettingOf), as found.
    Result<utils::FormatSetting> Format() const { return format_; }

private:
    std::optional<utils::KeySettingsFound> found_;
    Result<utils::FormatSetting> format_;
};

// ENV_ENCRYPTOR_FORMAT as the run's settings found it (or as a pass finds it now).
Result<utils::FormatSetting> FormatSetting();
// Whether any setting of the key of role is given (utils::KeySettingsFound::AnyOf), as the
// run's settings found them (or a pass now).
bool AnyGiven(utils::KeyRole role);

// Runs a key setting's command (utils::KeyCommandRunner) with the environment without the
// key settings.
Result<utils::SecureBytes> RunKeyCommand(const std::string& setting, std::string_view command);

// The entries ("NAME=value") of env without those of a key setting (utils::IsKeySetting,
// names with or without case as ignoreCase says). Most entries are passed on their first
// byte.
std::vector<const char*> WithoutKeySettings(std::span<const char* const> env, bool ignoreCase);

}  // namespace keyring
