// The edit in an editor: the text on a private copy that is wiped and removed whatever
// happens, checked when the editor ends, and written back only if the file still holds
// what was read (else, at a terminal, merged with what it holds now).
#include <string>
#include <vector>

#include "common/bulk/reading.hpp"
#include "common/envfile/encrypted_text.hpp"
#include "common/system/system.hpp"
#include "editing.hpp"
#include "editor_start.hpp"
#include "merge.hpp"
#include "modes.hpp"
#include "write_back.hpp"

namespace editing {
namespace {

// A yes-or-no question at the terminal; an empty answer is yes where yesFirst.
bool ask(const std::string& question, bool yesFirst) {
    auto answer = sys::ReadLine(true, question + (yesFirst ? " [Y/n] " : " [y/N] "));
    if (!answer) return false;
    const std::string_view a = utils::AsText(*answer);
    return a == "y" || a == "Y" || a == "yes" || (yesFirst && a.empty());
}

// Why a text cannot be written, or nothing.
utils::Result<void> checkText(std::string_view text) {
    if (auto r = envfile::CheckDecryptedText(text); !r) return r;
    if (auto r = bulk::ParseEnvText(text, sys::EnvironmentNamesIgnoreCase()); !r) return std::unexpected(r.error());
    return {};
}

// The edit in the private folder; written says whether the file was replaced.
outcome::Result<int> editInFolder(const std::string& name, Read& read, const EditorChoice& editor,
                                  std::span<const char* const> env, const std::string& folder, bool& written) {
    std::string copy = sys::InFolder(folder, CopyName(name));
    if (auto r = sys::WritePrivateFile(copy, read.text); !r) return std::unexpected(outcome::Failure(r.error()));

    std::vector<std::string> args = EditorArguments(editor, env, copy);
    int merges = 0;
    for (;;) {
        auto end = sys::RunEditor(editor.command, args, env);
        if (!end) return std::unexpected(outcome::Failure(end.error()));
        if (end->bySignal || end->code != 0)
            return std::unexpected(
                outcome::Failure("editor failed: " + std::string(end->bySignal ? "ended by signal " : "exit status ") +
                                 std::to_string(end->code)));
        utils::SecureBytes edited;
        if (auto r = sys::ReadWholeFile(copy, edited); !r) return std::unexpected(outcome::Failure(r.error()));
        if (edited == read.text) {
            // Left as it was, a text that a merge left with its markers is still no
            // text to read.
            if (auto conflicts = envfile::ConflictsIn(utils::AsText(edited)))
                return std::unexpected(outcome::Failure(name + " still holds merge conflict markers" +
                                                        (conflicts->empty() ? "" : " (" + Listed(*conflicts) + ")") +
                                                        ": nothing written"));
            return outcome::Code(outcome::Status::Success);
        }
        const bool atTerminal = sys::IsTerminal(sys::Stream::In) && sys::IsTerminal(sys::Stream::Err);
        auto checked = checkText(utils::AsText(edited));
        if (!checked) {
            if (!atTerminal) return std::unexpected(outcome::Failure(checked.error()));
            if (!ask(checked.error().message + "\nedit again?", true))
                return std::unexpected(outcome::Failure(checked.error()));
            continue;
        }
        // The write. A file that changed meanwhile: at a terminal, the edit merged with
        // its new content over the text first read, which then counts as read.
        for (;;) {
            utils::SecureBytes now;
            auto found = TryWriteBack(name, read, utils::AsText(edited), now);
            if (!found) return std::unexpected(outcome::Failure(found.error()));
            if (*found == Found::Same) {
                written = true;
                return outcome::Code(outcome::Status::Success);
            }
            if (*found == Found::Busy) return std::unexpected(outcome::Failure(BusyMessage(name)));
            if (!atTerminal) return std::unexpected(outcome::Failure(ChangedMessage(name)));
            if (*found == Found::Removed) {
                if (!ask(name + " was removed while you edited it: write your text as a new file?", false))
                    return std::unexpected(
                        outcome::Failure(name + " was removed while it was being edited: nothing written"));
                read.encrypted.reset();
                continue;
            }
            utils::SecureBytes encrypted(now);
            auto theirs =
                envfile::DecryptEncryptedText(name, now, read.keys, envfile::Reading::Text, envfile::TwoOnly::Ignored);
            if (!theirs) return std::unexpected(outcome::Failure(ChangedMessage(name)));
            auto merged = MergeTexts(utils::AsText(read.text), utils::AsText(edited), theirs->text);
            if (!merged) return std::unexpected(outcome::Failure(ChangedMessage(name)));
            read.encrypted = std::move(encrypted);
            read.text.assign(theirs->text.begin(), theirs->text.end());
            // Written in format 2 where either the first read or the new content is.
            read.format = std::max(read.format, theirs->format);
            edited = std::move(merged->text);
            if (!merged->conflicts.empty()) {
                // Resolved in the editor, on the merged text with its markers: a new copy
                // beside the first (the folder's cleanup takes both).
                copy = sys::InFolder(folder, "merge" + std::to_string(++merges) + "-" + CopyName(name));
                args.back() = copy;
                if (auto r = sys::WritePrivateFile(copy, edited); !r)
                    return std::unexpected(outcome::Failure(r.error()));
                break;
            }
            if (edited == read.text) return outcome::Code(outcome::Status::Success);  // already there
            if (!ask(name + " changed while you edited it; your changes merged with the new content: write?", true))
                return std::unexpected(outcome::Failure(ChangedMessage(name)));
        }
    }
}

// The edit, in a private folder that goes whatever happens; what of it could not be
// removed fails the run, saying whether the file was written.
outcome::Result<int> editInEditor(const std::string& name, Read& read, const EditorChoice& editor,
                                  std::span<const char* const> env) {
    auto folder = sys::MakePrivateFolder(kTemporaryPrefix);
    if (!folder) return std::unexpected(outcome::Failure(folder.error()));
    struct Cleanup {
        std::string folder;
        // (for a run that ends by an exception: after the removal below it finds nothing)
        ~Cleanup() { (void)sys::RemovePrivateFolder(folder); }
    } cleanup{*folder};
    bool written = false;
    auto result = editInFolder(name, read, editor, env, *folder, written);
    auto removed = sys::RemovePrivateFolder(*folder);
    if (removed) return result;
    const std::string before = !result ? result.error().message : written ? name + " written" : "nothing written";
    return std::unexpected(outcome::Failure(before + "; " + removed.error().message));
}

}  // namespace

outcome::Result<int> RunEdit(const cli::Context& ctx) {
    const auto input = OneInputFile(ctx);
    if (!input) return std::unexpected(outcome::Failure(input.error()));
    const std::string& name = *input;
    // Whatever would stop the edit from being written or the editor from running is
    // found before the person's work starts.
    const EditorChoice editor = ChooseEditor();
    if (!editor.named && sys::DefaultEditor().needsTerminal &&
        !(sys::IsTerminal(sys::Stream::In) && sys::IsTerminal(sys::Stream::Out)))
        return std::unexpected(
            outcome::Failure("no terminal for the editor: set VISUAL or EDITOR, or change values with -s and -u"));
    utils::SecretStrings storage;
    const std::vector<const char*> env = EditorEnvironment(storage);
    if (auto r = sys::CheckEditorCommand(editor.command, env); !r) return std::unexpected(outcome::Failure(r.error()));
    if (auto r = sys::CheckWritable(name); !r) return std::unexpected(outcome::Failure(r.error()));
    auto read = ReadAndDecrypt(name, false, envfile::Reading::Text);
    if (!read) return std::unexpected(outcome::Failure(read.error()));
    return editInEditor(name, *read, editor, env);
}

}  // namespace editing
