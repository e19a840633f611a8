// The strict reading of an encrypted env file's text, and the text rule of what it holds.
#include "common/envfile/encrypted_text.hpp"

#include <string>

#include "common/core/utils/base64.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/text/text.hpp"

namespace envfile {
namespace {

std::unexpected<utils::Error> notEncrypted(std::string_view name, std::string_view reason) {
    return utils::Fail("not an encrypted env file: " + std::string(name) + ": " + std::string(reason));
}

}  // namespace

Result<void> CheckDecryptedText(std::string_view plain) {
    const std::size_t bad = text::FirstNotPrintable(plain);
    if (bad == plain.size()) return {};
    // As editors on Windows save "Unicode": a byte-order mark, then NULs in ASCII text.
    const bool utf16 = (plain.starts_with("\xFF\xFE") || plain.starts_with("\xFE\xFF")) &&
                       plain.substr(2, 4).find('\0') != std::string_view::npos;
    if (utf16) return utils::Fail("decrypted text is UTF-16: save the env file as UTF-8 and encrypt it again");
    return utils::Fail("decrypted text is not printable at byte " + std::to_string(bad) +
                       ": wrong key material, a damaged file, or a text that is not UTF-8");
}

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

Result<std::string_view> DecryptEncryptedText(std::string_view name, utils::SecureBytes& buffer,
                                              std::optional<utils::Cipher>& key) {
    if (auto r = DecodeEncryptedText(name, buffer); !r) return std::unexpected(r.error());
    if (!key) {
        auto cipher = utils::NewCipher();
        if (!cipher) return std::unexpected(cipher.error());
        key.emplace(std::move(*cipher));
    }
    if (auto r = key->DecryptRawInPlace(buffer); !r) return std::unexpected(r.error());
    const std::string_view plain = utils::AsText(buffer).substr(utils::kIvSize);
    // A wrong key gives random bytes, which reach no reader: nothing is written before
    // the whole text is known to be text.
    if (auto r = CheckDecryptedText(plain); !r) return std::unexpected(r.error());
    return plain;
}

}  // namespace envfile
