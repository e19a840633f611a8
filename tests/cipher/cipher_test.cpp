// The cipher package: CFB-128 and base64 against published vectors, key material,
// the encrypted env file format.
#include "common/core/utils/cipher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/core/utils/key_files.hpp"
#include "common/core/utils/keys.hpp"
#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <sddl.h>
#else
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "common/core/utils/aes.hpp"
#include "common/core/utils/base64.hpp"
#include "common/core/utils/cfb.hpp"
#include "common/core/utils/hmac.hpp"
#include "common/core/utils/settings.hpp"
#include "common/core/utils/test_seams.hpp"
#include "support/test_support.hpp"

using namespace utils;
using testing_support::FromHex;
using testing_support::ToHex;

namespace {

// NIST SP 800-38A, F.3.17 (CFB128-AES256.Encrypt) and F.3.18 (Decrypt).
constexpr std::string_view kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
constexpr std::string_view kNistIv = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr std::string_view kNistCipher =
    "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
    "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471";

// Makes a new block cipher under the NIST key for each call. The result is moved out because a
// unique_ptr cannot be copied.
std::unique_ptr<AesBlock> nistBlock() {
    std::string key = FromHex(kNistKey);
    auto block = AesBlock::Create(AsBytes(key));
    EXPECT_TRUE(block.has_value());
    return std::move(*block);
}

// Takes and gives hexadecimal text, so results compare directly with the vectors above. The work
// is done in place on the decoded bytes, and each call starts the chain anew from the NIST IV, so
// calls do not depend on one another.
std::string cfb(bool encrypt, std::string_view hexIn) {
    auto block = nistBlock();
    std::string iv = FromHex(kNistIv), data = FromHex(hexIn);
    auto* p = reinterpret_cast<unsigned char*>(data.data());
    auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    if (encrypt)
        CfbEncrypt(*block, v, p, data.size());
    else
        CfbDecrypt(*block, v, p, data.size());
    return ToHex(data);
}

// Gives a cipher under the test key unless a test names another material or mask. The check is
// EXPECT and not ASSERT because ASSERT returns from the function without a value, which a function
// returning a Cipher cannot do; the message streamed with it tells why the settings were refused.
Cipher testCipher(std::string_view material = testing_support::kMaterial,
                  std::string_view mask = testing_support::kMask) {
    auto c = NewCipherWithKeyMaterial(material, mask);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return std::move(*c);
}

}  // namespace

TEST(Cfb, NistVectorsAndPrefixes) {
    EXPECT_EQ(cfb(true, kNistPlain), kNistCipher);
    EXPECT_EQ(cfb(false, kNistCipher), kNistPlain);
    // A partial final block uses only the key-stream bytes it needs: the ciphertext of
    // a prefix is the prefix of the ciphertext.
    for (std::size_t bytes : {0, 1, 15, 16, 17, 31, 33, 63}) {
        // Two hexadecimal digits stand for a byte, hence 2 * bytes. The vectors hold 64 bytes,
        // four blocks, so the lengths fall on, just before and just after block edges, and 63
        // leaves only the last byte out.
        EXPECT_EQ(cfb(true, kNistPlain.substr(0, 2 * bytes)), kNistCipher.substr(0, 2 * bytes)) << bytes;
        EXPECT_EQ(cfb(false, kNistCipher.substr(0, 2 * bytes)), kNistPlain.substr(0, 2 * bytes)) << bytes;
    }
}

TEST(Cfb, DecryptionInRunsMatchesTheChainAtEveryLength) {
    // Decryption works on runs of blocks; encryption one block after another. Around the
    // run length (64 blocks) and its multiples both must agree.
    auto block = utils::AesBlock::Create(utils::AsBytes(FromHex(std::string(testing_support::kMaterial))));
    ASSERT_TRUE(block.has_value());
    const unsigned char iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    // A run is 64 * 16 = 1024 bytes, so 1023, 1024 and 1025 lie around one run and 2047 to 2049
    // around two. 1040 is a run and one whole block; 5000 is four runs, then 56 blocks and 8
    // bytes.
    for (std::size_t n : {0, 1, 16, 31, 32, 33, 1023, 1024, 1025, 1040, 2047, 2048, 2049, 3000, 5000}) {
        std::string plain(n, '\0');
        // The pattern repeats after 256 bytes, that is 16 blocks, so neighbouring blocks within a
        // run differ and a mixed-up order would show.
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 131 + 7);
        std::string data = plain;
        auto* p = reinterpret_cast<unsigned char*>(data.data());
        utils::CfbEncrypt(**block, iv, p, n);
        // Guards against an encryption that does nothing, which the round trip below would not
        // notice. Short texts are left out: at length 0 both are equal, and at one byte a zero
        // byte of key stream would leave the text as it is.
        if (n >= 16) {
            EXPECT_NE(data, plain) << n;
        }
        utils::CfbDecrypt(**block, iv, p, n);
        EXPECT_EQ(data, plain) << n;
    }
}

TEST(Cipher, DecryptsInStepsAsItDoesWhole) {
    // Around the step and its multiples: the same plaintext, each step told once, in order.
    auto cipher = testCipher();
    // Length 0 has an IV and nothing after it, and 17 is a block and one byte. The last length
    // ends in a partial step which itself ends in a partial block.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{17}, kDecryptionStep - 1, kDecryptionStep,
                          kDecryptionStep + 1, 3 * kDecryptionStep + 17}) {
        SecureBytes whole(kIvSize + n);
        // Bytes that do not repeat with the step (a pattern of period 256 would give each
        // step's feedback block the IV's bytes, and hide a step that starts from the IV).
        std::uint32_t x = 2463534242u;
        for (auto& b : whole) {
            // A xorshift generator: a state of zero would stay zero, so the seed must not be zero.
            // It is set again for each length, which keeps a failure repeatable.
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            b = static_cast<unsigned char>(x >> 24);
        }
        // The copy has to be made before the first decryption, since both calls overwrite their
        // buffer.
        SecureBytes stepped = whole;
        ASSERT_TRUE(cipher.DecryptRawInPlace(whole).has_value());
        std::vector<std::size_t> told;
        // The two-argument form reports progress through the callback. The figures are running
        // totals of bytes decrypted, with the IV not counted.
        ASSERT_TRUE(cipher.DecryptRawInPlace(stepped, [&told](std::size_t done) { told.push_back(done); }).has_value());
        EXPECT_TRUE(stepped == whole) << n;
        std::vector<std::size_t> want;
        // Builds the expected totals: a length of kDecryptionStep + 1 gives kDecryptionStep and
        // then kDecryptionStep + 1. A length of 0 gives an empty list, so the callback must not be
        // called at all.
        for (std::size_t done = 0; done < n;) want.push_back(done = std::min(n, done + kDecryptionStep));
        EXPECT_EQ(told, want) << n;
    }
    // One byte short of an IV: the stepped form must refuse it as an error before it touches the
    // key stream.
    SecureBytes shortBuffer(kIvSize - 1, 'x');
    EXPECT_EQ(cipher.DecryptRawInPlace(shortBuffer, [](std::size_t) {}).error().message,
              "encrypted text shorter than its IV");
}

