// Reading an encrypted env file on any bytes: decoded in place and decrypted under a fixed
// key, or refused with one of its reasons (or as git's conflict markers around it); a
// format 2 text never carries the key's tag; a text that decodes re-encodes to the
// same base64 (the decoder is strict), the printable rule's fast blocks agree with a byte
// by byte reading, and the plaintext goes through the rule and the grammar (with case and
// without) as the program sends it.
#include <cstdlib>
#include <string>

#include "common/core/utils/base64.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/core/utils/keys.hpp"
#include "common/envfile/encrypted_text.hpp"
#include "common/envfile/env_file.hpp"
#include "common/text/text.hpp"
#include "decryption.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static auto cipher =
        utils::NewCipherWithKeyMaterial("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "00");
    utils::SecureBytes buffer(data, data + size);
    auto r = envfile::DecodeEncryptedText("f", buffer);
    if (!r) {
        const std::string& m = r.error().message;
        // git's line merge: its markers around the base64 lines, named for what they are.
        if (m == "f: " + std::string(envfile::kMarkersAroundTheText)) {
            if (size < 7 || std::string_view(reinterpret_cast<const char*>(data), 7) != "<<<<<<<") std::abort();
            return 0;
        }
        if (!m.starts_with("not an encrypted env file: f: ")) std::abort();
        const std::string reason = m.substr(30);
        if (reason != "length not a multiple of 4" && reason != "shorter than the IV" &&
            reason != "shorter than the nonce and tag" && !reason.starts_with("not base64 at offset "))
            std::abort();
        return 0;
    }
    // Strict: the decoded bytes encode back to the text before its trailing blanks.
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const bool format2 = *r == utils::FileFormat::Two;
    const std::string again = (format2 ? std::string(utils::kFormat2Prefix) : std::string()) +
                              utils::Base64Encode(utils::AsText(buffer));
    if (!in.starts_with(again) || in.substr(again.size()).find_first_not_of(" \t\r\n") != std::string_view::npos)
        std::abort();
    // Format 2 (the fuzz target format2 reads it further): bytes the fuzzer made never
    // carry the key's tag.
    if (format2) {
        if (format2 != in.starts_with(utils::kFormat2Prefix) || cipher->DecryptFormat2InPlace(buffer).value_or(true))
            std::abort();
        return 0;
    }
    if (!cipher->DecryptRawInPlace(buffer)) std::abort();
    const std::string_view plain = utils::AsText(buffer).substr(utils::kIvSize);
    // The printable rule's blocks agree with a byte-by-byte reading, on the plaintext and
    // on the input itself (text the fuzzer can steer); a failure's message shows no byte.
    for (std::string_view s : {plain, in}) {
        std::size_t slow = 0;
        while (slow < s.size()) {
            const unsigned char c = static_cast<unsigned char>(s[slow]);
            if (c < 0x80) {
                if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) break;
                ++slow;
                continue;
            }
            const text::Rune rune = text::DecodeRune(s.substr(slow));
            if (!rune.valid || (rune.value >= 0x80 && rune.value <= 0x9F)) break;
            slow += rune.width;
        }
        if (text::FirstNotPrintable(s) != slow) std::abort();
        auto checked = envfile::CheckDecryptedText(s);
        if (checked.has_value() != (slow == s.size())) std::abort();
        if (!checked && !checked.error().message.starts_with("decrypted text is ")) std::abort();
    }
    if (envfile::CheckDecryptedText(plain)) (void)envfile::ParseEnvText(plain, false);
    if (envfile::CheckDecryptedText(plain)) (void)envfile::ParseEnvText(plain, true);
    return 0;
}
