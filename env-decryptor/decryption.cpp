// The decrypt action. The encrypted file is read whole into one buffer, decoded and
// decrypted where it lies; the plaintext goes only where the user sent it.
#include "decryption.hpp"

#include <string>

#include "common/core/utils/base64.hpp"
#include "common/system/key_settings.hpp"
#include "common/system/system.hpp"
#include "common/text/text.hpp"
#include "env_file.hpp"
#include "run_program.hpp"

namespace decryption {
namespace {

constexpr std::string_view kExclusive = "-o, -g, -l and a program to run exclude one another";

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

// Runs the program with the file's variables. The decrypted text and the parsed values
// are wiped before the program starts; only the environment handed to it holds them.
Result<int> runProgram(utils::SecureBytes& buffer, std::span<const std::string> args) {
    if (args[0].empty()) return sys::RunFailure("program not found: ", 127);
    utils::SecretStrings inheritedStorage;
    utils::SecureBytes storage;
    std::vector<const char*> env;
    {
        auto vars = variablesOf(utils::AsText(buffer).substr(utils::kIvSize));
        if (!vars) return std::unexpected(vars.error());
        std::vector<const char*> list;
        const std::span<const char* const> inherited = sys::Environment(inheritedStorage, list);
        env = MergeEnvironment(inherited, *vars, sys::EnvironmentNamesIgnoreCase(), storage);
    }
    utils::SecureBytes().swap(buffer);
    // Where the program runs as a child, the values and the inherited entries (the key
    // material among them) are wiped as soon as it has its own copy, not after its run.
    return sys::RunProgram(args[0], args, env, [&] {
        utils::SecureBytes().swap(storage);
        inheritedStorage = utils::SecretStrings();
    });
}

}  // namespace

Result<void> DecodeEncryptedText(std::string_view name, utils::SecureBytes& buffer) {
    std::size_t n = buffer.size();
    while (n > 0 && (buffer[n - 1] == ' ' || buffer[n - 1] == '\t' || buffer[n - 1] == '\r' || buffer[n - 1] == '\n'))
        --n;
    if (n % 4 != 0) {
        const std::size_t foreign = utils::Base64FirstForeign(utils::AsText(buffer).substr(0, n));
        if (foreign < n) return notEncrypted(name, "not base64 at offset " + std::to_string(foreign));
        return notEncrypted(name, "length not a multiple of 4");
    }
    utils::Base64Error where{};
    auto decoded = utils::Base64DecodeInPlace(buffer.data(), n, &where);
    if (!decoded) return notEncrypted(name, "not base64 at offset " + std::to_string(where.offset));
    if (*decoded < utils::kIvSize) return notEncrypted(name, "shorter than the IV");
    buffer.resize(*decoded);
    return {};
}

Result<void> CheckRequest(const cli::Context& ctx) {
    const int asked =
        int(ctx.Has("output-file")) + int(ctx.Has("get")) + int(ctx.Bool("list")) + int(!ctx.Positionals().empty());
    if (asked > 1) return utils::Fail(std::string(kExclusive));
    return {};
}

Result<int> DecryptEnv(const cli::Context& ctx) {
    const bool toFile = ctx.Has("output-file"), get = ctx.Has("get"), list = ctx.Bool("list");
    const auto program = ctx.Positionals();
    if (auto r = CheckRequest(ctx); !r) return std::unexpected(r.error());

    const std::string& inputName = ctx.Text("input-file");
    if (inputName.empty()) return utils::Fail("input filename not specified");
    utils::SecureBytes buffer;
    if (auto r = sys::ReadWholeFile(inputName, buffer); !r)
        return utils::Fail(r.error().message + " (fileName: " + inputName + ")");
    if (auto r = DecodeEncryptedText(inputName, buffer); !r) return std::unexpected(r.error());
    {
        // The key lives only for the decryption.
        auto cipher = sys::NewCipherFromSettings();
        if (!cipher) return std::unexpected(cipher.error());
        if (auto r = cipher->DecryptRawInPlace(buffer); !r) return std::unexpected(r.error());
    }
    const std::string_view plain = utils::AsText(buffer).substr(utils::kIvSize);

    auto done = [](Result<void> r) -> Result<int> {
        if (!r) return std::unexpected(std::move(r.error()));
        return 0;
    };
    if (!program.empty()) return runProgram(buffer, program);
    if (toFile) return done(sys::WriteNewFile(ctx.Text("output-file"), utils::AsBytes(plain)));
    if (get) return done(printValue(plain, ctx.Text("get")));
    if (list) return done(printNames(plain));
    // To a pipe or a file the bytes go as they are; a terminal gets text only.
    if (sys::IsTerminal(sys::Stream::Out) && !text::IsTerminalSafe(plain))
        return utils::Fail(std::string(kNotPrintable));
    return done(sys::WriteStream(sys::Stream::Out, plain));
}

}  // namespace decryption
