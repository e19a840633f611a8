// The strict reading of an encrypted env file's text, and the text rule of what it holds.
#include "common/envfile/encrypted_text.hpp"

#include <optional>
#include <string>

#include "common/core/utils/base64.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/envfile/env_file.hpp"
#include "common/keys/program_keys.hpp"

namespace envfile {
namespace {

std::unexpected<utils::Error> notEncrypted(std::string_view name, std::string_view reason) {
    return utils::Fail("not an encrypted env file: " + std::string(name) + ": " + std::string(reason));
}

}  // namespace

bool ReadsAsEnvText(std::string_view text) { return ScanEnvText(text, Markers::AsLines).has_value(); }

Result<void> DecodeEncryptedText(std::string_view name, utils::SecureBytes& buffer) {
    // A clone without the merge driver: git's line merge put its markers around the two
    // sides' base64 lines.
    const std::string_view text = utils::AsText(buffer);
    if (text.starts_with("<<<<<<<") && (text.find("\n=======") != std::string_view::npos) &&
        text.find("\n>>>>>>>") != std::string_view::npos)
        return utils::Fail(std::string(name) +
                           " holds git's conflict markers around its encrypted text: configure the merge driver "
                           "(README, \"Merging in git\"), then git checkout -m " +
                           std::string(name));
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

Result<void> DecodeWithKeys(std::string_view name, utils::SecureBytes& buffer, std::optional<utils::Keys>& keys) {
    if (auto r = DecodeEncryptedText(name, buffer); !r) return std::unexpected(r.error());
    if (!keys) {
        auto made = keyring::ProgramKeys();
        if (!made) return std::unexpected(made.error());
        keys.emplace(std::move(*made));
    }
    return {};
}

Result<std::string_view> DecryptEncryptedText(std::string_view name, utils::SecureBytes& buffer,
                                              std::optional<utils::Keys>& keys, Reading reading, utils::KeyUsed* used) {
    if (auto r = DecodeWithKeys(name, buffer, keys); !r) return std::unexpected(r.error());
    // A wrong key gives random bytes, which reach no reader: nothing is written before
    // the whole text is known to be text.
    auto key = keys->DecryptRawInPlace(buffer, name, reading == Reading::Variables ? ReadsAsEnvText : nullptr);
    if (!key) return std::unexpected(key.error());
    if (used) *used = *key;
    return utils::AsText(buffer).substr(utils::kIvSize);
}

Result<EnvVars> DecryptEnvVariables(std::string_view name, utils::SecureBytes& buffer, std::optional<utils::Keys>& keys,
                                    bool ignoreCase, utils::KeyUsed* used) {
    auto text = DecryptEncryptedText(name, buffer, keys, Reading::Variables, used);
    if (!text) return std::unexpected(text.error());
    return ParseEnvText(*text, ignoreCase);
}

}  // namespace envfile
