// Reading an encrypted env file: the damaged texts it refuses and the ends it accepts.
#include "decryption.hpp"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>

#include "common/core/utils/base64.hpp"
#include "common/core/utils/test_seams.hpp"
#include "support/test_support.hpp"

using envfile::DecodeEncryptedText;
using namespace testing_support;

namespace {

// Turns base64 text into raw bytes through DecodeEncryptedText, working on a copy because the
// decoder rewrites its buffer in place. The tests use it for texts that must be refused and for
// line ends that may follow a good one. The others go further along the path: encrypt with a
// cipher, decode, decrypt, and compare with the plain text or with the variables ParseEnvText
// reads from it.
utils::Result<std::string> decode(std::string_view text) {
    utils::SecureBytes buffer(text.begin(), text.end());
    if (auto r = DecodeEncryptedText("f.cenv", buffer); !r) return std::unexpected(r.error());
    return std::string(utils::AsText(buffer));
}

}  // namespace

TEST(EncryptedText, DamagedTextsAreRefusedWithTheirReason) {
    const std::string iv16 = utils::Base64Encode(std::string(16, 'x'));  // "eHh4...eA=="
    const std::pair<std::string, std::string> cases[] = {
        {"", "shorter than the IV"},
        {"\r\n", "shorter than the IV"},
        {"AAAA", "shorter than the IV"},
        {utils::Base64Encode(std::string(15, 'x')), "shorter than the IV"},
        {"AAA", "length not a multiple of 4"},
        {iv16 + "A", "length not a multiple of 4"},
        {"AAAA AAAA", "not base64 at offset 4"},
        {"AAAA\nAAAA", "not base64 at offset 4"},
        {" " + iv16, "not base64 at offset 0"},
        {"\xEF\xBB\xBF" + iv16, "not base64 at offset 0"},
        {"AA==" + iv16, "not base64 at offset 2"},
        {iv16.substr(0, 20) + "-_AA", "not base64 at offset 20"},
        {iv16.substr(0, 20) + "A=A=", "not base64 at offset 21"},
        {iv16.substr(0, 20) + "AB==", "not base64 at offset 21"},
        {iv16 + "\x0c", "not base64 at offset 24"},
        {iv16 + "\n#", "not base64 at offset 24"},
        // Marker lines that git's line merge did not put around it are a damaged text.
        {iv16 + "\n=======\n" + iv16 + "\n>>>>>>> theirs\n", "not base64 at offset 22"},
    };
    for (const auto& [text, reason] : cases) {
        auto got = decode(text);
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error().message, "not an encrypted env file: f.cenv: " + reason) << text;
    }
    // git's own: its markers around the sides' base64 lines.
    auto merged = decode("<<<<<<< HEAD\n" + iv16 + "\n=======\n" + iv16 + "\n>>>>>>> theirs\n");
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().message,
              "f.cenv: git's merge markers around the encrypted text: merge with the merge driver (env-editor "
              "--git-setup)");
}

// Format 2's decoding: its offsets count from the file's start, and a decoded part under
// the nonce and the tag is named so; the decoded bytes start at the buffer's start.
TEST(EncryptedText, Format2IsDecodedAfterItsPrefix) {
    const std::string raw = std::string(28, 'n') + "A=1\n";
    const std::string text = "cenv2:" + utils::Base64Encode(raw);
    for (std::string end : {"", "\r\n", " \t\n"}) {
        utils::SecureBytes buffer(text.begin(), text.end());
        buffer.insert(buffer.end(), end.begin(), end.end());
        auto format = DecodeEncryptedText("f.cenv", buffer);
        ASSERT_TRUE(format.has_value()) << format.error().message;
        EXPECT_EQ(*format, utils::FileFormat::Two);
        EXPECT_EQ(std::string(utils::AsText(buffer)), raw);
    }
    const std::pair<std::string, std::string> cases[] = {
        {"cenv2:", "shorter than the nonce and tag"},
        {"cenv2:" + utils::Base64Encode(std::string(27, 'x')), "shorter than the nonce and tag"},
        {"cenv2:" + utils::Base64Encode(std::string(30, 'x')).substr(1), "length not a multiple of 4"},
        {"cenv2:AAAA-AAA" + utils::Base64Encode(std::string(30, 'x')), "not base64 at offset 10"},
        {"cenv2:cenv2:" + utils::Base64Encode(std::string(30, 'x')), "not base64 at offset 11"},
        {"CENV2:" + utils::Base64Encode(std::string(30, 'x')), "not base64 at offset 5"},
    };
    for (const auto& [content, reason] : cases) {
        auto got = decode(content);
        ASSERT_FALSE(got.has_value()) << content;
        EXPECT_EQ(got.error().message, "not an encrypted env file: f.cenv: " + reason) << content;
    }
}

