// The whole command-line run on an argument vector made from the input (arguments
// separated by NUL bytes). The action builds, checks and encrypts the env text as the
// real one does but reads no file and writes none.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/cli/run.hpp"
#include "encryption.hpp"
#include "parse_envs.hpp"

namespace {

utils::Result<void> action(const cli::Context& ctx) {
    const std::string& input = ctx.Text("input-file");
    const std::string& output = ctx.Text("output-file");
    encryption::EnvText env;
    env.buffer.resize(utils::kIvSize);
    if (!input.empty()) env.buffer.insert(env.buffer.end(), input.begin(), input.end());  // stands in for the file
    env.buffer.push_back('\n');
    if (auto r = encryption::ParseEnvironmentVariables(ctx.List("env"), env.buffer); !r) return r;
    if (auto r = encryption::Validate(input, output, env.Bytes()); !r) return r;
    auto content = encryption::EncryptBytes(std::move(env));
    if (!content) return std::unexpected(content.error());
    std::string name = output.empty() ? encryption::DeriveOutputName(input) : output;
    if (content->Text().size() != utils::EncryptedLength(content->raw.size() - utils::kIvSize)) std::abort();
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("ENV_ENCRYPTOR_KEY_MATERIAL", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 1);
    setenv("ENV_ENCRYPTOR_KEY_MASK", "00", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::vector<std::string> argv = {"env-encryptor"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            argv.push_back(std::move(current)), current.clear();
        else
            current += static_cast<char>(data[i]);
    }
    argv.push_back(current);
    const cli::App app{
        .name = "env-encryptor",
        .description = "A new cli application",
        .flags = {{"input-file", "i", cli::FlagKind::Text, "env file for encryption"},
                  {"output-file", "o", cli::FlagKind::Text, "name for output encrypted file"},
                  {"env", "e", cli::FlagKind::List, "Environment variables in key=value format"}},
        .action = action,
    };
    std::string out;
    cli::HelpOutput help;
    help.write = [&](std::string_view s) -> utils::Result<void> {
        out += s;
        return {};
    };
    auto r = cli::Run(app, argv, help);
    // Every end is one of three statuses, and screens end with a line feed.
    if (!r && r.error().exitStatus != 0 && r.error().exitStatus != 3) std::abort();
    if (!out.empty() && out.back() != '\n') std::abort();
    return 0;
}
