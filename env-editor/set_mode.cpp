// -s and -u: the changes asked for made to the lines concerned, every other byte kept,
// with no one to see the text before it is written.
#include <string>
#include <vector>

#include "common/envfile/env_file.hpp"
#include "common/system/system.hpp"
#include "editing.hpp"
#include "merge.hpp"
#include "modes.hpp"
#include "rewrite.hpp"
#include "take.hpp"
#include "write_back.hpp"

namespace editing {
namespace {

// The changes that -s and -u ask for, in command-line order; a value for "-s NAME" comes
// from standard input (one line, without echo, at a terminal).
utils::Result<std::vector<Change>> changesOf(const cli::Context& ctx) {
    std::vector<Change> changes;
    std::size_t fromInputs = 0;
    for (const auto& item : ctx.OrderedValues())
        fromInputs += item.flag == flag::kSet.name && item.value->find('=') == std::string::npos;
    if (fromInputs > 1) return utils::Fail("only one -s may read its value from standard input");
    for (const auto& item : ctx.OrderedValues()) {
        if (item.flag != flag::kSet.name && item.flag != flag::kUnset.name) continue;
        const std::string& v = *item.value;
        if (item.flag == flag::kUnset.name) {
            changes.push_back({Change::Kind::Unset, v, {}});
            continue;
        }
        const auto eq = v.find('=');
        if (eq != std::string::npos) {
            changes.push_back({Change::Kind::Set, v.substr(0, eq), utils::SecureBytes(v.begin() + eq + 1, v.end())});
            continue;
        }
        if (auto r = sys::CheckKeyFilesAreNotStandardInput("-s " + v); !r) return std::unexpected(r.error());
        if (!envfile::IsEnvName(v)) return utils::Fail("invalid name: " + v);
        utils::SecureBytes value;
        if (sys::IsTerminal(sys::Stream::In)) {
            // Typed unseen, so typed twice.
            auto line = sys::ReadLine(false, "value of " + v + ": ");
            auto again = sys::ReadLine(false, "value of " + v + " (again): ");
            if (line.value_or(utils::SecureBytes{}) != again.value_or(utils::SecureBytes{}))
                return utils::Fail("the two values of " + v + " differ: nothing written");
            if (line) value = std::move(*line);
        } else {
            if (auto r = sys::ReadStandardInput(value); !r) return std::unexpected(r.error());
            if (!value.empty() && value.back() == '\n') value.pop_back();
            if (!value.empty() && value.back() == '\r') value.pop_back();
            // An empty input is a value that went missing on the way (an unset variable
            // piped in, a closed pipe), not a wish to blank the value.
            if (value.empty())
                return utils::Fail("no value for " + v + " on standard input: nothing written (-s " + v +
                                   "= sets an empty value)");
        }
        changes.push_back({Change::Kind::Set, v, std::move(value)});
    }
    return changes;
}

utils::Result<std::vector<Take>> takesOf(const cli::Context& ctx) {
    std::vector<Take> takes;
    for (const std::string_view value : ctx.Values(flag::kTake)) {
        auto take = TakeOf(value);
        if (!take) return std::unexpected(take.error());
        takes.push_back(std::move(*take));
    }
    return takes;
}

// The text a rewrite writes: the conflicts that the takes and the changes concern
// resolved, then the changes made. Nothing where it has no conflict and takes are asked for.
// With nothing to change (a re-keying) it is the text as read, checked by the grammar as a
// change's result is, and not copied: asRead.
struct Rewritten {
    utils::SecureBytes text;
    bool asRead = false;
};
utils::Result<std::optional<Rewritten>> rewritten(std::string_view text, const RewriteRequest& request) {
    const bool ignoreCase = sys::EnvironmentNamesIgnoreCase();
    std::vector<std::string> changed;
    for (const Change& c : request.changes) changed.push_back(c.name);
    const auto resolved = ResolveConflicts(text, request.takes, changed, ignoreCase);
    if (!resolved && !request.takes.empty()) {
        // A text that does not read as an env text is refused as any change refuses it.
        if (auto lines = envfile::ScanEnvText(text, envfile::Markers::AsLines); !lines)
            return std::unexpected(lines.error());
        return std::nullopt;
    }
    const std::string_view base = resolved ? utils::AsText(*resolved) : text;
    const bool markersLeft = resolved && envfile::ConflictsIn(base);
    if (!resolved && request.changes.empty()) {
        if (auto lines = envfile::ScanEnvText(text, envfile::Markers::Refused); !lines)
            return std::unexpected(lines.error());
        return Rewritten{{}, true};
    }
    auto out =
        Rewrite(base, request.changes, ignoreCase, markersLeft ? envfile::Markers::AsLines : envfile::Markers::Refused);
    if (!out) return std::unexpected(out.error());
    return Rewritten{std::move(*out)};
}

// How a rewrite of a text that held conflicts ends: those left, or none.
outcome::Result<int> conflictsEnd(const std::string& name, std::string_view text, bool written) {
    if (const auto left = envfile::ConflictsIn(text))
        return std::unexpected(outcome::Failure("still in conflict: " + Listed(*left) + " (" +
                                                (written ? name + " written" : "nothing written") + ")"));
    if (auto r = sys::WriteText("no conflict left in " + name + ": git add " + name + "\n"); !r)
        return std::unexpected(outcome::Failure(r.error()));
    return outcome::Code(outcome::Status::Success);
}

}  // namespace

utils::Result<std::string> OneInputFile(const cli::Context& ctx) {
    const auto names = ctx.Values(flag::kInputFile);
    if (names.empty() || names.back().empty()) return utils::Fail(std::string(kNoInputFile));
    if (names.size() > 1) return utils::Fail("several -i files need --rekey");
    return std::string(names[0]);
}

outcome::Result<int> RewriteOne(const std::string& name, const RewriteRequest& request,
                                std::optional<utils::Keys>& keys) {
    const bool rekey = request.rekey;
    const envfile::Reading reading =
        rekey && request.changes.empty() ? envfile::Reading::Text : envfile::Reading::Variables;
    // A file that another run changed between the read and this run's turn is read again
    // and the changes made to what it holds now (the keys are read once).
    for (;;) {
        // -s makes a file that is not there yet; a rotation needs one.
        auto read = ReadAndDecrypt(name, rekey || !request.takes.empty(), reading, &keys);
        if (!read) return std::unexpected(outcome::Failure(read.error()));
        // No one sees the text before it is written: a short one that a wrong key may have
        // given by chance is written only when asked for.
        if (auto refusal = ShortTextRefusal(name, read->text.size(), request.force, read->format)) {
            keys = std::move(read->keys);
            return std::unexpected(outcome::Failure(*refusal));
        }
        // A new file starts with a line that keeps its text long enough to be told from a
        // wrong key's output, so that its next change needs no --force.
        if (!read->encrypted) read->text.assign(kNewFileFirstLine.begin(), kNewFileFirstLine.end());
        const bool conflicted = envfile::ConflictsIn(utils::AsText(read->text)).has_value();
        auto text = rewritten(utils::AsText(read->text), request);
        keys = std::move(read->keys);
        if (!text) return std::unexpected(outcome::Failure(text.error()));
        if (!*text) {
            if (auto r = sys::WriteText("no conflict in " + name + ": nothing written\n"); !r)
                return std::unexpected(outcome::Failure(r.error()));
            return outcome::Code(outcome::Status::Success);
        }
        const bool asRead = (*text)->asRead;
        if (asRead) (*text)->text.swap(read->text);
        const std::string_view newText = utils::AsText((*text)->text);
        // A rotation always writes: the same text under the new key and a fresh IV.
        if (!rekey && (asRead || (*text)->text == read->text))
            return conflicted ? conflictsEnd(name, newText, false) : outcome::Code(outcome::Status::Success);
        // The text as read goes before the write (a turn lost reads the file again): a large
        // one is held once beside its new encryption.
        utils::SecureBytes().swap(read->text);
        read->keys = std::move(keys);
        utils::SecureBytes now;
        auto found = TryWriteBack(name, *read, newText, now, request.newKey, rekey);
        keys = std::move(read->keys);
        if (!found) return std::unexpected(outcome::Failure(found.error()));
        if (*found == Found::Same)
            return conflicted ? conflictsEnd(name, newText, true) : outcome::Code(outcome::Status::Success);
        if (*found == Found::Busy) return std::unexpected(outcome::Failure(BusyMessage(name)));
    }
}

outcome::Result<int> RewriteFile(const cli::Context& ctx, const std::optional<utils::Cipher>& newKey, bool rekey) {
    auto name = OneInputFile(ctx);
    if (!name) return std::unexpected(outcome::Failure(name.error()));
    auto request = RequestOf(ctx, newKey, rekey);
    if (!request) return std::unexpected(outcome::Failure(request.error()));
    std::optional<utils::Keys> keys;
    return RewriteOne(*name, *request, keys);
}

utils::Result<RewriteRequest> RequestOf(const cli::Context& ctx, const std::optional<utils::Cipher>& newKey,
                                        bool rekey) {
    RewriteRequest request;
    auto changes = changesOf(ctx);
    if (!changes) return std::unexpected(changes.error());
    request.changes = std::move(*changes);
    auto takes = takesOf(ctx);
    if (!takes) return std::unexpected(takes.error());
    request.takes = std::move(*takes);
    request.force = ctx.Bool(flag::kForce);
    request.rekey = rekey;
    request.newKey = newKey ? &*newKey : nullptr;
    return request;
}

outcome::Result<int> RunChanges(const cli::Context& ctx) { return RewriteFile(ctx, std::nullopt, false); }

}  // namespace editing
