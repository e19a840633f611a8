// The decrypt action. The encrypted file is read whole into one buffer, decoded and
// decrypted where it lies; the plaintext goes only where the user sent it, and only once
// it is known to be text.
#include "decryption.hpp"

#include <string>

#include "common/bulk/ahead.hpp"
#include "common/bulk/reading.hpp"
#include "common/core/utils/base64.hpp"
#include "common/core/utils/os.hpp"
#include "common/envfile/encrypted_text.hpp"
#include "common/envfile/env_file.hpp"
#include "common/envfile/formats.hpp"
#include "common/keys/program_keys.hpp"
#include "common/system/system.hpp"
#include "common/text/text.hpp"
#include "program_environment.hpp"

namespace decryption {
namespace {

using envfile::EnvVar;
using envfile::ParseEnvText;
using envfile::SameName;

constexpr std::string_view kStandardInput = "standard input";
// Where a file system has no unnamed files, the new file's temporary name starts so.
constexpr std::string_view kTemporaryPrefix = ".env-decryptor-";

outcome::Result<void> printValue(std::span<const EnvVar> vars, const std::string& name, bool ignoreCase) {
    for (const EnvVar& v : vars) {
        if (!SameName(v.name, name, ignoreCase)) continue;
        utils::SecureBytes line;
        line.reserve(v.value.size() + 1);
        line.assign(v.value.begin(), v.value.end());
        line.push_back('\n');
        return sys::WriteText(utils::AsText(line));
    }
    return std::unexpected(outcome::Failure("variable not set: " + name));
}

outcome::Result<void> printNames(std::span<const EnvVar> vars) {
    std::string names;
    for (const EnvVar& v : vars) {
        names += v.name;
        names += '\n';
    }
    if (names.empty()) return {};
    return sys::WriteText(names);
}

// Each name (with case, in the order of first appearance) and the fingerprint of its
// value; then "# comments FINGERPRINT" of the comment lines, where there are some. A text
// with a merge's conflict markers (git's textconv during a conflict) shows the marker
// lines as they stand, and each part between them read on its own, so that a diff shows
// what conflicts.
outcome::Result<void> printFingerprints(std::string_view plain, const utils::Cipher& key) {
    auto scanned = envfile::ScanEnvText(plain, envfile::Markers::AsLines);
    if (!scanned) return std::unexpected(outcome::Failure(scanned.error()));
    auto fingerprints = key.Fingerprints();
    if (!fingerprints) return std::unexpected(outcome::Failure(fingerprints.error()));
    std::string lines;
    utils::SecureBytes comments;
    std::size_t part = 0;  // where the part since the last marker line starts
    const auto partEndsAt = [&](std::size_t end) -> utils::Result<void> {
        auto vars = ParseEnvText(plain.substr(part, end - part), false, nullptr, envfile::Markers::AsLines);
        if (!vars) return std::unexpected(vars.error());
        for (const EnvVar& v : *vars) {
            auto fingerprint = fingerprints->Of(v.value);
            if (!fingerprint) return std::unexpected(fingerprint.error());
            lines += std::string(v.name) + ' ' + *fingerprint + '\n';
        }
        return {};
    };
    // The lines between the variables' lines: comments, blanks and marker lines.
    utils::Result<void> failed;
    envfile::ForEachLineOf(
        plain, *scanned,
        [&](std::size_t at, std::string_view line, std::size_t next) {
            if (envfile::IsMarkerLine(line)) {
                if (failed) failed = partEndsAt(at);
                lines += std::string(line) + '\n';
                part = next;
            } else if (const auto first = line.find_first_not_of(" \t");
                       first != std::string_view::npos && line[first] == '#') {
                comments.insert(comments.end(), line.begin(), line.end());
                comments.push_back('\n');
            }
        },
        [](const envfile::EnvLine&) {});
    if (!failed) return std::unexpected(outcome::Failure(failed.error()));
    if (auto r = partEndsAt(plain.size()); !r) return std::unexpected(outcome::Failure(r.error()));
    if (!comments.empty()) {
        auto fingerprint = fingerprints->Of(comments);
        if (!fingerprint) return std::unexpected(outcome::Failure(fingerprint.error()));
        lines += "# comments " + *fingerprint + '\n';
    }
    if (lines.empty()) return {};
    return sys::WriteText(lines);
}

// Runs the program with the file's variables. The decrypted text and the parsed values
// are wiped before the program starts; only the environment handed to it holds them.
outcome::Result<int> runWithVariables(utils::SecureBytes& buffer, envfile::EnvVars&& parsed,
                                      std::span<const std::string> args) {
    utils::SecretStrings inheritedStorage;
    utils::SecureBytes storage;
    std::vector<const char*> env;
    {
        const envfile::EnvVars vars = std::move(parsed);
        std::vector<const char*> list;
        const std::span<const char* const> inherited = sys::Environment(inheritedStorage, list);
        env = MergeEnvironment(inherited, vars, sys::EnvironmentNamesIgnoreCase(), storage);
    }
    utils::SecureBytes().swap(buffer);
    // Where the program runs as a child, the values and the inherited entries (the key
    // material among them) are wiped as soon as it has its own copy, not after its run.
    return sys::StartProgram(args[0], args, env, [&] {
        utils::SecureBytes().swap(storage);
        inheritedStorage = utils::SecretStrings();
    });
}

// Reads the encrypted text: a file, or standard input for "-". The name that messages
// give it is set in shown.
Result<void> readEncrypted(const std::string& inputName, utils::SecureBytes& buffer, std::string_view& shown) {
    shown = inputName;
    if (inputName != "-") return sys::ReadWholeFile(inputName, buffer);
    shown = kStandardInput;
    if (sys::IsTerminal(sys::Stream::In)) return utils::Fail("-i -: standard input is a terminal");
    return sys::ReadStandardInput(buffer);
}

}  // namespace

// The variables in the form another tool reads, checked whole, then written a chunk at
// a time, each made on a second thread while the one before is written.
outcome::Result<int> writeFormat(const cli::Context& ctx, const envfile::EnvVars& vars, envfile::Format format,
                                 bool toNamedFile) {
    auto output = envfile::FormatVariables(vars, format, utils::FillRandom);
    if (!output) return std::unexpected(output.error());
    bulk::ChunksAhead chunks([&output](utils::SecureBytes& buffer) { return output->Next(buffer); },
                             !output->OneChunk());
    if (toNamedFile)
        return outcome::Finished(
            sys::WriteNewFile(ctx.Text(flag::kOutputFile), kTemporaryPrefix, [&chunks] { return chunks.Next(); }));
    for (auto chunk = chunks.Next(); !chunk.empty(); chunk = chunks.Next())
        if (auto r = sys::WriteText(utils::AsText(chunk)); !r) return outcome::Finished(r);
    return outcome::Finished(outcome::Result<void>{});
}

namespace {

// The one place that chooses the road: a large text's variables are read as it is
// decrypted, beside its decryption; a small one's once it is (a program run starts sooner).
utils::Result<envfile::EnvVars> readVariables(std::string_view shown, utils::SecureBytes& buffer,
                                              std::optional<utils::Keys>& keys, bool ignoreCase) {
    if (bulk::FollowsDecryption(buffer.size())) return bulk::DecryptEnvVariables(shown, buffer, keys, ignoreCase);
    return envfile::DecryptEnvVariables(shown, buffer, keys, ignoreCase);
}

}  // namespace

outcome::Result<int> DecryptEnv(const cli::Context& ctx) {
    const bool toFile = ctx.Has(flag::kOutputFile), get = ctx.Has(flag::kGet), list = ctx.Bool(flag::kList);
    const auto program = ctx.Positionals();

    const std::string& inputName = ctx.Text(flag::kInputFile);
    if (inputName.empty()) return utils::Fail("input filename not specified");
    // The settings' one pass, before the file is read: the format setting is checked now,
    // the keys made from what it found once the text is known to be encrypted.
    const keyring::SettingsOfTheRun settings;
    if (auto r = settings.Format(); !r) return std::unexpected(r.error());
    if (inputName == "-")
        if (auto r = sys::CheckKeyFilesAreNotStandardInput("-i -"); !r) return std::unexpected(r.error());
    utils::SecureBytes buffer;
    std::string_view shown;
    if (auto r = readEncrypted(inputName, buffer, shown); !r) return std::unexpected(r.error());
    const auto format = envfile::FormatNamed(ctx.Text(flag::kFormat)).value_or(envfile::Format::Env);
    // "-o -" is standard output, as "-i -" is standard input.
    const bool toNamedFile = toFile && ctx.Text(flag::kOutputFile) != "-";
    std::optional<utils::Keys> keys;

    // The outputs of the variables, which are read as the text is decrypted.
    if (format != envfile::Format::Env || get || list || !program.empty()) {
        // Names with their case for a form another tool reads, on every platform too.
        const bool ignoreCase = format == envfile::Format::Env && sys::EnvironmentNamesIgnoreCase();
        auto vars = readVariables(shown, buffer, keys, ignoreCase);
        if (!vars) return std::unexpected(vars.error());
        keys.reset();  // not needed past the decryption
        if (format != envfile::Format::Env) return writeFormat(ctx, *vars, format, toNamedFile);
        if (get) return outcome::Finished(printValue(*vars, ctx.Text(flag::kGet), ignoreCase));
        if (list) return outcome::Finished(printNames(*vars));
        if (program[0].empty()) return outcome::Fail("program not found: ", outcome::Status::NotFound);
        return runWithVariables(buffer, std::move(*vars), program);
    }

    // The text as it is needs only the printable rule; the fingerprints, the key used and
    // the format read the variables.
    const bool whichFormat = ctx.Bool(flag::kWhichFormat);
    const bool asItIs = !ctx.Bool(flag::kFingerprints) && !ctx.Bool(flag::kWhichKey) && !whichFormat;
    auto decrypted = envfile::DecryptEncryptedText(shown, buffer, keys,
                                                   asItIs ? envfile::Reading::Text : envfile::Reading::Variables);
    if (!decrypted) return std::unexpected(decrypted.error());
    const std::string_view plain = decrypted->text;
    const utils::KeyUsed used = decrypted->key;
    // Fingerprints are the current key's whatever key read the file, so that a value keeps
    // its fingerprint through a rotation.
    if (ctx.Bool(flag::kFingerprints)) return outcome::Finished(printFingerprints(plain, keys->Current()));
    if (ctx.Bool(flag::kWhichKey) || whichFormat) {
        if (auto vars = bulk::ParseEnvText(plain, false); !vars) return std::unexpected(vars.error());
        if (whichFormat)
            return outcome::Finished(sys::WriteText(decrypted->format == utils::FileFormat::Two ? "2\n" : "1\n"));
        return outcome::Finished(sys::WriteText(used == utils::KeyUsed::Previous ? "previous\n" : "current\n"));
    }
    keys.reset();  // not needed past the decryption

    // The text as it is.
    if (toNamedFile)
        return outcome::Finished(
            sys::WriteNewFile(ctx.Text(flag::kOutputFile), kTemporaryPrefix, utils::AsBytes(plain)));
    return outcome::Finished(sys::WriteText(plain));
}

}  // namespace decryption
