// The decryptor's files read: each alone, several as layers, and the names they must set.
#include "files_read.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/bulk/reading.hpp"
#include "common/envfile/encrypted_text.hpp"
#include "common/keys/program_keys.hpp"
#include "common/system/system.hpp"
#include "common/text/text.hpp"
#include "decryption.hpp"

namespace decryption {

Result<void> ReadEncrypted(std::string_view inputName, utils::SecureBytes& buffer, std::string_view& shown) {
    shown = inputName;
    if (inputName != "-") return sys::ReadWholeFile(std::string(inputName), buffer);
    shown = kStandardInput;
    if (sys::IsTerminal(sys::Stream::In)) return utils::Fail("-i -: standard input is a terminal");
    return sys::ReadStandardInput(buffer);
}

std::expected<FileRead, FileFailure> ReadVariablesOf(std::string_view name, std::optional<utils::Keys>& keys,
                                                     bool ignoreCase, bool lines) {
    FileRead file;
    std::string_view shown = name;
    const auto failed = [&](FileFailure::In in, const utils::Error& e) {
        return std::unexpected(FileFailure{in, std::string(shown), e.message, {}});
    };
    if (name == "-")
        if (auto r = sys::CheckKeyFilesAreNotStandardInput("-i -"); !r) return failed(FileFailure::In::Run, r.error());
    if (auto r = ReadEncrypted(name, file.buffer, shown); !r) return failed(FileFailure::In::File, r.error());
    file.shown = shown;
    auto format = envfile::DecodeEncryptedText(shown, file.buffer);
    if (!format) return failed(FileFailure::In::File, format.error());
    if (auto r = envfile::MakeKeys(keys); !r) return failed(FileFailure::In::Run, r.error());
    auto decrypted = envfile::DecryptDecoded(shown, file.buffer, *format, *keys);
    if (!decrypted) return failed(FileFailure::In::Decryption, decrypted.error());
    file.text = decrypted->text;
    file.key = decrypted->key;
    file.format = decrypted->format;
    auto vars =
        lines ? envfile::ParseEnvText(file.text, ignoreCase, &file.lines) : bulk::ParseEnvText(file.text, ignoreCase);
    if (!vars) {
        auto failure = failed(FileFailure::In::File, vars.error());
        if (vars.error().message.ends_with(": merge conflict marker"))
            failure.error().conflicts = envfile::ConflictsIn(file.text).value_or(std::vector<std::string>());
        return failure;
    }
    file.vars = std::move(*vars);
    return file;
}

std::string FileFailure::Reason() const { return in == In::Run ? message : envfile::WithoutName(message, shown); }

std::string FileFailure::Prefixed() const { return in == In::Run ? message : shown + ": " + Reason(); }

std::vector<envfile::EnvVar> Layered(std::span<const FileRead> files, bool ignoreCase, std::vector<std::size_t>* from) {
    std::vector<envfile::EnvVar> vars;
    std::unordered_map<std::string, std::size_t> at;  // a name (in ASCII upper case where ignoreCase): its place
    for (std::size_t f = 0; f < files.size(); ++f)
        for (const envfile::EnvVar& v : files[f].vars) {
            std::string key(v.name);
            if (ignoreCase) std::transform(key.begin(), key.end(), key.begin(), text::AsciiUpper);
            auto [it, added] = at.try_emplace(std::move(key), vars.size());
            if (added) {
                vars.push_back(v);
                if (from) from->push_back(f);
            } else {
                vars[it->second] = v;
                if (from) (*from)[it->second] = f;
            }
        }
    return vars;
}

std::size_t LineOf(const FileRead& file, std::string_view name, bool ignoreCase) {
    const auto last = std::find_if(file.lines.rbegin(), file.lines.rend(), [&](const envfile::EnvLine& l) {
        return envfile::SameName(l.name, name, ignoreCase);
    });
    if (last == file.lines.rend()) return 0;
    const std::string_view before = file.text.substr(0, last->begin);
    return 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
}

Result<Required> Required::Of(std::span<const std::string> listed, const std::string* fromFile) {
    Required required;
    for (const std::string& name : listed)
        if (!name.empty()) required.names_.push_back({name, "--require"});
    if (!fromFile) return required;
    utils::SecureBytes buffer;
    if (auto r = sys::ReadWholeFile(*fromFile, buffer); !r) return std::unexpected(r.error());
    auto vars = envfile::ParseEnvText(utils::AsText(buffer));
    if (!vars) {
        // "env text line N: REASON" of the file's own name.
        constexpr std::string_view kGrammar = "env text ";
        const std::string& m = vars.error().message;
        return utils::Fail(*fromFile + " " + (m.starts_with(kGrammar) ? m.substr(kGrammar.size()) : m));
    }
    for (const envfile::EnvVar& v : *vars) required.names_.push_back({std::string(v.name), *fromFile});
    return required;
}

Result<Required> RequiredOf(const cli::Context& ctx) {
    return Required::Of(ctx.List(flag::kRequire),
                        ctx.Has(flag::kRequireFrom) ? &ctx.Text(flag::kRequireFrom) : nullptr);
}

Result<void> Required::Check(std::span<const envfile::EnvVar> vars, bool ignoreCase) const {
    std::string missing;
    std::vector<std::string_view> by;     // what required them, each once
    std::vector<std::string_view> named;  // the missing names so far, each once
    for (const Name& n : names_) {
        const auto sets = [&](const envfile::EnvVar& v) { return envfile::SameName(v.name, n.name, ignoreCase); };
        if (std::any_of(vars.begin(), vars.end(), sets)) continue;
        if (std::any_of(named.begin(), named.end(),
                        [&](std::string_view m) { return envfile::SameName(m, n.name, ignoreCase); }))
            continue;
        named.push_back(n.name);
        missing.append(missing.empty() ? "" : ", ").append(n.name);
        if (std::find(by.begin(), by.end(), n.by) == by.end()) by.push_back(n.by);
    }
    if (missing.empty()) return {};
    std::string message = "missing variables: " + missing + " (required by ";
    for (std::size_t i = 0; i < by.size(); ++i) message.append(i == 0 ? "" : " and ").append(by[i]);
    return utils::Fail(message + ")");
}

}  // namespace decryption
