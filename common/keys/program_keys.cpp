// The programs' keys from their environment's key settings, and that environment without them.
#include "common/keys/program_keys.hpp"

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

namespace {

// What the run's settings found, until a key is made from it (it is then gone).
std::optional<utils::KeySettingsFound>* runsSettings = nullptr;

// f of the settings: the run's (let go afterwards where take says so), else a pass now.
template <typename F>
auto withFound(bool take, F f) {
    if (runsSettings && *runsSettings) {
        auto result = f(**runsSettings);
        if (take) runsSettings->reset();  // (the values wiped as they go)
        return result;
    }
    return f(utils::KeySettingsFound::InEnvironment());
}

// The pass made where the optional holds its result (no move of what it found).
struct FoundNow {
    operator utils::KeySettingsFound() const { return utils::KeySettingsFound::InEnvironment(); }
};

}  // namespace

SettingsOfTheRun::SettingsOfTheRun() : found_(std::in_place, FoundNow{}), format_(found_->Format()) {
    runsSettings = &found_;
}
SettingsOfTheRun::~SettingsOfTheRun() { runsSettings = nullptr; }

Result<utils::FormatSetting> FormatSetting() {
    return withFound(false, [](const utils::KeySettingsFound& f) { return f.Format(); });
}

bool AnyGiven(utils::KeyRole role) {
    return withFound(false, [role](const utils::KeySettingsFound& f) { return f.AnyOf(role); });
}

Result<utils::Keys> ProgramKeys() {
    const utils::KeyCommandRunner run = RunKeyCommand;
    return withFound(true, [&run](const utils::KeySettingsFound& f) { return utils::NewKeysFromFound(f, &run); });
}

Result<utils::Cipher> ProgramCipher(utils::KeySettings names) {
    const utils::KeyCommandRunner run = RunKeyCommand;
    return withFound(true, [&](const utils::KeySettingsFound& f) { return utils::NewCipherFromFound(f, names, &run); });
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
