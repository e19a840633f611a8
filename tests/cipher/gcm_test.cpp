// AES-256-GCM of the platform's library against known answers (the GCM paper's zero-key
// cases and a text with additional data, as Python's cryptography AESGCM gives them), and
// every single-bit change refused.
#include "common/core/utils/gcm.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/core/utils/base64.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/core/utils/keys.hpp"
#include "common/core/utils/test_seams.hpp"
#include "support/test_support.hpp"

namespace {

std::vector<unsigned char> hex(std::string_view h) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Case {
    std::vector<unsigned char> key, nonce, ad, plain, cipher, tag;
};

std::vector<Case> cases() {
    std::vector<unsigned char> counting32(32), counting12(12);
    for (std::size_t i = 0; i < 32; ++i) counting32[i] = static_cast<unsigned char>(i);
    for (std::size_t i = 0; i < 12; ++i) counting12[i] = static_cast<unsigned char>(i);
    return {
        {std::vector<unsigned char>(32),
         std::vector<unsigned char>(12),
         {},
         {},
         {},
         hex("530f8afbc74536b9a963b4f1c4cb738b")},
        {std::vector<unsigned char>(32),
         std::vector<unsigned char>(12),
         {},
         std::vector<unsigned char>(16),
         hex("cea7403d4d606b6e074ec5d3baf39d18"),
         hex("d0d1c8a799996bf0265b98b5d48ab919")},
        {counting32, counting12, bytes("cenv2:"), bytes("A=1\n"), hex("063fe711"),
         hex("7c42143bdba37d6ab52fd01dcc4db6de")},
    };
}

template <std::size_t N>
std::span<const unsigned char, N> fixed(const std::vector<unsigned char>& v) {
    return std::span<const unsigned char, N>(v.data(), N);
}

bool opens(const Case& c, std::vector<unsigned char> text) {
    auto r = utils::GcmDecrypt(fixed<32>(c.key), fixed<12>(c.nonce), c.ad, text, fixed<16>(c.tag));
    EXPECT_TRUE(r.has_value());
    return r && *r && text == c.plain;
}

}  // namespace

TEST(Gcm, KnownAnswersBothWays) {
    for (const Case& c : cases()) {
        std::vector<unsigned char> text = c.plain;
        std::array<unsigned char, 16> tag{};
        ASSERT_TRUE(utils::GcmEncrypt(fixed<32>(c.key), fixed<12>(c.nonce), c.ad, text, tag).has_value());
        EXPECT_EQ(text, c.cipher);
        EXPECT_EQ(std::vector<unsigned char>(tag.begin(), tag.end()), c.tag);
        EXPECT_TRUE(opens(c, c.cipher));
    }
}

