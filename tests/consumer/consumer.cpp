// What a service meets in the installed cipher package: misuse is an error, never a
// crash, and no test seam is there to be set.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/core/utils/cipher.hpp"
#include "common/core/utils/keys.hpp"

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

    // Format 2: written and read back; one changed character refused.
    {
        auto file = taken.EncryptFormat2(text);
        auto back = file ? taken.DecryptAES(*file) : utils::Result<utils::SecureBytes>(std::unexpected(file.error()));
        if (!back || utils::AsText(*back) != "A=1" || !file->starts_with("cenv2:"))
            ++failures, std::printf("FAIL: a format 2 round trip\n");
        std::string changed = file ? *file : std::string();
        if (changed.size() > 10) changed[10] = changed[10] == 'A' ? 'B' : 'A';
        expectError(
            "a changed format 2 file",
            taken.DecryptAES(changed) ? utils::Result<void>() : std::unexpected(taken.DecryptAES(changed).error()),
            "the file was changed or cut short after it was written, or the key is wrong: nothing read");
    }

    // A large text decrypted a step at a time, as a service that reads a text as it is
    // decrypted does: each step told once, in order, and the text the same as encrypted.
    {
        std::string large;
        while (large.size() < 2 * utils::kDecryptionStep + 100)
            large += "NAME_" + std::to_string(large.size()) + "=v\n";
        utils::SecureBytes buffer(utils::kIvSize);
        buffer.insert(buffer.end(), large.begin(), large.end());
        std::vector<std::size_t> told, steps;
        for (std::size_t n = utils::kDecryptionStep; n < large.size(); n += utils::kDecryptionStep) steps.push_back(n);
        steps.push_back(large.size());
        const bool encrypted = taken.EncryptRawInPlace(buffer).has_value();
        const bool decrypted =
            encrypted && taken.DecryptRawInPlace(buffer, [&](std::size_t n) { told.push_back(n); }).has_value();
        if (!decrypted || utils::AsText(buffer).substr(utils::kIvSize) != large || told != steps)
            ++failures, std::printf("FAIL: a large text decrypted in steps\n");
    }

    // A rotation window: a file under either key read by the package's one call, which says
    // which key read it; a key given as a command is refused, since the package runs none.
    const char* previous = "1111111111111111111111111111111111111111111111111111111111111111";
    ::setenv("ENV_ENCRYPTOR_KEY_MATERIAL", material, 1);
    ::setenv("ENV_ENCRYPTOR_KEY_MASK", "00", 1);
    ::setenv("ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", previous, 1);
    ::setenv("ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "00", 1);
    auto keys = utils::NewKeys();
    auto old = utils::NewCipherWithKeyMaterial(previous, "00");
    // A text long enough that the other key never reads it as text by chance.
    const std::string_view rotated = "DATABASE_URL=postgres://db.example.invalid/app\n";
    auto oldFile = old->EncryptAES(utils::AsBytes(rotated));
    auto read = keys ? keys->DecryptAES(*oldFile, "app.cenv")
                     : utils::Result<utils::DecryptedText>(std::unexpected(keys.error()));
    if (!read || utils::AsText(read->text) != rotated || read->key != utils::KeyUsed::Previous)
        ++failures, std::printf("FAIL: a file under the previous key\n");
    auto current = keys ? keys->DecryptAES(*taken.EncryptAES(utils::AsBytes(rotated)), "app.cenv")
                        : utils::Result<utils::DecryptedText>(std::unexpected(keys.error()));
    if (!current || current->key != utils::KeyUsed::Current)
        ++failures, std::printf("FAIL: a file under the current key\n");
    // Format 2 under the previous key, told by its tag; under 2-only format 1 is refused.
    auto oldFormat2 = keys ? keys->DecryptAES(*old->EncryptFormat2(utils::AsBytes(rotated)), "app.cenv")
                           : utils::Result<utils::DecryptedText>(std::unexpected(keys.error()));
    if (!oldFormat2 || utils::AsText(oldFormat2->text) != rotated || oldFormat2->key != utils::KeyUsed::Previous)
        ++failures, std::printf("FAIL: a format 2 file under the previous key\n");
    ::setenv("ENV_ENCRYPTOR_FORMAT", "2-only", 1);
    auto twoOnly = utils::NewKeys();
    auto refused = twoOnly ? twoOnly->DecryptAES(*oldFile, "app.cenv")
                           : utils::Result<utils::DecryptedText>(std::unexpected(twoOnly.error()));
    expectError("format 1 under 2-only", refused ? utils::Result<void>() : std::unexpected(refused.error()),
                "app.cenv is in format 1, which ENV_ENCRYPTOR_FORMAT=2-only refuses: re-write it with env-editor -i "
                "app.cenv --rekey");
    ::unsetenv("ENV_ENCRYPTOR_FORMAT");
    ::unsetenv("ENV_ENCRYPTOR_KEY_MATERIAL");
    ::setenv("ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND", "vault kv get -field=material secret/app", 1);
    auto command = utils::NewKeys();
    expectError("a key from a command", command ? utils::Result<void>() : std::unexpected(command.error()),
                "ENV_ENCRYPTOR_KEY_MATERIAL is given as a command, which the cipher package does not run");

    if (failures == 0)
        std::printf(
            "consumer: short buffers and a moved-from cipher are errors; a large text decrypts in steps; either key of "
            "a rotation reads, in both formats; 2-only refuses format 1\n");
    return failures == 0 ? 0 : 1;
}
