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
    EXPECT_TRUE(merged.error().message.starts_with("f.cenv holds git's conflict markers around its encrypted text"))
        << merged.error().message;
}

TEST(EncryptedText, AnEditorsLineEndAndBlanksMayFollow) {
    const std::string raw = std::string(16, 'v') + "A=1\n";
    const std::string text = utils::Base64Encode(raw);
    for (std::string end : {"", "\n", "\r\n", " \t\r\n\n", "  "}) {
        auto got = decode(text + end);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, raw);
    }
}

TEST(EncryptedText, DecryptsWhatTheCipherWrote) {
    auto cipher = utils::NewCipherWithKeyMaterial(kMaterial, kMask);
    ASSERT_TRUE(cipher.has_value());
    const std::string plain = std::string("A=1\n\0\x1b[2J\xff", 11);
    auto content = cipher->EncryptAES(utils::AsBytes(plain));
    ASSERT_TRUE(content.has_value());
    utils::SecureBytes buffer(content->begin(), content->end());
    ASSERT_TRUE(DecodeEncryptedText("f.cenv", buffer).has_value());
    ASSERT_TRUE(cipher->DecryptRawInPlace(buffer).has_value());
    EXPECT_EQ(utils::AsText(buffer).substr(utils::kIvSize), plain);
}
