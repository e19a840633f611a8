// The decrypt action. The encrypted file is read whole into one buffer, decoded and
// decrypted where it lies; the plaintext goes only where the user sent it, and only once
// it is known to be text.
#include "decryption.hpp"

#include <algorithm>
#include <functional>
#include <string>

#include "common/bulk/ahead.hpp"
#include "common/bulk/decoding.hpp"
#include "common/bulk/reading.hpp"
#include "common/bulk/workers.hpp"
#include "common/core/utils/base64.hpp"
#include "common/core/utils/os.hpp"
#include "common/envfile/encrypted_text.hpp"
#include "common/envfile/env_file.hpp"
#include "common/envfile/formats.hpp"
#include "common/envfile/write_value.hpp"
#include "common/keys/program_keys.hpp"
#include "common/system/system.hpp"
#include "common/text/text.hpp"
#include "files_read.hpp"
#include "program_environment.hpp"

namespace decryption {
namespace {

using envfile::EnvVar;
using envfile::ParseEnvText;
using envfile::SameName;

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

// Runs the program with the files' variables. What holds the decrypted texts and the
// parsed values is let go (release, which wipes them) before the program starts; only the
// environment handed to it holds them.
outcome::Result<int> runWithVariables(std::span<const EnvVar> vars, const std::function<void()>& release,
                                      std::span<const std::string> args) {
    utils::SecretStrings inheritedStorage;
    utils::SecureBytes storage;
    std::vector<const char*> env;
    {
        std::vector<const char*> list;
        const std::span<const char* const> inherited = sys::Environment(inheritedStorage, list);
        env = MergeEnvironment(inherited, vars, sys::EnvironmentNamesIgnoreCase(), storage);
    }
    release();
    // Where the program runs as a child, the values and the inherited entries (the key
    // material among them) are wiped as soon as it has its own copy, not after its run.
    return sys::StartProgram(args[0], args, env, [&] {
        utils::SecureBytes().swap(storage);
        inheritedStorage = utils::SecretStrings();
    });
}

// The variables one a line, as the editor writes a new one ("NAME=value" in a form every
// reader reads back alike), to standard output or a new file.
outcome::Result<void> writeEnvLines(std::span<const EnvVar> vars, const std::string* newFile) {
    utils::SecureBytes lines;
    for (const EnvVar& v : vars) {
        const auto value = envfile::WriteValue(utils::AsText(v.value), false);
        lines.insert(lines.end(), v.name.begin(), v.name.end());
        lines.push_back('=');
        lines.insert(lines.end(), value.begin(), value.end());
        lines.push_back('\n');
    }
    if (newFile) return sys::WriteNewFile(*newFile, kTemporaryPrefix, lines);
    return sys::WriteText(utils::AsText(lines));
}

}  // namespace

// The variables in the form another tool reads, checked whole, then written a chunk at
// a time, each made on a second thread while the one before is written.
template <class Vars>
outcome::Result<int> writeFormat(const cli::Context& ctx, const Vars& vars, envfile::Format format, bool toNamedFile) {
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

// The one place that chooses the road. A large file is read, decoded and decrypted in
// parts at once on the machine's cores (then its variables read with the large text's
// helpers); a large text from standard input has its variables read as it is decrypted,
// beside its decryption; a small one is read whole and decrypted on one thread (a
// program run starts sooner).
class Road {
public:
    explicit Road(utils::SecureBytes& buffer) : buffer_(buffer) {}
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;
    // A large text's buffer is wiped on the cores that filled it.
    ~Road() {
        if (jobs_) bulk::WipeAndRelease(buffer_, *jobs_);
    }
    // Reads the encrypted text (ReadEncrypted's).
    Result<void> Read(std::string_view inputName, std::string_view& shown) {
        if (inputName == "-") return ReadEncrypted(inputName, buffer_, shown);
        shown = inputName;
        const std::string name(inputName);
        std::optional<sys::FileAtOffsets> large;
        if (auto r = sys::ReadWholeFile(name, buffer_, bulk::kPartsFrom, large); !r || !large) return r;
        decoded_ = bulk::ReadDecoded(*large, buffer_, jobs_);
        if (decoded_) return {};
        // Read whole after all: the whole decoding gives the message.
        jobs_.reset();
        return sys::ReadWholeFile(name, buffer_);
    }
    // envfile::DecryptEncryptedText's.
    Result<envfile::Decrypted> Decrypt(std::string_view shown, std::optional<utils::Keys>& keys,
                                       envfile::Reading reading) const {
        if (!decoded_) return envfile::DecryptEncryptedText(shown, buffer_, keys, reading);
        if (auto r = envfile::MakeKeys(keys); !r) return std::unexpected(r.error());
        return envfile::DecryptDecoded(shown, buffer_, *decoded_, *keys, reading, envfile::TwoOnly::Obeyed, &*jobs_);
    }
    // envfile::DecryptEnvVariables's.
    Result<envfile::EnvVars> Variables(std::string_view shown, std::optional<utils::Keys>& keys,
                                       bool ignoreCase) const {
        if (decoded_) {
            auto text = Decrypt(shown, keys, envfile::Reading::Variables);
            if (!text) return std::unexpected(text.error());
            return bulk::ParseEnvText(text->text, ignoreCase);
        }
        if (bulk::FollowsDecryption(buffer_.size())) return bulk::DecryptEnvVariables(shown, buffer_, keys, ignoreCase);
        return envfile::DecryptEnvVariables(shown, buffer_, keys, ignoreCase);
    }

private:
    utils::SecureBytes& buffer_;
    std::optional<utils::Jobs> jobs_;
    std::optional<utils::FileFormat> decoded_;
};

}  // namespace

namespace {

// Whether the run reads the variables (any mode but the text as it is).
bool readsVariables(const cli::Context& ctx) {
    return ctx.Has(flag::kFormat) || ctx.Has(flag::kGet) || ctx.Bool(flag::kList) || ctx.Bool(flag::kOrigins) ||
           ctx.Bool(flag::kFingerprints) || ctx.Bool(flag::kWhichKey) || ctx.Bool(flag::kWhichFormat) ||
           !ctx.Positionals().empty();
}

// The one file of -i, to any output.
outcome::Result<int> decryptOne(const cli::Context& ctx, std::string_view inputName, const Required& required) {
    const bool toFile = ctx.Has(flag::kOutputFile), get = ctx.Has(flag::kGet), list = ctx.Bool(flag::kList);
    const auto program = ctx.Positionals();
    if (inputName == "-")
        if (auto r = sys::CheckKeyFilesAreNotStandardInput("-i -"); !r) return std::unexpected(r.error());
    utils::SecureBytes buffer;
    std::string_view shown;
    Road road(buffer);
    if (auto r = road.Read(inputName, shown); !r) return std::unexpected(r.error());
    const auto format = envfile::FormatNamed(ctx.Text(flag::kFormat)).value_or(envfile::Format::Env);
    // "-o -" is standard output, as "-i -" is standard input.
    const bool toNamedFile = toFile && ctx.Text(flag::kOutputFile) != "-";
    const bool namesIgnoreCase = sys::EnvironmentNamesIgnoreCase();
    std::optional<utils::Keys> keys;

    // The outputs of the variables, which are read as the text is decrypted.
    if (format != envfile::Format::Env || get || list || !program.empty()) {
        // Names with their case for a form another tool reads, on every platform too.
        const bool ignoreCase = format == envfile::Format::Env && namesIgnoreCase;
        auto vars = road.Variables(shown, keys, ignoreCase);
        if (!vars) return std::unexpected(vars.error());
        keys.reset();  // not needed past the decryption
        if (auto r = required.Check(*vars, namesIgnoreCase); !r) return std::unexpected(r.error());
        if (format != envfile::Format::Env) return writeFormat(ctx, *vars, format, toNamedFile);
        if (get) return outcome::Finished(printValue(*vars, ctx.Text(flag::kGet), ignoreCase));
        if (list) return outcome::Finished(printNames(*vars));
        if (program[0].empty()) return outcome::Fail("program not found: ", outcome::Status::NotFound);
        return runWithVariables(
            *vars, [&] { *vars = envfile::EnvVars(), utils::SecureBytes().swap(buffer); }, program);
    }

    // The text as it is needs only the printable rule (and the grammar where names are
    // required); the fingerprints, the key used and the format read the variables.
    const bool fingerprints = ctx.Bool(flag::kFingerprints), whichFormat = ctx.Bool(flag::kWhichFormat);
    const bool asItIs = !fingerprints && !ctx.Bool(flag::kWhichKey) && !whichFormat;
    auto decrypted =
        road.Decrypt(shown, keys, asItIs && required.empty() ? envfile::Reading::Text : envfile::Reading::Variables);
    if (!decrypted) return std::unexpected(decrypted.error());
    const std::string_view plain = decrypted->text;
    if (!required.empty()) {
        // (A merge's fingerprints read the text of a conflict.)
        auto vars = fingerprints ? envfile::ParseEnvText(plain, namesIgnoreCase, nullptr, envfile::Markers::AsLines)
                                 : bulk::ParseEnvText(plain, namesIgnoreCase);
        if (!vars) return std::unexpected(vars.error());
        if (auto r = required.Check(*vars, namesIgnoreCase); !r) return std::unexpected(r.error());
    }
    // Fingerprints are the current key's whatever key read the file, so that a value keeps
    // its fingerprint through a rotation.
    if (fingerprints) return outcome::Finished(printFingerprints(plain, keys->Current()));
    if (!asItIs) {
        if (auto vars = bulk::ParseEnvText(plain, false); !vars) return std::unexpected(vars.error());
        if (whichFormat)
            return outcome::Finished(sys::WriteText(decrypted->format == utils::FileFormat::Two ? "2\n" : "1\n"));
        return outcome::Finished(
            sys::WriteText(decrypted->key == utils::KeyUsed::Previous ? "previous\n" : "current\n"));
    }
    keys.reset();  // not needed past the decryption

    // The text as it is.
    if (toNamedFile)
        return outcome::Finished(
            sys::WriteNewFile(ctx.Text(flag::kOutputFile), kTemporaryPrefix, utils::AsBytes(plain)));
    return outcome::Finished(sys::WriteText(plain));
}

// Each name, with the file and line that set its value.
outcome::Result<void> printOrigins(std::span<const FileRead> files, std::span<const EnvVar> vars,
                                   std::span<const std::size_t> from, bool ignoreCase) {
    std::string lines;
    for (std::size_t i = 0; i < vars.size(); ++i) {
        const FileRead& file = files[from[i]];
        lines.append(vars[i].name).append(" ").append(file.shown).append(":");
        lines.append(std::to_string(LineOf(file, vars[i].name, ignoreCase))).append("\n");
    }
    if (lines.empty()) return {};
    return sys::WriteText(lines);
}

// The names, each with the current key's fingerprint of its value.
outcome::Result<void> printLayeredFingerprints(std::span<const EnvVar> vars, const utils::Cipher& key) {
    auto fingerprints = key.Fingerprints();
    if (!fingerprints) return std::unexpected(outcome::Failure(fingerprints.error()));
    std::string lines;
    for (const EnvVar& v : vars) {
        auto fingerprint = fingerprints->Of(v.value);
        if (!fingerprint) return std::unexpected(outcome::Failure(fingerprint.error()));
        lines.append(v.name).append(" ").append(*fingerprint).append("\n");
    }
    if (lines.empty()) return {};
    return sys::WriteText(lines);
}

// Several files (or one, for --origins) read in order, a later file's value winning: the
// variables' outputs and a program run, or a line a file for the key or the format.
outcome::Result<int> decryptLayers(const cli::Context& ctx, std::span<const std::string_view> inputs,
                                   const Required& required) {
    const bool several = inputs.size() > 1, origins = ctx.Bool(flag::kOrigins);
    const bool whichKey = ctx.Bool(flag::kWhichKey), whichFormat = ctx.Bool(flag::kWhichFormat);
    const auto format = envfile::FormatNamed(ctx.Text(flag::kFormat));
    const bool namesIgnoreCase = sys::EnvironmentNamesIgnoreCase();
    // Names with their case for a form another tool reads, on every platform too.
    const bool ignoreCase = (!format || *format == envfile::Format::Env) && namesIgnoreCase;
    std::optional<utils::Keys> keys;
    std::vector<FileRead> files;
    files.reserve(inputs.size());
    std::string perFile;  // the lines of --which-key and --which-format
    bool neither = false;
    for (const std::string_view name : inputs) {
        auto file = ReadVariablesOf(name, keys, ignoreCase, origins);
        if (!file && whichKey && file.error().in == FileFailure::In::Decryption) {
            perFile.append(file.error().shown).append(" neither\n");
            neither = true;
            continue;
        }
        if (!file) return std::unexpected(outcome::Failure(several ? file.error().Prefixed() : file.error().message));
        if (whichKey)
            perFile.append(file->shown).append(file->key == utils::KeyUsed::Previous ? " previous\n" : " current\n");
        if (whichFormat) perFile.append(file->shown).append(file->format == utils::FileFormat::Two ? " 2\n" : " 1\n");
        files.push_back(std::move(*file));
    }
    std::vector<std::size_t> from;
    const std::vector<EnvVar> vars = Layered(files, ignoreCase, &from);
    if (auto r = required.Check(vars, namesIgnoreCase); !r) return std::unexpected(r.error());
    if (whichKey || whichFormat) {
        if (auto r = sys::WriteText(perFile); !r) return std::unexpected(outcome::Failure(r.error()));
        return outcome::Code(neither ? outcome::Status::Failure : outcome::Status::Success);
    }
    if (ctx.Bool(flag::kFingerprints)) return outcome::Finished(printLayeredFingerprints(vars, keys->Current()));
    keys.reset();  // not needed past the decryption
    if (origins) return outcome::Finished(printOrigins(files, vars, from, ignoreCase));
    // "-o -" is standard output, as "-i -" is standard input.
    const bool toNamedFile = ctx.Has(flag::kOutputFile) && ctx.Text(flag::kOutputFile) != "-";
    if (format == envfile::Format::Env)
        return outcome::Finished(writeEnvLines(vars, toNamedFile ? &ctx.Text(flag::kOutputFile) : nullptr));
    if (format) return writeFormat(ctx, std::span<const EnvVar>(vars), *format, toNamedFile);
    if (ctx.Has(flag::kGet)) return outcome::Finished(printValue(vars, ctx.Text(flag::kGet), ignoreCase));
    if (ctx.Bool(flag::kList)) return outcome::Finished(printNames(vars));
    const auto program = ctx.Positionals();
    if (program[0].empty()) return outcome::Fail("program not found: ", outcome::Status::NotFound);
    return runWithVariables(
        vars, [&] { files.clear(); }, program);
}

}  // namespace

outcome::Result<int> DecryptEnv(const cli::Context& ctx) {
    if (ctx.Bool(flag::kCheck)) return CheckFiles(ctx);
    const std::vector<std::string_view> inputs = ctx.Values(flag::kInputFile);
    if (inputs.empty() || std::find(inputs.begin(), inputs.end(), "") != inputs.end())
        return utils::Fail("input filename not specified");
    if (inputs.size() > 1) {
        if (std::count(inputs.begin(), inputs.end(), "-") > 1)
            return utils::Fail("-i - given more than once: standard input is read once");
        if (!readsVariables(ctx))
            return utils::Fail(
                "several -i files need -g, -l, --format, --origins, --fingerprints, --which-key or a program to run");
    }
    // The settings' one pass, before a file is read: the format setting is checked now,
    // the keys made from what it found once a text is known to be encrypted.
    const keyring::SettingsOfTheRun settings;
    if (auto r = settings.Format(); !r) return std::unexpected(r.error());
    auto required = RequiredOf(ctx);
    if (!required) return std::unexpected(required.error());
    if (inputs.size() > 1 || ctx.Bool(flag::kOrigins)) return decryptLayers(ctx, inputs, *required);
    return decryptOne(ctx, inputs[0], *required);
}

}  // namespace decryption