// HMAC-SHA-256 against RFC 4231's second case, and the fingerprints of values under two
// keys (the mask changes the key), as another implementation computes them (the figures
// from Python's hmac module, from the definition in the README's File format section).
TEST(Fingerprint, RfcVectorAndValuesUnderTwoKeys) {
    utils::HmacDigest mac;
    const std::string key = "Jefe", data = "what do ya want for nothing?";
    // The digest is written to the caller's array and the result only tells success, so mac may be
    // read only after this check.
    ASSERT_TRUE(utils::HmacSha256(utils::AsBytes(key), utils::AsBytes(data), mac).has_value());
    EXPECT_EQ(testing_support::ToHex(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The expected texts have 12 hexadecimal digits, which is 6 bytes and not the whole 32-byte
    // digest. The empty value has a fingerprint of its own under each key, and the same value
    // differs between the two masks.
    const struct {
        std::string_view mask;
        std::string_view value;
        std::string want;
    } cases[] = {
        {"00", "", "3ee941fbe327"},
        {"00", "abc", "572b1feed593"},
        {"5a", "", "d3666c893cd1"},
        {"5a", "abc", "43605e33ce88"},
    };
    for (const auto& c : cases) {
        auto cipher = utils::NewCipherWithKeyMaterial(testing_support::kMaterial, c.mask);
        ASSERT_TRUE(cipher.has_value());
        // A failed fingerprint becomes the text "error", which equals none of the expected
        // figures, so the comparison fails with a readable message instead of reading a missing
        // value.
        EXPECT_EQ(cipher->Fingerprint(utils::AsBytes(c.value)).value_or("error"), c.want) << c.value;
    }
    auto cipher = utils::NewCipherWithKeyMaterial(testing_support::kMaterial, "00");
    // 100 bytes are more than one 64-byte block of SHA-256, so this value takes the hash over a
    // block edge, which the short ones above do not.
    EXPECT_EQ(cipher->Fingerprint(utils::AsBytes(std::string(100, 'x'))).value_or("error"), "d2d230e8d4fa");
}

TEST(AesBlock, RefusesKeysOtherThan256Bits) {
    // 16 bytes would be a proper AES-128 key; the refusal shows that Create takes the 256-bit size
    // alone and does not fall back to a weaker variant.
    std::string key(16, 'k');
    auto block = AesBlock::Create(AsBytes(key));
    ASSERT_FALSE(block.has_value());
    EXPECT_EQ(block.error().message, "invalid AES key size 16");
}

TEST(Base64, Rfc4648Vectors) {
    // The last case needs its length given, as a view made from the literal alone would stop at
    // the NUL. Its bits ff fe 00 split into 63, 63, 56 and 0, which are the digits /, /, 4 and A;
    // the others go through the three padding lengths.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string_view("\xff\xfe\x00", 3), "//4A"},
    };
    for (auto [plain, encoded] : cases) {
        EXPECT_EQ(Base64Encode(plain), encoded);
        auto back = Base64Decode(encoded);
        ASSERT_TRUE(back.has_value()) << encoded;
        EXPECT_EQ(AsText(*back), plain);
    }
}

TEST(Base64, DecodeFindsEveryForeignByteWhereItIs) {
    // Every byte value at every place of a text long enough for the wide decoder: one of
    // the alphabet decodes, any other fails at its own offset.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // 37 and 64 share no factor, so any 64 neighbouring places hold the whole alphabet once. 96
    // characters are 24 full groups, so the text is valid without padding.
    for (int i = 0; i < 96; ++i) text += alphabet[(i * 37) % 64];
    // Places are taken in steps of 5 up to 90 and then one by one to 95, so the tail is tried at
    // each place. As 5 and 4 share no factor, the steps still reach each of the four places in a
    // group.
    for (std::size_t at = 0; at < text.size(); at += at + 6 < text.size() ? 5 : 1) {
        for (int c = 0; c < 256; ++c) {
            // Only the last two places, 94 and 95, can hold padding. An equals sign further
            // forward is a foreign byte like the others and is tried.
            if (c == '=' && at + 2 >= text.size()) continue;  // padding: its own rules, tested above
            std::string t = text;
            t[at] = static_cast<char>(c);
            Base64Error where{};
            auto got = Base64Decode(t, &where);
            // The alphabet string leaves the equals sign out, so one placed before the end counts
            // as foreign here.
            const bool member = alphabet.find(static_cast<char>(c)) != std::string::npos;
            ASSERT_EQ(got.has_value(), member) << at << " " << c;
            if (!member) {
                // A decoder that works on wide pieces finds that a piece is bad before it knows
                // which byte; the offset must still be that of the byte and not of the piece's
                // start.
                ASSERT_EQ(where.offset, at) << c;
            }
        }
    }
}

TEST(Base64, ChunksJoinToTheWholeEncoding) {
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i * 7);
    // The pieces are multiples of 3, so only the last chunk can be padded. 100 bytes leave one
    // byte over, and the joined text ends in two equals signs; a piece of 4 would put padding in
    // the middle and the texts would differ.
    for (std::size_t piece : {3, 6, 30, 99}) {
        std::string joined;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            std::size_t n = std::min(piece, bytes.size() - at);
            // The question mark is not in the base64 alphabet, so a character the encoder leaves
            // unwritten shows up in the comparison.
            std::string out(Base64EncodedLength(n), '?');
            Base64EncodeChunk(reinterpret_cast<const unsigned char*>(bytes.data()) + at, n,
                              reinterpret_cast<unsigned char*>(out.data()));
            joined += out;
        }
        EXPECT_EQ(joined, Base64Encode(bytes)) << piece;
    }
}

TEST(Base64, ChunkEncoderAgreesOnEveryLengthAndByte) {
    std::string bytes;
    std::uint32_t x = 12345;
    // The first 256 bytes hold each byte value once; the rest are the top bytes of a linear
    // congruential generator, whose low bits have short periods.
    for (int i = 0; i < 4096; ++i) bytes += static_cast<char>(i < 256 ? i : (x = x * 1103515245 + 12345) >> 24);
    // Lengths go one by one up to 64 and then in steps of 97. As 97 leaves 1 when divided by 3,
    // the long lengths still take turns between no padding, one sign and two.
    for (std::size_t n = 0; n <= bytes.size(); n += n < 64 ? 1 : 97) {
        std::string out(Base64EncodedLength(n), '?');
        Base64EncodeChunk(reinterpret_cast<const unsigned char*>(bytes.data()), n,
                          reinterpret_cast<unsigned char*>(out.data()));
        ASSERT_EQ(out, Base64Encode(std::string_view(bytes).substr(0, n))) << n;
        auto back = Base64Decode(out);
        ASSERT_TRUE(back.has_value());
        ASSERT_EQ(AsText(*back), std::string_view(bytes).substr(0, n));
    }
}

TEST(Base64, DecodeIsStrict) {
    // Where the length is not a multiple of 4, the offset is the start of the incomplete group,
    // whatever stands before it: "Zm 9v" gives 4 and not the blank's 2. Padding with unused bits
    // set is refused at the digit that holds them: h is 33, binary 100001, and its low four bits
    // should be zero, so "Zh==" gives 1.
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"Zg=", 0},      {"Zg=a", 2}, {"Z===", 1},     {"Zh==", 1},  {"Zm9=", 2},
        {"Zm9v!A==", 4}, {"=AAA", 0}, {"Zg==Zg==", 2}, {"Zm 9v", 4}, {"Zm9v\n", 4},
    };
    for (auto [text, offset] : cases) {
        Base64Error err{};
        EXPECT_FALSE(Base64Decode(text, &err).has_value()) << text;
        EXPECT_EQ(err.offset, offset) << text;
    }
}

