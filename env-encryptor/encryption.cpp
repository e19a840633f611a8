// The encrypt action. Nothing touches the disk before the encryption has succeeded.
#include "encryption.hpp"

#include <algorithm>

#include "common/core/utils/base64.hpp"
#include "common/envfile/encrypted_text.hpp"
#include "common/keys/program_keys.hpp"
#include "common/system/system.hpp"
#include "parse_envs.hpp"

namespace encryption {

Result<EnvText> PrepareEnvData(const std::string& inputName, std::span<const std::string> pairs) {
    // Room for every pair line (at most the pair and a line feed), and for format 2's tag,
    // so that the env text is made and encrypted in the buffer the file is read into,
    // without growing it.
    std::size_t pairRoom = 0;
    for (const std::string& p : pairs) pairRoom += p.size() + 1;
    auto capacityFor = [pairRoom](std::size_t fileSize) {
        return utils::kIvSize + fileSize + 1 + pairRoom + utils::kFormat2TagSize;
    };

    EnvText env;
    env.buffer.resize(utils::kIvSize);
    if (!inputName.empty()) {
        sys::FileIdentity identity;
        if (auto r = sys::ReadWholeFile(inputName, env.buffer, capacityFor, &identity); !r)
            return utils::Fail(r.error().message + " (fileName: " + inputName + ")");
        env.input = identity;
    } else {
        env.buffer.reserve(capacityFor(0));
    }
    env.buffer.push_back('\n');
    if (auto r = ParseEnvironmentVariables(pairs, env.buffer); !r) return std::unexpected(r.error());
    return env;
}

Result<void> Validate(std::string_view inputName, std::string_view outputValue,
                      std::span<const unsigned char> envText) {
    // The spelling is the one the encryptor's users and their scripts already see: it stays.
    if (envText.size() == 1) return utils::Fail("no envioroment variables to encrypt");
    if (inputName.empty() && outputValue.empty()) return utils::Fail("output filename not specified");
    // A derived name equal to the input name would replace the plaintext with its own
    // encryption.
    if (outputValue.empty() && inputName.find(".env") == std::string_view::npos)
        return utils::Fail("output filename not specified: input name " + std::string(inputName) +
                           " holds no \".env\"");
    // A derived name that reaches the input file another way (a link, or a ".." after a
    // folder whose name changed) is refused by the writer, on the file it opened.
    return {};
}

Result<EncryptedContent> EncryptBytes(EnvText&& envText) {
    // One pass over the environment for the format and the key settings.
    const keyring::SettingsOfTheRun settings;
    const auto setting = settings.Format();
    if (!setting) return std::unexpected(setting.error());
    auto cipher = keyring::ProgramCipher(utils::kKeySettings);
    if (!cipher) return std::unexpected(cipher.error());
    EncryptedContent content{std::move(envText.buffer)};
    const bool two = utils::WritesFormat2(*setting);
    content.format = two ? utils::FileFormat::Two : utils::FileFormat::One;
    // Format 2's nonce is shorter than the IV: the text moves once (format 1 pays nothing).
    if (two)
        content.raw.erase(content.raw.begin(),
                          content.raw.begin() + static_cast<std::ptrdiff_t>(utils::kIvSize - utils::kFormat2NonceSize));
    auto r = two ? cipher->EncryptFormat2RawInPlace(content.raw) : cipher->EncryptRawInPlace(content.raw);
    if (!r) return std::unexpected(r.error());
    return content;
}

std::string EncryptedContent::Text() const {
    const std::string encoded = utils::Base64Encode(utils::AsText(raw));
    return format == utils::FileFormat::Two ? std::string(utils::kFormat2Prefix) + encoded : encoded;
}

Result<void> WriteEncryptedFile(const std::string& name, const EncryptedContent& content, const sys::NotInto* notInto) {
    // 768 KiB of bytes a piece: 1 MiB of text, written while it is still in the cache.
    constexpr std::size_t kPiece = 3 << 18;
    std::vector<unsigned char> text(utils::Base64EncodedLength(std::min(kPiece, content.raw.size())));
    const std::string_view prefix = content.format == utils::FileFormat::Two ? utils::kFormat2Prefix : "";
    return sys::WriteWholeFile(
        name, kTemporaryPrefix, prefix.size() + utils::Base64EncodedLength(content.raw.size()),
        [&]() -> sys::ChunkSource {
            return [&, done = std::size_t{0}, prefixed = prefix.empty()]() mutable -> std::span<const unsigned char> {
                if (!prefixed) {
                    prefixed = true;
                    return utils::AsBytes(prefix);
                }
                std::size_t n = std::min(kPiece, content.raw.size() - done);
                if (n == 0) return {};
                utils::Base64EncodeChunk(content.raw.data() + done, n, text.data());
                done += n;
                return {text.data(), utils::Base64EncodedLength(n)};
            };
        },
        notInto);
}

std::string DeriveOutputName(std::string_view inputName) {
    std::string out;
    out.reserve(inputName.size() + 8);
    for (std::size_t pos = 0;;) {
        auto hit = inputName.find(".env", pos);
        if (hit == std::string_view::npos) {
            out += inputName.substr(pos);
            return out;
        }
        out += inputName.substr(pos, hit - pos);
        out += ".cenv";
        pos = hit + 4;
    }
}

Result<void> EncryptEnv(const cli::Context& ctx) {
    const std::string& inputName = ctx.Text(flag::kInputFile);
    const std::string& outputValue = ctx.Text(flag::kOutputFile);
    auto pairs = ctx.List(flag::kEnv);

    auto env = PrepareEnvData(inputName, pairs);
    if (!env) return std::unexpected(env.error());
    if (auto r = Validate(inputName, outputValue, env->Bytes()); !r) return r;
    const std::optional<sys::FileIdentity> input = env->input;
    auto content = EncryptBytes(std::move(*env));
    if (!content) return std::unexpected(content.error());
    if (!outputValue.empty()) return WriteEncryptedFile(outputValue, *content);
    const std::string derived = DeriveOutputName(inputName);
    const sys::NotInto notInput{input.value_or(sys::FileIdentity{}),
                                "output filename not specified: derived name " + derived + " is the input file"};
    return WriteEncryptedFile(derived, *content, input ? &notInput : nullptr);
}

}  // namespace encryption
