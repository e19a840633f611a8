// What a service meets in the installed cipher package: misuse is an error, never a
// crash, and no test seam is there to be set.
#include <cstdio>
#include <string>
#include <utility>

#include "common/core/utils/cipher.hpp"

#if __has_include("common/core/utils/test_seams.hpp")
#error "a test seam header is installed"
#endif

namespace {

int failures = 0;

void expectError(const char* what, const utils::Result<void>& r, const std::string& message) {
    if (r || r.error().message != message) {
        std::printf("FAIL: %s: %s\n", what, r ? "succeeded" : r.error().message.c_str());
        ++failures;
    }
}

}  // namespace

int main() {
    const char* material = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
    auto cipher = utils::NewCipherWithKeyMaterial(material, "0x00");
    if (!cipher) return std::printf("FAIL: %s\n", cipher.error().message.c_str()), 1;

    // A buffer shorter than the IV headroom, empty included.
    for (std::size_t n : {0u, 1u, 15u}) {
        utils::SecureBytes shortBuffer(n, 'x');
        expectError("raw, short buffer", cipher->EncryptRawInPlace(shortBuffer), "buffer shorter than the IV headroom");
        expectError("in place, short buffer", cipher->EncryptAESInPlace(shortBuffer),
                    "buffer shorter than the IV headroom");
        if (shortBuffer.size() != n) ++failures, std::printf("FAIL: a refused buffer changed size\n");
    }
    utils::SecureBytes exact(utils::kIvSize);
    if (!cipher->EncryptRawInPlace(exact)) ++failures, std::printf("FAIL: the headroom alone is an empty text\n");

    // A moved-from cipher.
    utils::Cipher taken = std::move(*cipher);
    const std::string noKey = "cipher has no key: it was moved from";
    utils::SecureBytes buffer(utils::kIvSize + 3, 'x');
    expectError("raw, moved from", cipher->EncryptRawInPlace(buffer), noKey);
    expectError("in place, moved from", cipher->EncryptAESInPlace(buffer), noKey);
    const unsigned char text[] = {'A', '=', '1'};
    auto whole = cipher->EncryptAES(text);
    expectError("whole, moved from", whole ? utils::Result<void>() : std::unexpected(whole.error()), noKey);
    auto back = cipher->DecryptAES("AAAAAAAAAAAAAAAAAAAAAA==");
    expectError("decrypt, moved from", back ? utils::Result<void>() : std::unexpected(back.error()), noKey);

    // The cipher it moved to works.
    auto file = taken.EncryptAES(text);
    auto plain = file ? taken.DecryptAES(*file) : utils::Result<utils::SecureBytes>(std::unexpected(file.error()));
    if (!plain || utils::AsText(*plain) != "A=1") ++failures, std::printf("FAIL: round trip\n");

    if (failures == 0) std::printf("consumer: short buffers and a moved-from cipher are errors\n");
    return failures == 0 ? 0 : 1;
}