TEST(KeyMaterial, RefusedWithTheMessageOfTheFirstFault) {
    const std::string notConfigured =
        "key material not configured: set ENV_ENCRYPTOR_KEY_MATERIAL and ENV_ENCRYPTOR_KEY_MASK";
    const std::string badMaterial = "invalid key material: ENV_ENCRYPTOR_KEY_MATERIAL must hold 64 hexadecimal digits";
    const std::string badMask =
        "invalid key material: ENV_ENCRYPTOR_KEY_MASK must hold one byte as two hexadecimal digits";
    const std::string good(testing_support::kMaterial);
    // The order of the checks shows where two things are wrong. A missing value comes first, so
    // "xyz" with no mask is not configured; then the material, so a short one with the mask "zz"
    // is told as the material's. Blanks alone, or a pair of quotes with nothing inside, count as
    // missing. A single quote is not taken off, and only one 0x is.
    const struct {
        std::string material, mask, want;
    } cases[] = {
        {"", "00", notConfigured},
        {good, "", notConfigured},
        {" \t\r\n", "00", notConfigured},
        {good, "\"\"", notConfigured},
        {"xyz", "", notConfigured},
        {good.substr(1), "00", badMaterial},
        {good + "0", "00", badMaterial},
        {good.substr(2) + "g0", "00", badMaterial},
        {good.substr(0, 32), "00", badMaterial},
        {"\"" + good, "00", badMaterial},
        {good.substr(1), "zz", badMaterial},
        {good, "1", badMask},
        {good, "123", badMask},
        {good, "0x", badMask},
        {good, "0x1", badMask},
        {good, "x1f", badMask},
        {good, "g0", badMask},
        {good, "0x0x1f", badMask},
    };
    for (const auto& c : cases) {
        auto cipher = NewCipherWithKeyMaterial(c.material, c.mask);
        // The inputs are printed on failure because several cases share a message; these are test
        // values, never a real key.
        ASSERT_FALSE(cipher.has_value()) << c.material << " / " << c.mask;
        EXPECT_EQ(cipher.error().message, c.want) << c.material << " / " << c.mask;
    }
}

TEST(KeyMaterial, AcceptedFormsGiveOneKey) {
    const std::string good(testing_support::kMaterial);
    std::string upper = good;
    // toupper is defined only for values of unsigned char and EOF, hence the cast before the call.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::pair<std::string, std::string> forms[] = {
        {good, "00"},
        {upper, "0x00"},
        {" " + good + "\r\n", "\t0X00 "},
        {"\"" + good + "\"", "\"00\""},
        {"  \"" + upper + "\"\n", "\"0x00\""},
    };
    auto reference = testCipher();
    std::string text = "KEY=value\n";
    // One ciphertext serves all the forms: a form that gave another key would still decrypt
    // without an error, but to other bytes, so the test compares the text and not just success.
    auto encrypted = reference.EncryptAES(AsBytes(text));
    ASSERT_TRUE(encrypted.has_value());
    for (const auto& [material, mask] : forms) {
        auto plain = testCipher(material, mask).DecryptAES(*encrypted);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(AsText(*plain), text) << material << " / " << mask;
    }
}

TEST(KeyMaterial, KeyIsEachByteXorTheMask) {
    // Material m under mask 5a is the key m XOR 5a5a...; the same key with mask 00.
    std::string m(testing_support::kMaterial);
    std::string raw = FromHex(m), xored;
    // A material byte of 01 under the mask 5a becomes the key byte 5b. The key is worked out here
    // by hand so that the rule is checked against something other than the cipher's own code.
    for (char ch : raw) xored += static_cast<char>(static_cast<unsigned char>(ch) ^ 0x5a);
    auto masked = testCipher(m, "5a");
    auto plainKey = testCipher(ToHex(xored), "00");
    std::string text = "A=1\n";
    auto enc = masked.EncryptAES(AsBytes(text));
    ASSERT_TRUE(enc.has_value());
    auto dec = plainKey.DecryptAES(*enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(AsText(*dec), text);
    // Decryption under the wrong mask succeeds and gives other bytes: the format holds only an IV
    // and ciphertext, with nothing to tell a wrong key by. Callers who need to know must look at
    // the text.
    auto wrong = testCipher(m, "00").DecryptAES(*enc);
    ASSERT_TRUE(wrong.has_value());
    EXPECT_NE(AsText(*wrong), text);
}

TEST(KeyMaterial, NewCipherReadsTheSettings) {
    using testing_support::ScopedSetting;
    {
        // The mask is given so that only the material is missing; the message names both settings
        // all the same. The block ends these two before the next pair is made for the same names.
        ScopedSetting a(kKeyMaterialSetting, nullptr), b(kKeyMaskSetting, "00");
        auto c = NewCipher();
        ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error().message,
                  "key material not configured: set ENV_ENCRYPTOR_KEY_MATERIAL and ENV_ENCRYPTOR_KEY_MASK");
    }
    ScopedSetting a(kKeyMaterialSetting, std::string(testing_support::kMaterial).c_str()), b(kKeyMaskSetting, "0x00");
    EXPECT_TRUE(NewCipher().has_value());
}

