// -s and -u: the changes asked for made to the lines concerned, every other byte kept,
// with no one to see the text before it is written.
#include <string>
#include <vector>

#include "common/envfile/env_file.hpp"
#include "common/system/system.hpp"
#include "editing.hpp"
#include "modes.hpp"
#include "rewrite.hpp"
#include "write_back.hpp"

namespace editing {
namespace {

// The changes that -s and -u ask for, in command-line order; a value for "-s NAME" comes
// from standard input (one line, without echo, at a terminal).
utils::Result<std::vector<Change>> changesOf(const cli::Context& ctx) {
    std::vector<Change> changes;
    std::size_t fromInputs = 0;
    for (const auto& item : ctx.OrderedValues())
        fromInputs += item.flag != flag::kUnset.name && item.value->find('=') == std::string::npos;
    if (fromInputs > 1) return utils::Fail("only one -s may read its value from standard input");
    for (const auto& item : ctx.OrderedValues()) {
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

}  // namespace

outcome::Result<int> RewriteFile(const cli::Context& ctx, const std::optional<utils::Cipher>& newKey, bool rekey) {
    const std::string& name = ctx.Text(flag::kInputFile);
    if (name.empty()) return std::unexpected(outcome::Failure(std::string(kNoInputFile)));
    auto changes = changesOf(ctx);
    if (!changes) return std::unexpected(outcome::Failure(changes.error()));
    const envfile::Reading reading = rekey && changes->empty() ? envfile::Reading::Text : envfile::Reading::Variables;
    // A file that another run changed between the read and this run's turn is read again
    // and the changes made to what it holds now (the keys are read once).
    std::optional<utils::Keys> keys;
    for (;;) {
        // -s makes a file that is not there yet; a rotation needs one.
        auto read = ReadAndDecrypt(name, rekey, reading, std::move(keys));
        if (!read) return std::unexpected(outcome::Failure(read.error()));
        // No one sees the text before it is written: a short one that a wrong key may have
        // given by chance is written only when asked for.
        if (auto refusal = ShortTextRefusal(name, read->text.size(), ctx.Bool(flag::kForce), read->format))
            return std::unexpected(outcome::Failure(*refusal));
        // A new file starts with a line that keeps its text long enough to be told from a
        // wrong key's output, so that its next change needs no --force.
        if (!read->encrypted) read->text.assign(kNewFileFirstLine.begin(), kNewFileFirstLine.end());
        auto text = Rewrite(utils::AsText(read->text), *changes, sys::EnvironmentNamesIgnoreCase());
        if (!text) return std::unexpected(outcome::Failure(text.error()));
        // A rotation always writes: the same text under the new key and a fresh IV.
        if (!rekey && *text == read->text) return outcome::Code(outcome::Status::Success);
        utils::SecureBytes now;
        auto found = TryWriteBack(name, *read, utils::AsText(*text), now, newKey ? &*newKey : nullptr, rekey);
        if (!found) return std::unexpected(outcome::Failure(found.error()));
        if (*found == Found::Same) return outcome::Code(outcome::Status::Success);
        if (*found == Found::Busy) return std::unexpected(outcome::Failure(BusyMessage(name)));
        keys = std::move(read->keys);
    }
}

outcome::Result<int> RunChanges(const cli::Context& ctx) { return RewriteFile(ctx, std::nullopt, false); }

}  // namespace editing
