// The strict reading of an encrypted env file's text, and the text rule of what it holds.
#include "common/envfile/encrypted_text.hpp"

#include <exception>
#include <optional>
#include <string>

#include "common/core/utils/base64.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/envfile/env_file.hpp"
#include "common/system/alongside.hpp"
#include "common/system/system.hpp"

namespace envfile {
namespace {

std::unexpected<utils::Error> notEncrypted(std::string_view name, std::string_view reason) {
    return utils::Fail("not an encrypted env file: " + std::string(name) + ": " + std::string(reason));
}

// The grammar's rule, which a text read under a previous key must also meet.
bool grammar(std::string_view text) { return ScanEnvText(text, Markers::AsLines).has_value(); }

// The smallest text whose variables are read as it is decrypted: a few steps of it.
constexpr std::size_t kFollowedFrom = 4 * utils::kDecryptionStep;

}  // namespace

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

Result<utils::Keys> ProgramKeys() {
    const utils::KeyCommandRunner run = sys::RunKeyCommand;
    return utils::NewKeysFromFound(utils::KeySettingsFound::InEnvironment(), &run);
}

Result<utils::Cipher> ProgramCipher(utils::KeySettings names) {
    const utils::KeyCommandRunner run = sys::RunKeyCommand;
    return utils::NewCipherFromFound(utils::KeySettingsFound::InEnvironment(), names, &run);
}

namespace {

// The text's decoding, then the keys from the key settings where none are given yet.
Result<void> decodeWithKeys(std::string_view name, utils::SecureBytes& buffer, std::optional<utils::Keys>& keys) {
    if (auto r = DecodeEncryptedText(name, buffer); !r) return std::unexpected(r.error());
    if (!keys) {
        auto made = ProgramKeys();
        if (!made) return std::unexpected(made.error());
        keys.emplace(std::move(*made));
    }
    return {};
}

}  // namespace

Result<std::string_view> DecryptEncryptedText(std::string_view name, utils::SecureBytes& buffer,
                                              std::optional<utils::Keys>& keys, Reading reading, utils::KeyUsed* used) {
    if (auto r = decodeWithKeys(name, buffer, keys); !r) return std::unexpected(r.error());
    // A wrong key gives random bytes, which reach no reader: nothing is written before
    // the whole text is known to be text.
    auto key = keys->DecryptRawInPlace(buffer, name, reading == Reading::Variables ? grammar : nullptr);
    if (!key) return std::unexpected(key.error());
    if (used) *used = *key;
    return utils::AsText(buffer).substr(utils::kIvSize);
}

Result<EnvVars> DecryptEnvVariables(std::string_view name, utils::SecureBytes& buffer, std::optional<utils::Keys>& keys,
                                    bool ignoreCase, utils::KeyUsed* used) {
    if (auto r = decodeWithKeys(name, buffer, keys); !r) return std::unexpected(r.error());
    const std::string_view text = utils::AsText(buffer).substr(utils::kIvSize);
    // The reading follows the decryption on a second thread (where one starts); random
    // bytes of a wrong key are read no further than their first lines, and what was read
    // of them goes.
    // (Nothing of it is made for a smaller text: a program run starts sooner.)
    std::optional<sys::Progress> decrypted;
    std::optional<Result<EnvVars>> read;
    std::exception_ptr thrown;
    std::optional<sys::Alongside> reader;
    if (text.size() >= kFollowedFrom) {
        decrypted.emplace();
        reader.emplace([&] {
            try {
                read.emplace(ParseDecryptingText(text, ignoreCase, *decrypted));
            } catch (...) {
                thrown = std::current_exception();
            }
        });
    }
    const bool follows = reader && reader->Started();
    std::function<void(std::size_t)> told;
    if (follows) told = [&decrypted](std::size_t n) { decrypted->RaiseTo(n); };
    Result<utils::KeyUsed> key;
    try {
        key = keys->DecryptRawInPlace(buffer, name, grammar, told);
    } catch (...) {
        // (No memory for a second key's copy, say): the reading is let go before its
        // thread is waited for.
        if (decrypted) decrypted->RaiseTo(kNotDecrypted);
        throw;
    }
    if (decrypted) decrypted->RaiseTo(key ? kAllDecrypted : kNotDecrypted);
    reader.reset();  // waits for the reading
    if (thrown) std::rethrow_exception(thrown);
    if (!key) return std::unexpected(key.error());
    if (used) *used = *key;
    if (!follows) return ParseEnvText(text, ignoreCase);
    return std::move(*read);
}

}  // namespace envfile