TEST(KeyMaterial, SettingsFromFiles) {
    using testing_support::ScopedSetting;
    testing_support::TempDir dir;
    const std::string material(testing_support::kMaterial);
    // What the key gives, to tell keys apart.
    auto decrypted = [](const Cipher& c) {
        // An IV and one block of fixed bytes: decrypting them gives the same 16 bytes for the same
        // key, so two ciphers can be compared without reading their keys.
        SecureBytes buf(kIvSize + 16, 0x5a);
        EXPECT_TRUE(c.DecryptRawInPlace(buf).has_value());
        return std::string(AsText(buf));
    };
    const std::string want = decrypted(*NewCipherWithKeyMaterial(material, "5a"));
    const std::string file = dir / "envkey", maskFile = dir / "mask", badMask = dir / "badmask";
    // In the optional fields, no value means that the setting is absent, while an empty or blank
    // text means that it is set to that; the cases need both, as a blank setting must behave like
    // an absent one.
    const struct {
        std::string content;
        std::optional<std::string> direct, mask, maskPath;
        std::string message;           // empty: the key of material and 5a
        std::string fileSetting = {};  // empty: the file's own name
    } cases[] = {
        {material + "\n", std::nullopt, "0x5a", std::nullopt, ""},
        {"\xEF\xBB\xBF" + material + "\r\n", std::nullopt, "5a", std::nullopt, ""},
        {"\"" + material + "\"", "  ", "5a", std::nullopt, ""},  // a blank setting is not given
        {material, std::nullopt, std::nullopt, maskFile, ""},
        // The setting's value in blanks or one pair of double quotes names the path inside.
        {material, std::nullopt, "5a", std::nullopt, "", "  " + file + "\t"},
        {material, std::nullopt, "5a", std::nullopt, "", "\"" + file + "\""},
        // A blank file setting beside a plain one is not given.
        {material, material, "5a", std::nullopt, "", " "},
        {material, material, "5a", std::nullopt,
         "ENV_ENCRYPTOR_KEY_MATERIAL given twice: in the environment and as a file"},
        {"abc\n", std::nullopt, "5a", std::nullopt,
         "invalid key material: ENV_ENCRYPTOR_KEY_MATERIAL must hold 64 hexadecimal digits (read from " + file + ")"},
        {material, std::nullopt, std::nullopt, badMask,
         "invalid key material: ENV_ENCRYPTOR_KEY_MASK must hold one byte as two hexadecimal digits (read from " +
             badMask + ")"},
        // A named file that holds nothing is the file's fault, and "given twice" is about
        // the settings alone.
        {"\n", std::nullopt, "5a", std::nullopt, "ENV_ENCRYPTOR_KEY_MATERIAL_FILE: " + file + " is empty"},
        {"\n", material, "5a", std::nullopt,
         "ENV_ENCRYPTOR_KEY_MATERIAL given twice: in the environment and as a file"},
    };
    // These two stay the same through the loop, while the material's file is written again for
    // each case. "5" is one digit, so the mask from badMask is refused with that file's path in
    // the message.
    testing_support::WriteFile(maskFile, "5a\n");
    testing_support::WriteFile(badMask, "5\n");
    for (const auto& c : cases) {
        testing_support::WriteFile(file, c.content);
        const std::string fileSetting = c.fileSetting.empty() ? file : c.fileSetting;
        // Each of the four settings is set or cleared in each round, so neither an earlier case
        // nor the environment the tests run in can reach the result.
        ScopedSetting a(kKeyMaterialSetting, c.direct ? c.direct->c_str() : nullptr);
        ScopedSetting b("ENV_ENCRYPTOR_KEY_MATERIAL_FILE", fileSetting.c_str());
        ScopedSetting m(kKeyMaskSetting, c.mask ? c.mask->c_str() : nullptr);
        ScopedSetting mf("ENV_ENCRYPTOR_KEY_MASK_FILE", c.maskPath ? c.maskPath->c_str() : nullptr);
        auto got = NewCipher();
        if (c.message.empty()) {
            // The path setting is printed because several of the accepted cases differ only in how
            // it is written.
            ASSERT_TRUE(got.has_value()) << fileSetting << ": " << got.error().message;
            EXPECT_EQ(decrypted(*got), want) << fileSetting;
        } else {
            ASSERT_FALSE(got.has_value()) << c.content;
            EXPECT_EQ(got.error().message, c.message);
        }
    }
    // A file that cannot be read, and the new settings of a rotation named in their messages.
    ScopedSetting b("ENV_ENCRYPTOR_KEY_MATERIAL_FILE", (dir / "missing").c_str());
    // A good mask leaves the missing file as the only possible cause of the refusal.
    ScopedSetting m(kKeyMaskSetting, "5a");
    auto missing = NewCipher();
    ASSERT_FALSE(missing.has_value());
    // The system's part of the message differs between platforms, so it is looked up and not
    // written out here.
    EXPECT_EQ(missing.error().message, "ENV_ENCRYPTOR_KEY_MATERIAL_FILE: open " + (dir / "missing") + ": " +
                                           testing_support::SystemTextFor(testing_support::Fault::FileNotFound));
    // Both forms of the new material are cleared. The current key's file and mask are still set at
    // this point, so the refusal also shows that a new key is not taken from the current key's
    // settings.
    ScopedSetting n1("ENV_ENCRYPTOR_NEW_KEY_MATERIAL", nullptr), n2("ENV_ENCRYPTOR_NEW_KEY_MATERIAL_FILE", nullptr);
    auto fresh = NewCipherFromSettings(kNewKeySettings);
    ASSERT_FALSE(fresh.has_value());
    EXPECT_EQ(fresh.error().message,
              "key material not configured: set ENV_ENCRYPTOR_NEW_KEY_MATERIAL and ENV_ENCRYPTOR_NEW_KEY_MASK");
}

TEST(KeySettings, OnePredicateOverTheList) {
    for (const KeySettingName& s : kKeySettingNames) {
        EXPECT_TRUE(IsKeySetting(s.name, false)) << s.name;
        std::string lower(s.name);
        // As with toupper above, tolower needs its argument in the range of unsigned char.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(IsKeySetting(lower, true)) << lower;
        // The same spelling must be refused when case counts, or a differently named variable
        // would be treated as a key setting on a system that tells the two apart.
        EXPECT_FALSE(IsKeySetting(lower, false)) << lower;
    }
    // Near misses: a shorter name, one character too many at either end, a name that shares only
    // the prefix, and none at all. A test by prefix or by substring would accept some of them.
    for (std::string_view other : {"ENV_ENCRYPTOR_KEY", "ENV_ENCRYPTOR_KEY_MATERIAL_", "ENV_ENCRYPTOR_DEBUG", "",
                                   "ENV_ENCRYPTOR_KEY_MATERIAL_FILEX", "XENV_ENCRYPTOR_KEY_MASK"})
        EXPECT_FALSE(IsKeySetting(other, true)) << other;
}

