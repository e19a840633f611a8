// The decrypt action. The encrypted file is read whole into one buffer, decoded and
// decrypted where it lies; the plaintext goes only where the user sent it.
#include "decryption.hpp"

#include <string>

#include "common/core/utils/base64.hpp"
#include "common/system/system.hpp"
#include "common/text/text.hpp"
#include "env_file.hpp"

namespace decryption {
namespace {

constexpr std::string_view kExclusive = "-o, -g, -l and a program to run exclude one another";

bool isBase64Char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

std::unexpected<utils::Error> notEncrypted(std::string_view name, std::string_view reason) {
    return utils::Fail("not an encrypted env file: " + std::string(name) + ": " + std::string(reason));
}

// The variables of a plaintext that has to be text.
Result<std::vector<EnvVar>> variablesOf(std::string_view plain) {
    if (!text::IsTerminalSafe(plain)) return utils::Fail(std::string(kNotPrintable));
    return ParseEnvText(plain);
}

Result<void> printValue(std::string_view plain, const std::string& name) {
    auto vars = variablesOf(plain);
    if (!vars) return std::unexpected(vars.error());
    for (const EnvVar& v : *vars) {
        if (v.name != name) continue;
        utils::SecureBytes line;
        line.reserve(v.value.size() + 1);
        line.assign(v.value.begin(), v.value.end());
        line.push_back('\n');
        return sys::WriteStream(sys::Stream::Out, utils::AsText(line));
    }
    return utils::Fail("variable not set: " + name);
}

Result<void> printNames(std::string_view plain) {
    auto vars = variablesOf(plain);
    if (!vars) return std::unexpected(vars.error());
    std::string names;
    for (const EnvVar& v : *vars) names += v.name + "\n";
    if (names.empty()) return {};
    return sys::WriteStream(sys::Stream::Out, names);
}

}  // namespace

Result<void> DecodeEncryptedText(std::string_view name, utils::SecureBytes& buffer) {
    std::size_t n = buffer.size();
    while (n > 0 && (buffer[n - 1] == ' ' || buffer[n - 1] == '\t' || buffer[n - 1] == '\r' || buffer[n - 1] == '\n'))
        --n;
    if (n % 4 != 0) {
        for (std::size_t i = 0; i < n; ++i)
            if (!isBase64Char(buffer[i])) return notEncrypted(name, "not base64 at offset " + std::to_string(i));
        return notEncrypted(name, "length not a multiple of 4");
    }
    utils::Base64Error where{};
    auto decoded = utils::Base64DecodeInPlace(buffer.data(), n, &where);
    if (!decoded) return notEncrypted(name, "not base64 at offset " + std::to_string(where.offset));
    if (*decoded < utils::kIvSize) return notEncrypted(name, "shorter than the IV");
    buffer.resize(*decoded);
    return {};
}

Result<void> DecryptEnv(const cli::Context& ctx) {
    const bool toFile = ctx.Has("output-file"), get = ctx.Has("get"), list = ctx.Bool("list");
    if (int(toFile) + int(get) + int(list) > 1) return utils::Fail(std::string(kExclusive));

    const std::string& inputName = ctx.Text("input-file");
    if (inputName.empty()) return utils::Fail("input filename not specified");
    utils::SecureBytes buffer;
    if (auto r = sys::ReadWholeFile(inputName, buffer); !r)
        return utils::Fail(r.error().message + " (fileName: " + inputName + ")");
    if (auto r = DecodeEncryptedText(inputName, buffer); !r) return r;
    auto cipher = utils::NewCipher();
    if (!cipher) return std::unexpected(cipher.error());
    if (auto r = cipher->DecryptRawInPlace(buffer); !r) return r;
    const std::string_view plain = utils::AsText(buffer).substr(utils::kIvSize);

    if (toFile) return sys::WriteNewFile(ctx.Text("output-file"), utils::AsBytes(plain));
    if (get) return printValue(plain, ctx.Text("get"));
    if (list) return printNames(plain);
    // To a pipe or a file the bytes go as they are; a terminal gets text only.
    if (sys::IsTerminal(sys::Stream::Out) && !text::IsTerminalSafe(plain))
        return utils::Fail(std::string(kNotPrintable));
    return sys::WriteStream(sys::Stream::Out, plain);
}

}  // namespace decryption
