// The whole command-line run on an argument vector made from the input (arguments
// separated by NUL bytes; a first byte 0x01 makes it the decryptor's command line). The
// encryptor's action builds, checks and encrypts the env text as the real one does but
// reads no file and writes none; the decryptor's checks what is asked as the real one
// does before it reads anything.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/cli/run.hpp"
#include "common/envfile/formats.hpp"
#include "decryption.hpp"
#include "editing.hpp"
#include "encryption.hpp"
#include "parse_envs.hpp"

namespace {

utils::Result<void> encrypt(const cli::Context& ctx) {
    const std::string& input = ctx.Text(encryption::flag::kInputFile);
    const std::string& output = ctx.Text(encryption::flag::kOutputFile);
    encryption::EnvText env;
    env.buffer.resize(utils::kIvSize);
    if (!input.empty()) env.buffer.insert(env.buffer.end(), input.begin(), input.end());  // stands in for the file
    env.buffer.push_back('\n');
    if (auto r = encryption::ParseEnvironmentVariables(ctx.List(encryption::flag::kEnv), env.buffer); !r) return r;
    if (auto r = encryption::Validate(input, output, env.Bytes()); !r) return r;
    auto content = encryption::EncryptBytes(std::move(env));
    if (!content) return std::unexpected(content.error());
    std::string name = output.empty() ? encryption::DeriveOutputName(input) : output;
    if (content->Text().size() != utils::EncryptedLength(content->raw.size() - utils::kIvSize)) std::abort();
    return {};
}

// What the decryptor's action may be given: at most one output mode (the check of files
// one of them), a known format, and a program after a "--".
bool decryptorRequestKept(const cli::Context& ctx) {
    using namespace decryption::flag;
    const auto program = ctx.Positionals();
    // (The positional arguments of --check are its files.)
    const bool check = ctx.Bool(kCheck);
    const bool text = ctx.Has(kOutputFile) || ctx.Has(kFormat);
    const int asked = int(text) + int(ctx.Has(kGet)) + int(ctx.Bool(kList)) + int(ctx.Bool(kOrigins)) +
                      int(ctx.Bool(kFingerprints)) + int(ctx.Bool(kWhichKey)) + int(ctx.Bool(kWhichFormat)) +
                      int(check) + int(!program.empty() && !check);
    const bool noProgram = ctx.Separated() && program.empty() && !check;
    const bool badFormat = ctx.Has(kFormat) && !envfile::FormatNamed(ctx.Text(kFormat));
    return !noProgram && !badFormat && asked <= 1;
}

// The decryptor's run against the request parsed here: where the parse gives one that
// reaches the action (no help asked), the action ran exactly when the request is kept,
// and a refused one failed with its first rule's message.
void checkDecryptorRequest(const cli::App& app, const std::vector<std::string>& argv, const outcome::Result<int>& r,
                           bool acted) {
    std::vector<cli::Flag> flags(app.flags.begin(), app.flags.end());
    flags.push_back(cli::kHelpFlag);
    flags.push_back(cli::kVersionFlag);
    auto ctx = cli::Parse(flags, std::span<const std::string>(argv).subspan(1));
    if (!ctx || ctx->Bool(cli::kHelpFlag) || ctx->Bool(cli::kVersionFlag)) return;
    if (!ctx->Separated() && !ctx->Positionals().empty() && cli::IsHelpCommandWord(ctx->Positionals()[0])) return;
    if (acted != decryptorRequestKept(*ctx)) std::abort();
    if (acted) return;
    const bool noProgram = ctx->Separated() && ctx->Positionals().empty() && !ctx->Bool(decryption::flag::kCheck);
    const bool badFormat =
        ctx->Has(decryption::flag::kFormat) && !envfile::FormatNamed(ctx->Text(decryption::flag::kFormat));
    const std::string& m = r.error().message;
    const bool known = noProgram   ? m == "no program to run after --"
                       : badFormat ? m.starts_with("unknown format: ")
                                   : m.ends_with(" exclude each other");
    if (r || !known) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("ENV_ENCRYPTOR_KEY_MATERIAL", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 1);
    setenv("ENV_ENCRYPTOR_KEY_MASK", "00", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const bool decryptor = size > 0 && data[0] == 1, editor = size > 0 && data[0] == 2;
    if (decryptor || editor) ++data, --size;
    std::vector<std::string> argv = {decryptor ? "env-decryptor" : editor ? "env-editor" : "env-encryptor"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            argv.push_back(std::move(current)), current.clear();
        else
            current += static_cast<char>(data[i]);
    }
    argv.push_back(current);
    // The programs' own declarations, each with an action that touches no file.
    cli::App encryptor = encryption::App();
    encryptor.action = [](const cli::Context& ctx) { return outcome::Finished(encrypt(ctx)); };
    // The decryptor's request is checked before its action runs; a refused one fails with
    // one of the known messages.
    bool decryptorActed = false;
    cli::App decryptorApp = decryption::App();
    decryptorApp.action = [&](const cli::Context& ctx) -> outcome::Result<int> {
        if (!decryptorRequestKept(ctx)) std::abort();
        decryptorActed = true;
        return 0;
    };
    // The editor's: its ordered values are the arguments as given, in their order.
    cli::App editorApp = editing::App();
    editorApp.action = [&](const cli::Context& ctx) -> outcome::Result<int> {
        for (const auto& item : ctx.OrderedValues())
            if (std::find(argv.begin(), argv.end(), *item.value) == argv.end() &&
                std::none_of(argv.begin(), argv.end(),
                             [&](const std::string& a) { return a.ends_with("=" + *item.value); }))
                std::abort();
        return 0;
    };
    std::string out;
    cli::HelpOutput help;
    help.write = [&](std::string_view s) -> utils::Result<void> {
        out += s;
        return {};
    };
    auto r = cli::Run(decryptor ? decryptorApp : editor ? editorApp : encryptor, argv[0], argv, help);
    // Every end is one of two statuses, the bare one the help command's, and screens end
    // with a line feed.
    if (!r && r.error().status != outcome::Status::Failure &&
        !(r.error().status == outcome::Status::NoHelpTopic && r.error().report == outcome::Report::Bare))
        std::abort();
    if (!out.empty() && out.back() != '\n') std::abort();
    if (decryptor) checkDecryptorRequest(decryptorApp, argv, r, decryptorActed);
    return 0;
}
