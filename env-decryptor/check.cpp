// --check: files checked as a CI job checks them, a line for each and a line of counts;
// no value, comment or line of a text is ever printed.
#include <algorithm>
#include <string>

#include "common/core/utils/keys.hpp"
#include "common/envfile/encrypted_text.hpp"
#include "common/keys/program_keys.hpp"
#include "common/system/system.hpp"
#include "decryption.hpp"
#include "files_read.hpp"

namespace decryption {
namespace {

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

enum class Verdict { Ok, Warned, Failed };

// The line of one file, and what it says.
Verdict checkOne(std::string_view name, std::optional<utils::Keys>& keys, const Required& required, std::string& line,
                 std::optional<std::string>& runFailure) {
    const bool ignoreCase = sys::EnvironmentNamesIgnoreCase();
    auto file = ReadVariablesOf(name, keys, ignoreCase, false);
    if (!file) {
        if (file.error().in == FileFailure::In::Run) {
            runFailure = file.error().message;
            return Verdict::Failed;
        }
        std::string reason = file.error().Reason();
        // A merge's conflict: the names it stands around (the text read as a merge's).
        if (const auto& conflicts = file.error().conflicts; !conflicts.empty())
            reason = "holds merge conflict markers (" + envfile::Listed(conflicts) + ")";
        line = "fail " + file.error().shown + ": " + reason + "\n";
        return Verdict::Failed;
    }
    if (auto r = required.Check(file->vars, ignoreCase); !r) {
        line = "fail " + file->shown + ": " + r.error().message + "\n";
        return Verdict::Failed;
    }
    if (file->format == utils::FileFormat::One && !file->text.empty() && file->text.size() < envfile::kShortestTold) {
        line = "warn " + file->shown + ": a text of " + std::to_string(file->text.size()) +
               " bytes cannot be told from a wrong key's output\n";
        return Verdict::Warned;
    }
    line = "ok " + file->shown + ": " + counted(file->vars.size(), "variable", "variables") +
           (file->key == utils::KeyUsed::Previous ? ", previous key" : ", current key") +
           (file->format == utils::FileFormat::Two ? ", format 2" : "") + "\n";
    return Verdict::Ok;
}

}  // namespace

outcome::Result<int> CheckFiles(const cli::Context& ctx) {
    std::vector<std::string_view> names = ctx.Values(flag::kInputFile);
    for (const std::string& p : ctx.Positionals()) names.emplace_back(p);
    if (names.empty()) return utils::Fail("--check needs a file");
    if (std::count(names.begin(), names.end(), "-") > 1)
        return utils::Fail("-i - given more than once: standard input is read once");
    const keyring::SettingsOfTheRun settings;
    if (auto r = settings.Format(); !r) return std::unexpected(r.error());
    auto required = RequiredOf(ctx);
    if (!required) return std::unexpected(required.error());
    std::optional<utils::Keys> keys;
    std::size_t counts[3] = {};
    for (const std::string_view name : names) {
        std::string line;
        std::optional<std::string> runFailure;
        const Verdict verdict = checkOne(name, keys, *required, line, runFailure);
        if (runFailure) return utils::Fail(*runFailure);
        ++counts[static_cast<int>(verdict)];
        if (auto r = sys::WriteText(line); !r) return std::unexpected(r.error());
    }
    const std::string last = counted(names.size(), "file", "files") + ": " + std::to_string(counts[0]) + " ok, " +
                             std::to_string(counts[1]) + " warned, " + std::to_string(counts[2]) + " failed\n";
    if (auto r = sys::WriteText(last); !r) return std::unexpected(r.error());
    return outcome::Code(counts[2] > 0 ? outcome::Status::Failure : outcome::Status::Success);
}

}  // namespace decryption
