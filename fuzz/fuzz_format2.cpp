// Format 2 on any bytes: a text written in format 2 reads back as it was, through the
// package's reader and through the programs' (decoded where it lies, then verified), and
// any change of one bit of the file's decoded bytes, any cut, and any bytes after the
// prefix that the key did not write, are refused by the tag with its message.
#include <cstdlib>
#include <optional>
#include <string>

#include "common/core/utils/base64.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/core/utils/keys.hpp"
#include "common/envfile/encrypted_text.hpp"

namespace {

constexpr std::string_view kMaterial = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string kTagFailed =
    "f: the file was changed or cut short after it was written, or the key is wrong: nothing read";

// The programs' reading of a file's content: nothing but the tag's message or the text.
std::optional<std::string> programsRead(std::string_view content, std::optional<utils::Keys>& keys) {
    utils::SecureBytes buffer(content.begin(), content.end());
    auto format = envfile::DecodeWithKeys("f", buffer, keys);
    if (!format) return std::nullopt;
    if (*format != utils::FileFormat::Two) std::abort();
    auto text = envfile::DecryptFormat2("f", buffer, *keys);
    if (!text) {
        const std::string& m = text.error().message;
        if (m != kTagFailed && !m.starts_with("decrypted text is ")) std::abort();
        return std::nullopt;
    }
    return std::string(*text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static auto cipher = utils::NewCipherWithKeyMaterial(kMaterial, "00");
    static std::optional<utils::Keys> keys = [] {
        ::setenv("ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial).c_str(), 1);
        ::setenv("ENV_ENCRYPTOR_KEY_MASK", "00", 1);
        auto made = utils::NewKeys();
        if (!made) std::abort();
        return std::optional<utils::Keys>(std::move(*made));
    }();
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        // Bytes after the prefix that the key did not write: never read.
        const std::string content = std::string(utils::kFormat2Prefix) + utils::Base64Encode(rest);
        auto read = cipher->DecryptAES(content);
        if (read) std::abort();
        if (programsRead(content, keys)) std::abort();
        return 0;
    }
    // A text written and read back, then changed in one bit (chosen by the first byte) or cut.
    auto file = cipher->EncryptFormat2(utils::AsBytes(rest));
    if (!file || file->size() != utils::Format2Length(rest.size())) std::abort();
    auto back = cipher->DecryptAES(*file);
    if (!back || utils::AsText(*back) != rest) std::abort();
    auto read = programsRead(*file + "\r\n", keys);
    if (utils::CheckDecryptedText(rest) ? read != std::string(rest) : read.has_value()) std::abort();
    std::string raw(utils::AsText(*utils::Base64Decode(file->substr(utils::kFormat2Prefix.size()))));
    const std::size_t bit = (static_cast<std::size_t>(data[0] >> 1) * 131 + rest.size()) % (raw.size() * 8);
    std::string flipped = raw;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    const std::string cut = raw.substr(0, (data[0] >> 1) % raw.size());
    for (const std::string& changed : {flipped, cut}) {
        const std::string content = std::string(utils::kFormat2Prefix) + utils::Base64Encode(changed);
        auto refused = cipher->DecryptAES(content);
        if (refused) std::abort();
        if (changed.size() >= utils::kFormat2Overhead &&
            refused.error().message !=
                "the file was changed or cut short after it was written, or the key is wrong: nothing read")
            std::abort();
        if (programsRead(content, keys)) std::abort();
    }
    return 0;
}