TEST(Gcm, EverySingleBitChangeIsRefused) {
    for (const Case& base : cases()) {
        for (auto part : {&Case::nonce, &Case::ad, &Case::cipher, &Case::tag})
            for (std::size_t bit = 0; bit < (base.*part).size() * 8; ++bit) {
                Case c = base;
                (c.*part)[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
                EXPECT_FALSE(opens(c, c.cipher)) << "bit " << bit;
            }
        // A text cut short, or a byte added.
        if (!base.cipher.empty()) {
            std::vector<unsigned char> cut(base.cipher.begin(), base.cipher.end() - 1);
            EXPECT_FALSE(opens(base, cut));
        }
        std::vector<unsigned char> longer = base.cipher;
        longer.push_back(0);
        EXPECT_FALSE(opens(base, longer));
    }
}

// Format 2 through the cipher: a file made under a fixed nonce is the one Python's
// cryptography makes (K_gcm = HMAC-SHA-256(key, "env-encryptor gcm v2"), AESGCM with the
// prefix as additional data), it reads back, and every change or cut of it is refused.
TEST(Format2, TheFileOfAFixedNonceAndEveryChangeRefused) {
    const std::string material = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
    auto cipher = utils::NewCipherWithKeyMaterial(material, "00");
    ASSERT_TRUE(cipher.has_value());
    utils::randomSourceOverride = [](std::span<unsigned char> out) -> utils::Result<void> {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
        return {};
    };
    auto file = cipher->EncryptFormat2(bytes("A=1\n"));
    utils::randomSourceOverride = nullptr;
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, "cenv2:AAECAwQFBgcICQoLYouqHIWCDnbhKthClTp550vWOZc=");
    EXPECT_EQ(file->size(), utils::Format2Length(4));
    auto back = cipher->DecryptAES(*file);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(std::string(utils::AsText(*back)), "A=1\n");

    const std::string changed =
        "the file was changed or cut short after it was written, or the key is wrong: nothing read";
    const std::string decoded(utils::AsText(*utils::Base64Decode(file->substr(6))));
    for (std::size_t bit = 0; bit < decoded.size() * 8; ++bit) {
        std::string flipped = decoded;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        auto r = cipher->DecryptAES("cenv2:" + utils::Base64Encode(flipped));
        ASSERT_FALSE(r.has_value()) << "bit " << bit;
        EXPECT_EQ(r.error().message, changed) << "bit " << bit;
    }
    for (std::size_t n = 0; n < decoded.size(); ++n) {
        auto r = cipher->DecryptAES("cenv2:" + utils::Base64Encode(decoded.substr(0, n)));
        ASSERT_FALSE(r.has_value()) << n;
        EXPECT_EQ(r.error().message,
                  n < utils::kFormat2Overhead ? "encrypted text shorter than its nonce and tag" : changed)
            << n;
    }
    auto other = utils::NewCipherWithKeyMaterial(std::string(64, '1'), "00");
    auto wrong = other->DecryptAES(*file);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message, changed);
    // An empty text too.
    auto empty = cipher->EncryptFormat2({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size(), utils::Format2Length(0));
    auto none = cipher->DecryptAES(*empty);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// During a rotation the tag tells which key wrote a format 2 file: no trial, and a file
// under neither key (or changed) is refused with its name.
TEST(Format2, TheKeysOfARotationReadEitherFileByItsTag) {
    using testing_support::ScopedSetting;
    const std::string current(testing_support::kMaterial), previous(64, '1');
    ScopedSetting m("ENV_ENCRYPTOR_KEY_MATERIAL", current.c_str()), k("ENV_ENCRYPTOR_KEY_MASK", "00"),
        pm("ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", previous.c_str()), pk("ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "00");
    auto keys = utils::NewKeys();
    ASSERT_TRUE(keys.has_value()) << keys.error().message;
    const std::string text = "A=1\n";  // short: the tag, not the text, tells the key
    const std::pair<std::string, utils::KeyUsed> under[] = {{current, utils::KeyUsed::Current},
                                                            {previous, utils::KeyUsed::Previous}};
    for (const auto& [material, used] : under) {
        auto file = utils::NewCipherWithKeyMaterial(material, "00")->EncryptFormat2(bytes(text));
        auto read = keys->DecryptAES(*file, "app.cenv");
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(std::string(utils::AsText(read->text)), text);
        EXPECT_EQ(read->key, used);
    }
    auto stranger = utils::NewCipherWithKeyMaterial(std::string(64, '2'), "00")->EncryptFormat2(bytes(text));
    auto refused = keys->DecryptAES(*stranger, "app.cenv");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "app.cenv: the file was changed or cut short after it was written, or the key is wrong: nothing read");
}

// ENV_ENCRYPTOR_FORMAT's values, read in the key settings' pass: blanks and one pair of
// quotes ignored, compared exactly.
TEST(Format2, TheFormatSettingsValues) {
    using utils::FormatSetting;
    const std::pair<const char*, FormatSetting> known[] = {
        {"", FormatSetting::Unset},    {"1", FormatSetting::One},          {" 2 ", FormatSetting::Two},
        {"\"2\"", FormatSetting::Two}, {"2-only", FormatSetting::TwoOnly}, {"\t\"2-only\"\n", FormatSetting::TwoOnly},
        {"\"\"", FormatSetting::Unset}};
    for (const auto& [value, setting] : known) {
        auto r = utils::FormatSettingOf(value);
        ASSERT_TRUE(r.has_value()) << value;
        EXPECT_EQ(*r, setting) << value;
    }
    EXPECT_EQ(utils::FormatSettingOf(std::nullopt).value(), FormatSetting::Unset);
    for (const char* value : {"2-ONLY", "3", "2only", "'2'", "1 2", "0"}) {
        auto r = utils::FormatSettingOf(value);
        ASSERT_FALSE(r.has_value()) << value;
        EXPECT_EQ(r.error().message, "ENV_ENCRYPTOR_FORMAT: unknown format " + std::string(utils::SettingValue(value)) +
                                         " (1, 2 or 2-only)");
    }
}

// Under 2-only the package's keys refuse format 1 and read format 2; an unknown value
// fails the keys' making.
TEST(Format2, TwoOnlyKeysRefuseFormatOne) {
    using testing_support::ScopedSetting;
    const std::string material(testing_support::kMaterial);
    ScopedSetting m("ENV_ENCRYPTOR_KEY_MATERIAL", material.c_str()), k("ENV_ENCRYPTOR_KEY_MASK", "00");
    auto cipher = utils::NewCipherWithKeyMaterial(material, "00");
    const std::string text = "A=a text long enough to be told from random bytes\n";
    const std::string one = *cipher->EncryptAES(bytes(text)), two = *cipher->EncryptFormat2(bytes(text));
    {
        ScopedSetting f("ENV_ENCRYPTOR_FORMAT", "2-only");
        auto keys = utils::NewKeys();
        ASSERT_TRUE(keys.has_value());
        EXPECT_EQ(keys->Format(), utils::FormatSetting::TwoOnly);
        auto refused = keys->DecryptAES(one, "app.cenv");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message,
                  "app.cenv is in format 1, which ENV_ENCRYPTOR_FORMAT=2-only refuses: re-write it with env-editor -i "
                  "app.cenv --rekey");
        auto read = keys->DecryptAES(two, "app.cenv");
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(std::string(utils::AsText(read->text)), text);
    }
    {
        ScopedSetting f("ENV_ENCRYPTOR_FORMAT", "2");
        auto keys = utils::NewKeys();
        ASSERT_TRUE(keys.has_value());
        EXPECT_TRUE(keys->DecryptAES(one, "app.cenv").has_value());
    }
    ScopedSetting f("ENV_ENCRYPTOR_FORMAT", "two");
    auto keys = utils::NewKeys();
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error().message, "ENV_ENCRYPTOR_FORMAT: unknown format two (1, 2 or 2-only)");
}
