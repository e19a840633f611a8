// The strict reading of an encrypted env file's text, and the text rule of what it holds.
#include "common/envfile/encrypted_text.hpp"

#include <string>

#include "common/core/utils/base64.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/envfile/env_file.hpp"
#include "common/system/system.hpp"

namespace envfile {
namespace {

std::unexpected<utils::Error> notEncrypted(std::string_view name, std::string_view reason) {
    return utils::Fail("not an encrypted env file: " + std::string(name) + ": " + std::string(reason));
}

}  // namespace

Result<void> DecodeEncryptedText(std::string_view name, utils::SecureBytes& buffer) {
    std::size_t n = buffer.size();
    while (n > 0 && (buffer[n - 1] == ' ' || buffer[n - 1] == '\t' || buffer[n - 1] == '\r' || buffer[n - 1] == '\n'))
        --n;
    if (n % 4 != 0) {
        const std::size_t foreign = utils::Base64FirstForeign(utils::AsText(buffer).substr(0, n));
        if (foreign < n) return notEncrypted(name, "not base64 at offset " + std::to_string(foreign));
        return notEncrypted(name, "length not a multiple of 4");
    }
    utils::Base64Error where{};
    auto decoded = utils::Base64DecodeInPlace(buffer.data(), n, &where);
    if (!decoded) return notEncrypted(name, "not base64 at offset " + std::to_string(where.offset));
    if (*decoded < utils::kIvSize) return notEncrypted(name, "shorter than the IV");
    buffer.resize(*decoded);
    return {};
}

Result<utils::Keys> ProgramKeys() {
    const utils::KeyCommandRunner run = sys::RunKeyCommand;
    return utils::NewKeysFromFound(utils::KeySettingsFound::InEnvironment(), &run);
}

Result<utils::Cipher> ProgramCipher(utils::KeySettings names) {
    const utils::KeyCommandRunner run = sys::RunKeyCommand;
    return utils::NewCipherFromFound(utils::KeySettingsFound::InEnvironment(), names, &run);
}

Result<std::string_view> DecryptEncryptedText(std::string_view name, utils::SecureBytes& buffer,
                                              std::optional<utils::Keys>& keys, Reading reading, utils::KeyUsed* used) {
    if (auto r = DecodeEncryptedText(name, buffer); !r) return std::unexpected(r.error());
    if (!keys) {
        auto made = ProgramKeys();
        if (!made) return std::unexpected(made.error());
        keys.emplace(std::move(*made));
    }
    // A wrong key gives random bytes, which reach no reader: nothing is written before
    // the whole text is known to be text.
    std::function<bool(std::string_view)> grammar;
    if (reading == Reading::Variables)
        grammar = [](std::string_view t) { return ScanEnvText(t, Markers::AsLines).has_value(); };
    auto key = keys->DecryptRawInPlace(buffer, name, grammar);
    if (!key) return std::unexpected(key.error());
    if (used) *used = *key;
    return utils::AsText(buffer).substr(utils::kIvSize);
}

}  // namespace envfile
