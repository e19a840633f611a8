// The key settings and the format setting on any text (the material, a NUL, the mask):
// never a crash; a refusal is one of the settings' own messages, which never show a
// value; blanks around a value change nothing, neither whether it is accepted nor the key
// it gives; the file form's
// byte-order mark and line ends change nothing either; a name is a key setting exactly
// when it is one of the list's names (in any case where case is ignored). A command's
// output is read as a file's content is, and a message on it names the command. The
// choice between the current and the previous key reads a text only under a key under
// which it is text.
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <string>

#include "common/core/utils/cipher.hpp"
#include "common/core/utils/keys.hpp"
#include "common/core/utils/settings.hpp"

namespace {

constexpr std::array<std::string_view, 3> kMessages = {
    "key material not configured: set ENV_ENCRYPTOR_KEY_MATERIAL and ENV_ENCRYPTOR_KEY_MASK",
    "invalid key material: ENV_ENCRYPTOR_KEY_MATERIAL must hold 64 hexadecimal digits",
    "invalid key material: ENV_ENCRYPTOR_KEY_MASK must hold one byte as two hexadecimal digits",
};

// What a cipher makes of one fixed block: equal for equal keys.
std::string decrypted(const utils::Cipher& c) {
    utils::SecureBytes buf(utils::kIvSize + 32, 0x5a);
    if (!c.DecryptRawInPlace(buf)) std::abort();
    return std::string(utils::AsText(buf));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto nul = in.find('\0');
    const std::string_view material = in.substr(0, nul);
    const std::string_view mask = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    auto cipher = utils::NewCipherWithKeyMaterial(material, mask);
    if (!cipher) {
        bool known = false;
        for (std::string_view m : kMessages) known = known || cipher.error().message == m;
        if (!known) std::abort();
    }
    const std::string padded = " \t" + std::string(material) + "\r\n", paddedMask = "\t" + std::string(mask) + "  ";
    auto again = utils::NewCipherWithKeyMaterial(padded, paddedMask);
    if (again.has_value() != cipher.has_value()) std::abort();
    if (cipher && decrypted(*cipher) != decrypted(*again)) std::abort();
    if (!cipher && again.error().message != cipher.error().message) std::abort();

    // The file form: a byte-order mark before and line ends after change nothing, and what
    // a file gives never ends in a line end.
    const std::string_view fromFile = utils::KeyFileValue(material);
    if (fromFile.ends_with('\n') || fromFile.ends_with('\r')) std::abort();
    const std::string framed = "\xEF\xBB\xBF" + std::string(fromFile) + "\r\n\n";
    if (utils::KeyFileValue(framed) != fromFile) std::abort();

    for (bool ignoreCase : {false, true}) {
        bool listed = false;
        for (const auto& k : utils::kKeySettingNames) {
            const std::string_view name = k.name;
            bool same = name.size() == material.size();
            for (std::size_t i = 0; same && i < name.size(); ++i) {
                const char c = material[i];
                same = c == name[i] || (ignoreCase && c >= 'a' && c <= 'z' && c - 'a' + 'A' == name[i]);
            }
            listed = listed || same;
        }
        if (utils::IsKeySetting(material, ignoreCase) != listed) std::abort();
    }

    // ENV_ENCRYPTOR_FORMAT's value: one of the four readings after blanks and quotes, or
    // the message that names the value.
    {
        const std::string_view v = utils::SettingValue(material);
        auto format = utils::FormatSettingOf(material);
        const bool known = v.empty() || v == "1" || v == "2" || v == "2-only";
        if (format.has_value() != known) std::abort();
        if (!format &&
            format.error().message != "ENV_ENCRYPTOR_FORMAT: unknown format " + std::string(v) + " (1, 2 or 2-only)")
            std::abort();
    }

    // The command form, printing the material framed as a file may hold it.
    ::unsetenv("ENV_ENCRYPTOR_KEY_MATERIAL");
    ::unsetenv("ENV_ENCRYPTOR_KEY_MATERIAL_FILE");
    ::setenv("ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND", "store get", 1);
    ::setenv("ENV_ENCRYPTOR_KEY_MASK", "00", 1);
    const utils::KeyCommandRunner run = [&](const std::string&, std::string_view) -> utils::Result<utils::SecureBytes> {
        return utils::SecureBytes(framed.begin(), framed.end());
    };
    auto viaCommand = utils::NewCipherFromFound(utils::KeySettingsFound::InEnvironment(), utils::kKeySettings, &run);
    auto viaValue = utils::NewCipherWithKeyMaterial(fromFile, "00");
    if (utils::SettingValue(fromFile).empty()) {
        if (viaCommand || viaCommand.error().message != "ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND printed nothing")
            std::abort();
    } else if (viaCommand.has_value() != viaValue.has_value()) {
        std::abort();
    } else if (viaCommand && decrypted(*viaCommand) != decrypted(*viaValue)) {
        std::abort();
    } else if (!viaCommand && viaCommand.error().message !=
                                  viaValue.error().message + " (printed by ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND)") {
        std::abort();
    }
    ::unsetenv("ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND");

    // The input as an IV and a ciphertext, under two keys.
    if (size < utils::kIvSize) return 0;
    constexpr const char* current = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
    constexpr const char* previous = "1111111111111111111111111111111111111111111111111111111111111111";
    ::setenv("ENV_ENCRYPTOR_KEY_MATERIAL", current, 1);
    ::setenv("ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", previous, 1);
    ::setenv("ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "00", 1);
    auto keys = utils::NewKeys();
    if (!keys) std::abort();
    utils::SecureBytes buffer(data, data + size);
    auto used = keys->DecryptRawInPlace(buffer, "fuzz.cenv");
    if (used) {
        utils::SecureBytes expected(data, data + size);
        auto key = utils::NewCipherWithKeyMaterial(*used == utils::KeyUsed::Current ? current : previous, "00");
        if (!key->DecryptRawInPlace(expected) || expected != buffer) std::abort();
        if (!utils::CheckDecryptedText(utils::AsText(buffer).substr(utils::kIvSize))) std::abort();
    }
    ::unsetenv("ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL");
    ::unsetenv("ENV_ENCRYPTOR_PREVIOUS_KEY_MASK");
    ::unsetenv("ENV_ENCRYPTOR_KEY_MATERIAL");
    return 0;
}