// A key file is a regular file or a pipe of at most 64 KiB that no other user may change.
TEST(KeyMaterial, KeyFilesThatAreNotKeyFiles) {
    using testing_support::ScopedSetting;
    testing_support::TempDir dir;
    const std::string big = dir / "big", open = dir / "open", device = testing_support::kWindows ? "NUL" : "/dev/zero";
    testing_support::WriteFile(big, std::string(64 * 1024, '0') + "\n");
    testing_support::WriteFile(open, std::string(testing_support::kMaterial));
    std::filesystem::permissions(open, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    std::vector<std::pair<std::string, std::string>> cases = {
        {big, big + " is larger than 64 KiB"},
        {device, device + " is not a regular file"},
        {dir.path().string(), ""},
    };
    if (!testing_support::kWindows)
        cases.push_back({open, open + " may be changed by other users (others may write it)"});
    ScopedSetting m(kKeyMaskSetting, "5a");
    for (const auto& [path, message] : cases) {
        ScopedSetting b("ENV_ENCRYPTOR_KEY_MATERIAL_FILE", path.c_str());
        auto got = NewCipher();
        ASSERT_FALSE(got.has_value()) << path;
        if (message.empty())  // a folder: the system's own refusal, or the kind check
            EXPECT_TRUE(got.error().message.starts_with("ENV_ENCRYPTOR_KEY_MATERIAL_FILE: ")) << got.error().message;
        else
            EXPECT_EQ(got.error().message, "ENV_ENCRYPTOR_KEY_MATERIAL_FILE: " + message);
    }
    // Exactly 64 KiB is read (and then judged as material).
    testing_support::WriteFile(big, std::string(64 * 1024, '0'));
    ScopedSetting b("ENV_ENCRYPTOR_KEY_MATERIAL_FILE", big.c_str());
    EXPECT_TRUE(NewCipher().error().message.starts_with("invalid key material")) << NewCipher().error().message;
}

// The Windows rule over a key file's owner and access lists, as a plain function.
TEST(KeyMaterial, WindowsKeyFileChangers) {
    using Why = KeyFileChanger::Why;
    const std::string me = "S-1-5-21-1-2-3-1001", other = "S-1-5-21-1-2-3-1002", everyone = "S-1-1-0";
    const std::string system = "S-1-5-18", admins = "S-1-5-32-544", users = "S-1-5-11";
    constexpr std::uint32_t kRead = 0x1200a9, kFull = 0x1f01ff, kModify = 0x1301bf, kWriteData = 0x2, kAppend = 0x4,
                            kDelete = 0x10000, kWriteDac = 0x40000, kWriteOwner = 0x80000, kGenericWrite = 0x40000000,
                            kGenericAll = 0x10000000, kDeleteChild = 0x40;
    using List = std::vector<AccessEntry>;
    const List ownerOnly = {{me, true, false, kFull}, {system, true, false, kFull}, {admins, true, false, kFull}};
    const List plainFolder = {{me, true, false, kFull}, {users, true, false, kRead}};
    EXPECT_FALSE(WindowsKeyFileChanger(ownerOnly, me, me, plainFolder));
    // Others may read it (a secret mounted for reading), and a denial grants nothing.
    List readable = ownerOnly;
    readable.push_back({everyone, true, false, kRead});
    readable.push_back({other, false, false, kFull});
    EXPECT_FALSE(WindowsKeyFileChanger(readable, me, me, plainFolder));
    EXPECT_FALSE(WindowsKeyFileChanger(ownerOnly, admins, me, plainFolder));
    const auto is = [](const std::optional<KeyFileChanger>& got, Why why, const std::string& sid) {
        return got && got->why == why && got->sid == sid;
    };
    for (std::uint32_t mask :
         {kWriteData, kAppend, kDelete, kWriteDac, kWriteOwner, kGenericWrite, kGenericAll, kModify}) {
        List list = ownerOnly;
        list.push_back({users, true, false, mask});
        EXPECT_TRUE(is(WindowsKeyFileChanger(list, me, me, plainFolder), Why::Writer, users)) << mask;
        list.back().inheritOnly = true;  // for children only: not this file
        EXPECT_FALSE(WindowsKeyFileChanger(list, me, me, plainFolder)) << mask;
    }
    EXPECT_TRUE(is(WindowsKeyFileChanger(ownerOnly, other, me, plainFolder), Why::Owner, other));
    EXPECT_TRUE(is(WindowsKeyFileChanger(std::nullopt, me, me, plainFolder), Why::NoAccessList, ""));
    for (std::uint32_t mask : {kDeleteChild, kGenericAll}) {
        List folder = plainFolder;
        folder.push_back({everyone, true, false, mask});
        EXPECT_TRUE(is(WindowsKeyFileChanger(ownerOnly, me, me, folder), Why::FolderDeleter, everyone)) << mask;
    }
    EXPECT_EQ(WindowsKeyFileChanger(ownerOnly, me, me, std::nullopt)->why, Why::FolderDeleter);
}

#ifdef _WIN32
// Under wine a file's access list follows its mode: one that lets everyone write it is
// refused, naming the account; a pipe is read as a key file.
TEST(KeyMaterial, WindowsKeyFilesThatOthersMayChange) {
    using testing_support::ScopedSetting;
    testing_support::TempDir dir;
    ScopedSetting m(kKeyMaskSetting, "5a");
    const std::string key = dir / "key";
    testing_support::WriteFile(key, std::string(testing_support::kMaterial));
    {
        ScopedSetting b("ENV_ENCRYPTOR_KEY_MATERIAL_FILE", key.c_str());
        ASSERT_TRUE(NewCipher().has_value()) << NewCipher().error().message;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    ASSERT_TRUE(SetFileSecurityW(testing_support::Utf8Path(key).c_str(), DACL_SECURITY_INFORMATION, sd));
    LocalFree(sd);
    {
        ScopedSetting b("ENV_ENCRYPTOR_KEY_MATERIAL_FILE", key.c_str());
        auto refused = NewCipher();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message,
                  "ENV_ENCRYPTOR_KEY_MATERIAL_FILE: " + key + " may be changed by other users (Everyone may write it)");
    }
    // A folder that lets everyone delete what it holds: named as the user knows it.
    const std::string open = dir / "open";
    std::filesystem::create_directory(testing_support::Utf8Path(open));
    testing_support::WriteFile(open + "\\key", std::string(testing_support::kMaterial));
    PSECURITY_DESCRIPTOR folderSd = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &folderSd, nullptr));
    ASSERT_TRUE(SetFileSecurityW(testing_support::Utf8Path(open).c_str(), DACL_SECURITY_INFORMATION, folderSd));
    LocalFree(folderSd);
    {
        ScopedSetting b("ENV_ENCRYPTOR_KEY_MATERIAL_FILE", (open + "\\key").c_str());
        auto refused = NewCipher();
        ASSERT_FALSE(refused.has_value());
        const std::string& m = refused.error().message;
        EXPECT_NE(m.find(" may be changed by other users (folder "), std::string::npos) << m;
        EXPECT_TRUE(m.ends_with("open is writable by Everyone)")) << m;
        const std::size_t at = m.find("(folder ") + 8;  // a drive's path, without the \\?\ prefix
        EXPECT_TRUE(at + 1 < m.size() && std::isalpha(static_cast<unsigned char>(m[at])) && m[at + 1] == ':') << m;
    }
    // A named pipe is read to its end, as a file is (its access list is not a file's).
    const std::wstring pipe = L"\\\\.\\pipe\\env-encryptor-test-" + std::to_wstring(GetCurrentProcessId());
    HANDLE server =
        CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::thread writer([&] {
        if (ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            const std::string material = std::string(testing_support::kMaterial) + "\n";
            DWORD put = 0;
            WriteFile(server, material.data(), static_cast<DWORD>(material.size()), &put, nullptr);
            FlushFileBuffers(server);
        }
        CloseHandle(server);
    });
    const std::string pipeName(pipe.begin(), pipe.end());
    ScopedSetting b("ENV_ENCRYPTOR_KEY_MATERIAL_FILE", pipeName.c_str());
    auto fromPipe = NewCipher();
    writer.join();
    EXPECT_TRUE(fromPipe.has_value()) << fromPipe.error().message;
}
#endif

