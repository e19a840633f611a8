// The programs' keys from their environment's key settings, and that environment without them.
#include "common/keys/program_keys.hpp"

#include "common/core/utils/os.hpp"
#include "common/core/utils/secret_strings.hpp"
#include "common/system/system.hpp"

namespace keyring {

Result<utils::SecureBytes> RunKeyCommand(const std::string& setting, std::string_view command) {
    utils::SecretStrings storage;
    std::vector<const char*> list;
    const std::vector<const char*> env =
        WithoutKeySettings(sys::Environment(storage, list), sys::EnvironmentNamesIgnoreCase());
    return sys::RunKeyCommand(setting, command, env);
}

Result<utils::FormatSetting> FormatSetting() {
    const auto value = utils::ReadSetting(utils::kFormatSetting);
    return utils::FormatSettingOf(value ? std::optional<std::string_view>(utils::AsText(*value)) : std::nullopt);
}

Result<utils::Keys> ProgramKeys() {
    const utils::KeyCommandRunner run = RunKeyCommand;
    return utils::NewKeysFromFound(utils::KeySettingsFound::InEnvironment(), &run);
}

Result<utils::Cipher> ProgramCipher(utils::KeySettings names) {
    const utils::KeyCommandRunner run = RunKeyCommand;
    return utils::NewCipherFromFound(utils::KeySettingsFound::InEnvironment(), names, &run);
}

std::vector<const char*> WithoutKeySettings(std::span<const char* const> env, bool ignoreCase) {
    constexpr char kFirst = utils::kKeySettingPrefix[0];
    std::vector<const char*> out;
    out.reserve(env.size());
    for (const char* e : env) {
        const bool mayBeKey = e[0] == kFirst || (ignoreCase && e[0] == kFirst + ('a' - 'A'));
        const std::string_view entry = e;
        // The name ends at the first "=" after its first character (Windows' drive entries
        // start with one).
        if (!mayBeKey || !utils::IsKeySetting(entry.substr(0, entry.find('=', 1)), ignoreCase)) out.push_back(e);
    }
    return out;
}

}  // namespace keyring