// The printable rule over a format 2 text runs behind its decryption a step at a time: a
// character cut by a step's end is whole, a byte that breaks the rule after the first
// steps is named at its place, and a file under the previous key is judged on its own
// text, not on the current key's try.
TEST(EncryptedText, Format2sPrintableRuleFollowsTheSteps) {
    using testing_support::ScopedSetting;
    const std::string previous(64, '1');
    const std::string material(kMaterial);
    ScopedSetting m("ENV_ENCRYPTOR_KEY_MATERIAL", material.c_str()), k("ENV_ENCRYPTOR_KEY_MASK", "00"),
        pm("ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", previous.c_str()), pk("ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "00");
    // "\xe2\x82\xac" (three bytes) over the first step's end, at each of its places.
    const std::size_t step = std::size_t{1} << 20;
    for (const std::string& under : {material, previous})
        for (std::size_t before = step - 3; before <= step; ++before) {
            std::string text(before, 'a');
            text += "\xe2\x82\xac";
            text += std::string(100, 'b');
            // A byte that breaks the rule in the last bytes of the first step, or after it.
            const std::size_t at = before == step ? step - 2 : step + 50;
            std::string bad = text;
            bad[at] = '\x01';
            for (const bool good : {true, false}) {
                auto file =
                    utils::NewCipherWithKeyMaterial(under, "00")->EncryptFormat2(utils::AsBytes(good ? text : bad));
                utils::SecureBytes buffer(file->begin(), file->end());
                std::optional<utils::Keys> keys;
                auto read = envfile::DecryptEncryptedText("f.cenv", buffer, keys, envfile::Reading::Text);
                if (good) {
                    ASSERT_TRUE(read.has_value()) << before << read.error().message;
                    EXPECT_EQ(read->text, text);
                    EXPECT_EQ(read->key, under == material ? utils::KeyUsed::Current : utils::KeyUsed::Previous);
                } else {
                    ASSERT_FALSE(read.has_value()) << before;
                    EXPECT_EQ(read.error().message, "decrypted text is not printable at byte " + std::to_string(at) +
                                                        ": wrong key material, a damaged file, or a text that is "
                                                        "not UTF-8");
                }
            }
        }
}

TEST(EncryptedText, AnEditorsLineEndAndBlanksMayFollow) {
    const std::string raw = std::string(16, 'v') + "A=1\n";
    const std::string text = utils::Base64Encode(raw);
    for (std::string end : {"", "\n", "\r\n", " \t\r\n\n", "  "}) {
        auto got = decode(text + end);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        // The decoded bytes still begin with the 16 of the IV; removing it is left to later steps.
        EXPECT_EQ(*got, raw);
    }
}

TEST(EncryptedText, DecryptsWhatTheCipherWrote) {
    auto cipher = utils::NewCipherWithKeyMaterial(kMaterial, kMask);
    ASSERT_TRUE(cipher.has_value());
    // The explicit length keeps the zero byte in the middle, where a plain C string would end. It
    // counts the ten bytes written and the literal's closing zero.
    const std::string plain = std::string("A=1\n\0\x1b[2J\xff", 11);
    auto content = cipher->EncryptAES(utils::AsBytes(plain));
    ASSERT_TRUE(content.has_value());
    utils::SecureBytes buffer(content->begin(), content->end());
    ASSERT_TRUE(DecodeEncryptedText("f.cenv", buffer).has_value());
    ASSERT_TRUE(cipher->DecryptRawInPlace(buffer).has_value());
    // Decryption leaves the IV's bytes in front, so the plain text starts at kIvSize. Control
    // bytes and \xff come back unchanged, as the printable rule is not applied on this path.
    EXPECT_EQ(utils::AsText(buffer).substr(utils::kIvSize), plain);
}