#ifndef _WIN32
// A key file that someone other than its reader (and root) may change is refused, saying
// why: its mode, its owner, its group, or a folder on its path. A read-only mount passes.
TEST(KeyMaterial, KeyFilesThatOthersMayChange) {
    using testing_support::ScopedSetting;
    namespace fs = std::filesystem;
    testing_support::TempDir dir;
    ScopedSetting m(kKeyMaskSetting, "5a");
    const auto read = [&](const std::string& path) -> std::string {
        ScopedSetting b("ENV_ENCRYPTOR_KEY_MATERIAL_FILE", path.c_str());
        auto got = NewCipher();
        return got ? "" : got.error().message;
    };
    const auto refused = [](const std::string& path, const std::string& why) {
        return "ENV_ENCRYPTOR_KEY_MATERIAL_FILE: " + path + " may be changed by other users (" + why + ")";
    };
    const auto keyIn = [&](const std::string& folder, fs::perms mode) {
        fs::create_directories(folder);
        const std::string key = folder + "/key";
        testing_support::WriteFile(key, std::string(testing_support::kMaterial));
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
        fs::permissions(folder, mode);
        return key;
    };
    EXPECT_EQ(read(keyIn(dir / "mine", fs::perms::owner_all)), "");
    // A folder anyone may change lets anyone put another key in its place; one with the
    // sticky bit (/tmp) does not.
    const std::string open = dir / "open";
    EXPECT_EQ(read(keyIn(open, fs::perms::all)), refused(open + "/key", "folder " + open + " is writable by others"));
    EXPECT_EQ(read(keyIn(dir / "sticky", fs::perms::all | fs::perms::sticky_bit)), "");

    if (::geteuid() != 0) {
        std::printf("skipped: the cases of other owners and a read-only mount need root\n");
        return;
    }
    const std::string theirs = keyIn(dir / "theirs", fs::perms::owner_all);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read(theirs), refused(theirs, "owned by uid 65534"));
    // Group-writable: refused where the group may hold someone else (a group that no
    // account file lists), taken where it is the owner's own.
    const std::string group = keyIn(dir / "group", fs::perms::owner_all);
    fs::permissions(group, fs::perms::group_write, fs::perm_options::add);
    ASSERT_EQ(::chown(group.c_str(), 0, 4242424), 0);
    EXPECT_EQ(read(group), refused(group, "its group may write it"));
    // root's own group, where it holds no one else (the accounts files say so), is root's.
    const std::string groups = testing_support::ReadFile("/etc/group"),
                      users = testing_support::ReadFile("/etc/passwd");
    std::size_t inGroup0 = 0;
    std::istringstream lines(users);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 4 && std::getline(fields, field, ':'); ++i) {
        }
        inGroup0 += field == "0";
    }
    const bool rootAlone = ("\n" + groups).find("\nroot:x:0:\n") != std::string::npos && inGroup0 == 1;
    if (rootAlone) {
        ASSERT_EQ(::chown(group.c_str(), 0, 0), 0);
        EXPECT_EQ(read(group), "");
    } else {
        std::printf("skipped: root's group holds others here, so no user-private group to try\n");
    }
    const std::string folderTheirs = dir / "folder-theirs";
    const std::string inTheirs = keyIn(folderTheirs, fs::perms::owner_all | fs::perms::others_exec);
    ASSERT_EQ(::chown(folderTheirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read(inTheirs), refused(inTheirs, "folder " + folderTheirs + " is owned by uid 65534"));
    // Through a link, the folders of the file it reaches count.
    fs::create_symlink(inTheirs, dir / "link");
    EXPECT_EQ(read(dir / "link"), refused(dir / "link", "folder " + folderTheirs + " is owned by uid 65534"));

    // A secret mounted read-only keeps its owner and passes.
    const std::string mounted = dir / "mounted";
    fs::create_directories(mounted);
    if (::mount((dir / "theirs").c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, mounted.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        ::umount(mounted.c_str());
        std::printf("skipped: a read-only bind mount cannot be made here\n");
        return;
    }
    EXPECT_EQ(read(mounted + "/key"), "");
    ::umount(mounted.c_str());
}
#endif

TEST(EncryptAES, FileFormat) {
    auto cipher = testCipher();
    // Four characters for each three bytes begun, over the IV and the text: 0 to 2 bytes make 16
    // to 18, six groups, 24 characters; 3 bytes make 19, seven groups, 28. 1000 bytes make 1016,
    // 339 groups, 1356.
    const std::pair<std::size_t, std::size_t> lengths[] = {{0, 24},  {1, 24},  {2, 24},  {3, 28},
                                                           {15, 44}, {16, 44}, {17, 44}, {1000, 1356}};
    for (auto [n, chars] : lengths) {
        std::string plain(n, '\n');
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>('a' + i % 26);
        auto content = cipher.EncryptAES(AsBytes(plain));
        ASSERT_TRUE(content.has_value());
        EXPECT_EQ(content->size(), chars) << n;
        // The length worked out beforehand must equal the real one, so that a caller may size
        // things by it.
        EXPECT_EQ(EncryptedLength(n), chars);
        // The equals sign is allowed but a line end is not: the content is a single line with
        // nothing after it.
        EXPECT_EQ(content->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        // IV first, then exactly n bytes of ciphertext that CFB under that IV gives.
        auto raw = Base64Decode(*content);
        ASSERT_TRUE(raw.has_value());
        // The ciphertext is as long as the text, since CFB needs no padding; this is why lengths
        // such as 15 and 17 need no special case.
        ASSERT_EQ(raw->size(), kIvSize + n);
        auto back = cipher.DecryptAES(*content);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(AsText(*back), plain);
    }
}

TEST(EncryptAES, FreshIvEachCall) {
    auto cipher = testCipher();
    std::string text = "SAME=text\n";
    // Sets drop repeats, so a size of 8 at the end means that no two calls gave the same IV or the
    // same content. Under one key, a repeated IV would give equal texts equal ciphertexts.
    std::set<std::string> ivs, contents;
    for (int i = 0; i < 8; ++i) {
        auto c = cipher.EncryptAES(AsBytes(text));
        ASSERT_TRUE(c.has_value());
        contents.insert(*c);
        // The IV is cut from the decoded bytes, not from the base64 text: 16 is no multiple of 3,
        // so its last character group also holds bits of the ciphertext. The bytes are copied to a
        // string before the decoded buffer goes away.
        ivs.insert(std::string(AsText(*Base64Decode(*c))).substr(0, kIvSize));
        EXPECT_EQ(AsText(*cipher.DecryptAES(*c)), text);
    }
    EXPECT_EQ(ivs.size(), 8u);
    EXPECT_EQ(contents.size(), 8u);
}

TEST(EncryptAES, RandomSourceFailureIsReturned) {
    // The override is global to the process. A failing source must stop the encryption with its
    // own error, since going on would mean an IV that was never filled.
    randomSourceOverride = [](std::span<unsigned char>) -> Result<void> { return Fail("random source: broken"); };
    auto c = testCipher().EncryptAES(AsBytes(std::string_view("A=1\n")));
    // Put back before the first ASSERT, which returns from the test on failure and would leave the
    // broken source in place for the tests that follow.
    randomSourceOverride = nullptr;
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message, "random source: broken");
}

TEST(Cipher, MisuseIsAnErrorNotACrash) {
    auto cipher = testCipher();
    // The in-place calls write the IV into the first 16 bytes of the caller's buffer, so shorter
    // buffers, down to the empty one, have no room for it.
    for (std::size_t n : {0u, 1u, 15u}) {
        SecureBytes shortBuffer(n, 'x');
        auto raw = cipher.EncryptRawInPlace(shortBuffer);
        ASSERT_FALSE(raw.has_value()) << n;
        EXPECT_EQ(raw.error().message, "buffer shorter than the IV headroom");
        auto encoded = cipher.EncryptAESInPlace(shortBuffer);
        ASSERT_FALSE(encoded.has_value()) << n;
        EXPECT_EQ(encoded.error().message, "buffer shorter than the IV headroom");
    }
    // The cipher is used after the move on purpose: a moved-from one must answer each call with an
    // error, not follow an empty pointer.
    Cipher taken = std::move(cipher);
    // Long enough for the IV and four bytes of text, so the missing key is the only reason left to
    // refuse it.
    SecureBytes buffer(kIvSize + 4, 'x');
    const std::string noKey = "cipher has no key: it was moved from";
    EXPECT_EQ(cipher.EncryptRawInPlace(buffer).error().message, noKey);
    EXPECT_EQ(cipher.EncryptAESInPlace(buffer).error().message, noKey);
    EXPECT_EQ(cipher.EncryptAES(AsBytes(std::string_view("A=1"))).error().message, noKey);
    EXPECT_EQ(cipher.DecryptAES("AAAAAAAAAAAAAAAAAAAAAA==").error().message, noKey);
    // The key went with the move: the new owner encrypts the same buffer that the old one refused.
    EXPECT_TRUE(taken.EncryptAESInPlace(buffer).has_value());
}

TEST(DecryptAES, RefusesMalformedContent) {
    auto cipher = testCipher();
    // One case for each layer: the first content fails in base64, whose offset goes into the
    // message, and the second is good base64 but holds 3 bytes where the IV alone needs 16.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Zm9v!A==", "invalid base64 text at offset 4"},
        {"AAAA", "encrypted text shorter than its IV"},
    };
    for (auto [content, want] : cases) {
        auto r = cipher.DecryptAES(content);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, want);
    }
}

