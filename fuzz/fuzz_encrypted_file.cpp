// Reading an encrypted env file on any bytes: decoded in place and decrypted under a fixed
// key, or refused with one of the three reasons; a text that decodes re-encodes to the
// same base64 (the decoder is strict), and the plaintext goes through the printable rule
// and the grammar as the program sends it.
#include <cstdlib>
#include <string>

#include "common/core/utils/base64.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/text/text.hpp"
#include "decryption.hpp"
#include "env_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static auto cipher =
        utils::NewCipherWithKeyMaterial("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "00");
    utils::SecureBytes buffer(data, data + size);
    auto r = decryption::DecodeEncryptedText("f", buffer);
    if (!r) {
        const std::string& m = r.error().message;
        if (!m.starts_with("not an encrypted env file: f: ")) std::abort();
        const std::string reason = m.substr(30);
        if (reason != "length not a multiple of 4" && reason != "shorter than the IV" &&
            !reason.starts_with("not base64 at offset "))
            std::abort();
        return 0;
    }
    // Strict: the decoded bytes encode back to the text before its trailing blanks.
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string again = utils::Base64Encode(utils::AsText(buffer));
    if (!in.starts_with(again) || in.substr(again.size()).find_first_not_of(" \t\r\n") != std::string_view::npos)
        std::abort();
    if (!cipher->DecryptRawInPlace(buffer)) std::abort();
    const std::string_view plain = utils::AsText(buffer).substr(utils::kIvSize);
    if (text::IsTerminalSafe(plain)) (void)decryption::ParseEnvText(plain);
    return 0;
}
