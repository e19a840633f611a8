// The programs' keys: made from the key settings of their environment, commands run as
// the programs run them, and the environment that a program run, an editor or a key
// command inherits, without the key settings. (The cipher package holds what a service
// uses; this room holds what only the programs do with keys.)
#pragma once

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

// ENV_ENCRYPTOR_FORMAT of the environment (utils::FormatSettingOf), for a program that
// checks it before it reads a file (the keys read it again with the key settings).
Result<utils::FormatSetting> FormatSetting();

// Runs a key setting's command (utils::KeyCommandRunner) with the environment without the
// key settings.
Result<utils::SecureBytes> RunKeyCommand(const std::string& setting, std::string_view command);

// The entries ("NAME=value") of env without those of a key setting (utils::IsKeySetting,
// names with or without case as ignoreCase says). Most entries are passed on their first
// byte.
std::vector<const char*> WithoutKeySettings(std::span<const char* const> env, bool ignoreCase);

}  // namespace keyring