TEST(DecryptAES, WipesItsKeyStreamAndFeedback) {
    auto cipher = testCipher();
    const std::string plain(5000, 's');
    auto content = cipher.EncryptAES(AsBytes(plain));
    ASSERT_TRUE(content.has_value());
    // Static, so that the lambda below can reach it without a capture. It therefore outlives the
    // test and has to be cleared for a repeated run.
    static std::vector<std::pair<std::size_t, bool>> wiped;  // size, all zero afterwards
    wiped.clear();
    // The observer is handed each wiped range, and it reads the bytes themselves, so a wipe that
    // was called but left something behind is noticed as well.
    wipeObserver = [](const void* p, std::size_t n) {
        auto* b = static_cast<const unsigned char*>(p);
        wiped.emplace_back(n, std::all_of(b, b + n, [](unsigned char c) { return c == 0; }));
    };
    auto back = cipher.DecryptAES(*content);
    // Taken off before the checks for the same reason as the random source: an early return must
    // not leave it observing later tests.
    wipeObserver = nullptr;
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(AsText(*back), plain);
    // A multiset keeps repeats, as the checks below count how often a size was wiped.
    std::multiset<std::size_t> sizes;
    for (auto [n, zero] : wiped) {
        EXPECT_TRUE(zero) << n;
        sizes.insert(n);
    }
    // The runs of key stream (64 blocks), and the feedback block of the runs and of the chain.
    EXPECT_EQ(sizes.count(64 * 16), 1u);
    // 5000 bytes need four whole runs and a rest, yet the run-sized buffer is wiped once: it is
    // reused from run to run and cleared at the end. The 16-byte count is a lower bound, so
    // further wipes of that size do not break the test.
    EXPECT_GE(sizes.count(16), 2u);
}

TEST(EncryptAES, OpensslDecryptsTheOutput) {
    // An independent reader: openssl with the same key and the file's IV.
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
    testing_support::TempDir dir;
    auto cipher = testCipher();
    // The lengths lie on both sides of a block edge and include the empty text, for which openssl
    // must write an empty file.
    for (std::size_t n : {0, 1, 15, 16, 17}) {
        std::string plain;
        for (std::size_t i = 0; i < n; ++i) plain += static_cast<char>(i * 37 + 11);
        auto content = cipher.EncryptAES(AsBytes(plain));
        ASSERT_TRUE(content.has_value());
        auto raw = Base64Decode(*content);
        std::string bytes(AsText(*raw));
        // openssl is given the ciphertext alone, as its IV comes through an option. The file
        // format's leading 16 bytes would otherwise be decrypted as text.
        testing_support::WriteFile(dir / "ct", bytes.substr(kIvSize));
        // The material is passed as the key itself, which holds because the default mask changes
        // no byte; with another mask the key would first have to be combined with it.
        std::string cmd = "openssl enc -d -aes-256-cfb -K " + std::string(testing_support::kMaterial) + " -iv " +
                          ToHex(bytes.substr(0, kIvSize)) + " -in " + (dir / "ct") + " -out " + (dir / "pt");
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(testing_support::ReadFile(dir / "pt"), plain) << n;
    }
}

// A setting in any of its three forms; a command runs through the runner the programs
// give, and its output is read as a file's is.
TEST(KeySettings, CommandsFilesAndValues) {
    using testing_support::ScopedSetting;
    testing_support::TempDir dir;
    const std::string material(testing_support::kMaterial), file = dir / "material";
    testing_support::WriteFile(file, material + "\n");
    std::vector<std::pair<std::string, std::string>> calls;
    // What the runner will answer next. It starts empty and the runner reads it without a check,
    // so it must be set before a call that may run the command.
    std::optional<Result<SecureBytes>> prints;
    // Stands in for a real process: it notes the setting and the command it was given and returns
    // the prepared result, so the test can tell both what would run and whether anything did.
    const KeyCommandRunner run = [&](const std::string& setting, std::string_view command) -> Result<SecureBytes> {
        calls.emplace_back(setting, std::string(command));
        return *prints;
    };
    auto printing = [](std::string_view s) { return Result<SecureBytes>(SecureBytes(s.begin(), s.end())); };
    // The settings are read from the environment anew on each call, so the changes made through
    // ScopedSetting below take effect. The runner is passed by address and must outlive the call.
    auto keyOf = [&]() { return NewCipherFromFound(KeySettingsFound::InEnvironment(), kKeySettings, &run); };
    ScopedSetting m(kKeyMaterialSetting, nullptr), mask(kKeyMaskSetting, "00");
    ScopedSetting f("ENV_ENCRYPTOR_KEY_MATERIAL_FILE", nullptr);
    ScopedSetting c("ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND", "  store get material \n");

    // The output as a file's content: a byte-order mark and line ends at its end dropped.
    prints = printing("\xEF\xBB\xBF" + material + "\r\n");
    auto fromCommand = keyOf();
    ASSERT_TRUE(fromCommand.has_value()) << fromCommand.error().message;
    auto direct = NewCipherWithKeyMaterial(material, "00");
    const unsigned char probe[] = {'A', '=', '1'};
    // Encrypted under the key given directly and decrypted under the one from the command, so the
    // text comes back only if the two keys are the same.
    auto encrypted = direct->EncryptAES(probe);
    auto back = fromCommand->DecryptAES(*encrypted);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(AsText(*back), "A=1");
    // Exactly one run: the mask is a plain value and needs no command. The blanks and the line end
    // around the setting's text are gone when it reaches the runner.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0],
              (std::pair<std::string, std::string>{"ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND", "store get material"}));

    // Output that is empty once its line ends are dropped is told as the command's fault, not as a
    // missing key. Bad material gets the usual message with its source added, and the runner's own
    // error is passed on as it is.
    const std::pair<Result<SecureBytes>, std::string> outputs[] = {
        {printing(""), "ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND printed nothing"},
        {printing("\r\n"), "ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND printed nothing"},
        {printing("zz\n"),
         "invalid key material: ENV_ENCRYPTOR_KEY_MATERIAL must hold 64 hexadecimal digits "
         "(printed by ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND)"},
        {Fail("ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND failed: exit status 2"),
         "ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND failed: exit status 2"},
    };
    for (const auto& [output, message] : outputs) {
        prints = output;
        auto r = keyOf();
        ASSERT_FALSE(r.has_value()) << message;
        EXPECT_EQ(r.error().message, message);
    }
    // The package alone runs no command.
    auto package = NewCipher();
    ASSERT_FALSE(package.has_value());
    EXPECT_EQ(package.error().message,
              "ENV_ENCRYPTOR_KEY_MATERIAL is given as a command, which the cipher package does not run");

    // More than one form, and a key that cannot be made: no command runs.
    calls.clear();
    const struct {
        bool value, file, command;
        std::string message;
    } forms[] = {
        {true, false, true, "ENV_ENCRYPTOR_KEY_MATERIAL given twice: in the environment and as a command"},
        {false, true, true, "ENV_ENCRYPTOR_KEY_MATERIAL given twice: as a file and as a command"},
        {true, true, false, "ENV_ENCRYPTOR_KEY_MATERIAL given twice: in the environment and as a file"},
        {true, true, true,
         "ENV_ENCRYPTOR_KEY_MATERIAL given more than once: in the environment, as a file and as a command"},
    };
    for (const auto& t : forms) {
        // These three decide the material's form for one round. The mask stays good throughout, so
        // the clash of forms is the only thing to refuse.
        ScopedSetting v(kKeyMaterialSetting, t.value ? material.c_str() : nullptr);
        ScopedSetting p("ENV_ENCRYPTOR_KEY_MATERIAL_FILE", t.file ? file.c_str() : nullptr);
        ScopedSetting k("ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND", t.command ? "store" : nullptr);
        auto r = keyOf();
        ASSERT_FALSE(r.has_value()) << t.message;
        EXPECT_EQ(r.error().message, t.message);
    }
    {
        // Without a mask no key can come about, whatever the command prints, so the refusal must
        // come before the command is started: a store may ask its user for something or take a
        // long time.
        ScopedSetting noMask(kKeyMaskSetting, nullptr);
        auto r = keyOf();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message,
                  "key material not configured: set ENV_ENCRYPTOR_KEY_MATERIAL and ENV_ENCRYPTOR_KEY_MASK");
    }
    EXPECT_TRUE(calls.empty());
}

namespace {

// A well-formed key unlike the test key, so that texts made under it are refused for their content
// and not for the setting.
constexpr const char* kOtherMaterial = "1111111111111111111111111111111111111111111111111111111111111111";

// The encrypted env file content of text under material (mask 00).
std::string encryptedUnder(const char* material, std::string_view text) {
    // The mask is fixed at 00, and the tests below set the same mask for both keys. Each call
    // draws a new IV, so the same text gives other content each time.
    auto c = NewCipherWithKeyMaterial(material, "00");
    return *c->EncryptAES(AsBytes(text));
}

// The message of a result that should have failed.
template <class T>
std::string failureOf(const Result<T>& r) {
    // A success gives a text that matches no expected message, so the comparison fails and says
    // so, and error() is not called on a result that has none.
    return r ? "<succeeded>" : r.error().message;
}

}  // namespace

// A reader accepts the current key and the previous one: each text under the key under
// which it is text, the previous key tried on the first bytes only.
TEST(Keys, EachTextUnderTheKeyItReadsUnder) {
    using testing_support::ScopedSetting;
    const std::string current(testing_support::kMaterial);
    ScopedSetting m(kKeyMaterialSetting, current.c_str()), k(kKeyMaskSetting, "00");
    // The previous key has a mask of its own; it does not borrow the current one.
    ScopedSetting pm("ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", kOtherMaterial),
        pk("ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "00");
    auto keys = NewKeys();
    ASSERT_TRUE(keys.has_value()) << keys.error().message;
    ASSERT_TRUE(keys->HasPrevious());
    // Texts long enough that no other key reads them as text by chance (a few bytes may:
    // below), one with a character cut in two where the first trial ends.
    const std::string longText = "A=" + std::string(4093, 'x') + "\xC3\xA9" + std::string(6000, 'y') + "\n";
    // In longText, 2 bytes of "A=" and 4093 of x put C3 at offset 4095 and A9 at 4096. A cut after
    // 4096 bytes parts the character, and such an end must not count as a fault of the text, or
    // the previous key would be passed over.
    for (const std::string& text : {std::string("ALPHA=first-value\nBRAVO=second-value\n"), longText}) {
        auto underCurrent = keys->DecryptAES(encryptedUnder(current.c_str(), text), "app.cenv");
        ASSERT_TRUE(underCurrent.has_value()) << underCurrent.error().message;
        EXPECT_EQ(AsText(underCurrent->text), text);
        EXPECT_EQ(underCurrent->key, KeyUsed::Current);
        auto underPrevious = keys->DecryptAES(encryptedUnder(kOtherMaterial, text), "app.cenv");
        ASSERT_TRUE(underPrevious.has_value()) << underPrevious.error().message;
        EXPECT_EQ(AsText(underPrevious->text), text);
        EXPECT_EQ(underPrevious->key, KeyUsed::Previous);
    }
    // Under neither: the current key's message.
    auto neither = keys->DecryptAES(
        encryptedUnder("2222222222222222222222222222222222222222222222222222222222222222", std::string(64, 'z')),
        "app.cenv");
    // Only the start is compared: the wrong key's output depends on the random IV, and so does the
    // place of the first unprintable byte.
    EXPECT_TRUE(failureOf(neither).starts_with("decrypted text is not printable at byte ")) << failureOf(neither);
    // The empty text is the same under both.
    auto empty = keys->DecryptAES(encryptedUnder(current.c_str(), ""), "app.cenv");
    ASSERT_TRUE(empty.has_value());
    // With no bytes to judge by, the current key wins, so an empty file is not reported as needing
    // a new key.
    EXPECT_EQ(empty->key, KeyUsed::Current);

    // A one-byte text that is text under both keys: refused, unless a further rule of the
    // text (the grammar's) tells them apart.
    std::string both;
    // Each try has a fresh IV, so the other key reads the byte as something else each time. The
    // search ends at the first content which that key also reads as acceptable text; the check
    // after the loop tells if 1000 tries gave none.
    for (int i = 0; i < 1000 && both.empty(); ++i) {
        std::string candidate = encryptedUnder(current.c_str(), "#");
        auto other = NewCipherWithKeyMaterial(kOtherMaterial, "00")->DecryptAES(candidate);
        // A byte that reads as "#" under both keys is passed over: the rule used further down
        // accepts "#" alone, and it could not choose between two equal readings.
        if (CheckDecryptedText(AsText(*other)) && AsText(*other) != "#") both = candidate;
    }
    ASSERT_FALSE(both.empty());
    EXPECT_EQ(failureOf(keys->DecryptAES(both, "app.cenv")),
              "app.cenv reads as text under both the current and the previous key: remove "
              "ENV_ENCRYPTOR_PREVIOUS_KEY_* or re-key the file");
    auto raw = Base64Decode(both);
    // The raw form works on the decoded IV and ciphertext in place. The extra rule is asked about
    // the plaintext and accepts just one of the two readings, which settles what the call above
    // had to refuse.
    auto chosen = keys->DecryptRawInPlace(*raw, "app.cenv", [](std::string_view t) { return t == "#"; });
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
    EXPECT_EQ(*chosen, KeyUsed::Current);
    // The buffer must hold the chosen key's reading, not that of the last key tried; the text
    // starts after the IV, which stays in front.
    EXPECT_EQ(AsText(*raw).substr(kIvSize), "#");
}

TEST(Keys, WhichPreviousKeyCounts) {
    using testing_support::ScopedSetting;
    const std::string current(testing_support::kMaterial);
    ScopedSetting m(kKeyMaterialSetting, current.c_str()), k(kKeyMaskSetting, "00");
    {
        // The current key given as the previous one too is one key.
        ScopedSetting pm("ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", current.c_str()),
            pk("ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "0x00");
        // The masks are written 00 and 0x00 yet mean the same byte, so it is the keys that are
        // compared and not the settings' text. Were they held as two, each text would read under
        // both and be refused as undecided.
        auto keys = NewKeys();
        ASSERT_TRUE(keys.has_value());
        EXPECT_FALSE(keys->HasPrevious());
    }
    {
        ScopedSetting pm("ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", kOtherMaterial);
        // A half-given previous key is an error that names its own settings; it is not quietly
        // ignored, which would leave older files unreadable without a reason.
        EXPECT_EQ(failureOf(NewKeys()),
                  "key material not configured: set ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL and "
                  "ENV_ENCRYPTOR_PREVIOUS_KEY_MASK");
        // Now the previous key is complete and the current one is missing: the previous key does
        // not take its place.
        ScopedSetting noCurrent(kKeyMaterialSetting, nullptr), pk("ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "00");
        EXPECT_EQ(failureOf(NewKeys()),
                  "key material not configured: set ENV_ENCRYPTOR_KEY_MATERIAL and ENV_ENCRYPTOR_KEY_MASK");
    }
    // Both blocks have ended their settings, so only the current key is given, and that alone is
    // enough.
    auto alone = NewKeys();
    ASSERT_TRUE(alone.has_value());
    EXPECT_FALSE(alone->HasPrevious());
}
