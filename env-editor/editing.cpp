// The edit action. The plaintext lives in wiping buffers and, while an editor runs, in
// one owner-only file of a private folder that is wiped and removed whatever happens.
#include "editing.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/core/utils/base64.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/core/utils/os.hpp"
#include "common/core/utils/settings.hpp"
#include "common/envfile/encrypted_text.hpp"
#include "common/envfile/env_file.hpp"
#include "common/system/system.hpp"
#include "common/text/text.hpp"
#include "merge.hpp"
#include "rewrite.hpp"

namespace editing {
namespace {

// The encrypted file as read: its bytes (none: it did not exist), its text, and the keys
// of the run, made once; every write is under the current one (a file read under the
// previous key is re-keyed by its first change).
struct Read {
    std::optional<std::string> encrypted;
    utils::SecureBytes text;
    std::optional<utils::Keys> keys;
};

utils::Result<Read> readAndDecrypt(const std::string& name, bool mustExist, envfile::Reading reading,
                                   std::optional<utils::Keys> keys = std::nullopt) {
    Read read;
    read.keys = std::move(keys);
    utils::SecureBytes buffer;
    auto r = sys::ReadWholeFile(name, buffer);
    // A file that another run made just after the read failed is read.
    const bool absent = !r && !mustExist && sys::Absent(name);
    if (!r && !mustExist && !absent) {
        buffer.clear();
        r = sys::ReadWholeFile(name, buffer);
    }
    if (!r) {
        // A file that is not there yet is edited from an empty text (and then made); the
        // key that will encrypt it is known to be good before anything else happens.
        if (!absent) return std::unexpected(r.error());
        if (read.keys) return read;
        auto made = envfile::ProgramKeys();
        if (!made) return std::unexpected(made.error());
        read.keys.emplace(std::move(*made));
        return read;
    }
    read.encrypted.emplace(utils::AsText(buffer));
    auto plain = envfile::DecryptEncryptedText(name, buffer, read.keys, reading);
    if (!plain) return std::unexpected(plain.error());
    read.text.assign(plain->begin(), plain->end());
    return read;
}

// Replaces the file whole with text encrypted under cipher and a fresh IV. The file is the
// only copy of its text (after --rekey the old key may go next): the write is durable.
utils::Result<void> writeEncrypted(const std::string& name, const utils::Cipher& cipher, std::string_view text,
                                   const sys::WriteTurn* turn = nullptr) {
    utils::SecureBytes raw(utils::kIvSize);
    raw.insert(raw.end(), text.begin(), text.end());
    if (auto r = cipher.EncryptRawInPlace(raw); !r) return std::unexpected(r.error());
    const std::string encoded = utils::Base64Encode(utils::AsText(raw));
    return sys::WriteWholeFile(name, kTemporaryPrefix, utils::AsBytes(encoded), nullptr, sys::Durability::Durable,
                               turn);
}

// What the file holds just before a write, against what was read: the same, other bytes
// (then in now), nothing any more, or another run's turn for longer than the wait.
enum class Found { Same, Changed, Removed, Busy };

// How long a write waits for another run's write to the same file.
constexpr long long kTurnWaitMs = 10'000;

// Encrypts text under a fresh IV (with cipher, or the key the file was read under) and
// replaces the file whole, only if it still holds what was read; else writes nothing and
// says what it found (with the file's new bytes in now). From the comparison to the
// rename the run holds its turn on the file, so that no other writer comes between; the
// turn goes before anyone is asked anything.
utils::Result<Found> tryWriteBack(const std::string& name, const Read& read, std::string_view text,
                                  utils::SecureBytes& now, const utils::Cipher* cipherToUse = nullptr) {
    auto turn = sys::TakeWriteTurn(name, kTurnWaitMs, [&] {
        if (sys::IsTerminal(sys::Stream::Err))
            (void)sys::WriteStream(sys::Stream::Err, "waiting for another run that is changing " + name + "\n");
    });
    if (!turn) return Found::Busy;
    now.clear();
    auto again = sys::ReadWholeFile(name, now);
    if (!again && read.encrypted && sys::Absent(name)) return Found::Removed;
    const bool same = read.encrypted ? again && utils::AsText(now) == *read.encrypted : !again;
    if (!same) return Found::Changed;
    if (auto r = writeEncrypted(name, cipherToUse ? *cipherToUse : read.keys->Current(), text, &*turn); !r) {
        // A file that another run made meanwhile is a change like any other.
        if (!read.encrypted && !sys::Absent(name)) return Found::Changed;
        return std::unexpected(r.error());
    }
    return Found::Same;
}

std::string changedMessage(const std::string& name) {
    return name + " changed while it was being edited: nothing written";
}
std::string busyMessage(const std::string& name) { return name + " is being changed by another run: nothing written"; }

// A yes-or-no question at the terminal; an empty answer is yes where yesFirst.
bool ask(const std::string& question, bool yesFirst) {
    auto answer = sys::ReadLine(true, question + (yesFirst ? " [Y/n] " : " [y/N] "));
    if (!answer) return false;
    const std::string_view a = utils::AsText(*answer);
    return a == "y" || a == "Y" || a == "yes" || (yesFirst && a.empty());
}

// The environment an editor gets: this process's without the key settings.
std::vector<const char*> editorEnvironment(utils::SecretStrings& storage) {
    std::vector<const char*> list;
    return utils::WithoutKeySettings(sys::Environment(storage, list), sys::EnvironmentNamesIgnoreCase());
}

// Why a text cannot be written, or nothing.
utils::Result<void> checkText(std::string_view text) {
    if (auto r = envfile::CheckDecryptedText(text); !r) return r;
    if (auto r = envfile::ParseEnvText(text, sys::EnvironmentNamesIgnoreCase()); !r) return std::unexpected(r.error());
    return {};
}

// The editor of a run: the user's (VISUAL, then EDITOR; an empty one is not given), or
// the system's default.
struct EditorChoice {
    std::string command;
    bool named;
};

EditorChoice chooseEditor() {
    for (const char* name : {"VISUAL", "EDITOR"})
        if (auto v = utils::ReadSetting(name); v && !v->empty()) return {std::string(utils::AsText(*v)), true};
    return {std::string(sys::DefaultEditor().command), false};
}

// What the editor is given before the copy's name: vim and neovim keep no swap file, no
// viminfo or shada (which would hold deleted and yanked lines), no undo or backup file.
std::vector<std::string> editorArguments(const EditorChoice& editor, std::span<const char* const> env,
                                         const std::string& copy) {
    std::vector<std::string> args;
    if (IsVimLike(sys::EditorProgramName(editor.command, env)))
        args = {"-n", "-i", "NONE", "-c", "set noundofile nobackup nowritebackup"};
    args.push_back(copy);
    return args;
}

// What conflicts, as a message lists it: "DB_HOST, API_TOKEN".
std::string listed(const std::vector<std::string>& conflicts) {
    std::string all;
    for (const std::string& c : conflicts) all += (all.empty() ? "" : ", ") + c;
    return all;
}

// The edit in the private folder; written says whether the file was replaced.
outcome::Result<int> editInFolder(const std::string& name, Read& read, const EditorChoice& editor,
                                  std::span<const char* const> env, const std::string& folder, bool& written) {
    std::string copy = sys::InFolder(folder, CopyName(name));
    if (auto r = sys::WritePrivateFile(copy, read.text); !r) return std::unexpected(outcome::Failure(r.error()));

    std::vector<std::string> args = editorArguments(editor, env, copy);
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
            if (auto conflicts = ConflictsIn(utils::AsText(edited)))
                return std::unexpected(outcome::Failure(name + " still holds merge conflict markers" +
                                                        (conflicts->empty() ? "" : " (" + listed(*conflicts) + ")") +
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
            auto found = tryWriteBack(name, read, utils::AsText(edited), now);
            if (!found) return std::unexpected(outcome::Failure(found.error()));
            if (*found == Found::Same) {
                written = true;
                return outcome::Code(outcome::Status::Success);
            }
            if (*found == Found::Busy) return std::unexpected(outcome::Failure(busyMessage(name)));
            if (!atTerminal) return std::unexpected(outcome::Failure(changedMessage(name)));
            if (*found == Found::Removed) {
                if (!ask(name + " was removed while you edited it: write your text as a new file?", false))
                    return std::unexpected(
                        outcome::Failure(name + " was removed while it was being edited: nothing written"));
                read.encrypted.reset();
                continue;
            }
            std::string encrypted(utils::AsText(now));
            auto theirs = envfile::DecryptEncryptedText(name, now, read.keys, envfile::Reading::Text);
            if (!theirs) return std::unexpected(outcome::Failure(changedMessage(name)));
            auto merged = MergeTexts(utils::AsText(read.text), utils::AsText(edited), *theirs);
            if (!merged) return std::unexpected(outcome::Failure(changedMessage(name)));
            read.encrypted = std::move(encrypted);
            read.text.assign(theirs->begin(), theirs->end());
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
                return std::unexpected(outcome::Failure(changedMessage(name)));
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

// Why a text that no one sees before it is written is refused: a short one may be a wrong
// key's output that passed the text rule by chance.
std::optional<std::string> shortTextRefusal(std::string_view name, std::size_t n, bool force) {
    if (n == 0 || n >= kShortestTold || force) return std::nullopt;
    return std::string(name) + ": a text of " + std::to_string(n) +
           " bytes cannot be told from a wrong key's output: check it with env-decryptor -i " + std::string(name) +
           ", then repeat with --force";
}

// A path as a message shows it: as it is, or, where it holds a control character, in
// double quotes with C escapes as git quotes such paths (no raw escape sequence reaches
// the terminal).
std::string shownPath(std::string_view path) {
    if (std::none_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }))
        return std::string(path);
    std::string shown = "\"";
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        static constexpr std::string_view kNamed = "abtnvfr";
        if (b >= 7 && b <= 13)
            shown += std::string("\\") + kNamed[b - 7];
        else if (c == '"' || c == '\\')
            shown += std::string("\\") + c;
        else if (b < 32 || b == 127)
            shown += "\\" + std::string(1, static_cast<char>('0' + (b >> 6))) +
                     static_cast<char>('0' + ((b >> 3) & 7)) + static_cast<char>('0' + (b & 7));
        else
            shown += c;
    }
    return shown + "\"";
}

// A path as one word of a command a message gives: as it is where nothing in it needs
// quoting, else in single quotes (a control character: as shownPath shows it).
std::string shellWord(std::string_view path) {
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_./:@%+,=-").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(path);
    if (std::string shown = shownPath(path); shown != path) return shown;
    std::string word = "'";
    for (const char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// git's merge driver: BASE OURS THEIRS [MARKER-SIZE [PATH]] merged by variable into OURS.
outcome::Result<int> mergeFiles(const cli::Context& ctx) {
    const auto args = ctx.Positionals();
    if (args.size() < 3 || args.size() > 5)
        return std::unexpected(outcome::Failure("--merge takes BASE OURS THEIRS [MARKER-SIZE [PATH]]"));
    std::size_t markerSize = kDefaultMarkerSize;
    if (args.size() >= 4) {
        const std::string& m = args[3];
        const bool digits = !m.empty() && m.size() <= 4 && m.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoul(m) < kDefaultMarkerSize)
            return std::unexpected(outcome::Failure("marker size must be a number of 7 or more: " + m));
        markerSize = std::stoul(m);
    }
    // git hands the files as temporary names: messages name the file's path in the
    // repository where it is given, and each side by its role.
    const std::string& path = args.size() == 5 ? args[4] : args[1];
    static constexpr std::array<std::string_view, 3> kRoles = {"base", "ours", "theirs"};
    const auto cannotAs = [&](std::size_t side, std::string reason, const std::string& next) {
        // A message that names git's temporary file names the side instead.
        for (std::size_t at = 0; !args[side].empty() && (at = reason.find(args[side], at)) != std::string::npos;
             at += kRoles[side].size())
            reason.replace(at, args[side].size(), kRoles[side]);
        const std::string role(kRoles[side]);
        const bool named = reason.find(role + ":") != std::string::npos;
        return std::unexpected(
            outcome::Failure("cannot merge " + shownPath(path) + ": " + (named ? "" : role + ": ") + reason + next));
    };
    const auto cannot = [&](std::size_t side, const std::string& reason) {
        return cannotAs(side, reason,
                        "; it holds our version only: set the key, then git checkout -m " + shellWord(path));
    };
    std::optional<utils::Keys> keys;
    utils::KeyUsed theirsKey = utils::KeyUsed::Current;
    struct Version {
        std::string encrypted;
        utils::SecureBytes buffer;
        std::string_view text;
    };
    std::array<Version, 3> sides;
    for (std::size_t i = 0; i < 3; ++i) {
        Version& v = sides[i];
        if (auto r = sys::ReadWholeFile(args[i], v.buffer); !r) return cannot(i, r.error().message);
        // Theirs' bytes are what ours becomes where the merge is their text.
        if (i == 2) v.encrypted.assign(utils::AsText(v.buffer));
        // A file added on both sides has an empty base.
        if (i == 0 && utils::AsText(v.buffer).find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
        auto plain = envfile::DecryptEncryptedText(args[i], v.buffer, keys, envfile::Reading::Variables,
                                                   i == 2 ? &theirsKey : nullptr);
        if (!plain) return cannot(i, plain.error().message);
        v.text = *plain;
        // A short text is shown to a person first, from git's stage of that side; the
        // merge is then made again with --force.
        if (shortTextRefusal(args[i], v.text.size(), ctx.Bool(flag::kForce)))
            return cannotAs(i,
                            "a text of " + std::to_string(v.text.size()) +
                                " bytes cannot be told from a wrong key's output: check it with git show " +
                                shellWord(":" + std::to_string(i + 1) + ":" + path) +
                                " | env-decryptor -i -, then git -c merge.cenv.driver='env-editor --merge --force %O "
                                "%A %B %L %P' checkout -m " +
                                shellWord(path),
                            "");
    }
    auto merged = MergeTexts(sides[0].text, sides[1].text, sides[2].text, markerSize);
    if (!merged) {
        // Which side breaks the grammar: ours or theirs (base is read as lines).
        for (std::size_t i = 1; i < 3; ++i)
            if (auto r = envfile::ParseEnvText(sides[i].text); !r) return cannot(i, r.error().message);
        return std::unexpected(outcome::Failure(merged.error()));
    }
    const std::string_view text = utils::AsText(merged->text);
    utils::Result<void> written;
    if (text == sides[1].text) {
        written = {};  // ours as it is: not even a new IV
    } else if (text == sides[2].text && theirsKey == utils::KeyUsed::Current) {
        written = sys::WriteWholeFile(args[1], kTemporaryPrefix, utils::AsBytes(sides[2].encrypted), nullptr,
                                      sys::Durability::Durable);
    } else {
        written = writeEncrypted(args[1], keys->Current(), text);
    }
    if (!written) return std::unexpected(outcome::Failure(written.error()));
    if (merged->conflicts.empty()) return outcome::Code(outcome::Status::Success);
    return std::unexpected(outcome::Failure("merge conflict in " + listed(merged->conflicts) +
                                            ": resolve with env-editor -i " + shellWord(path)));
}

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

std::string CopyName(std::string_view inputName) {
    std::string base = sys::FileBaseName(inputName);
    if (base.ends_with(".cenv")) base.resize(base.size() - 5);
    // Cut to leave room for the names editors make beside it (".NAME.swp", "NAME~").
    if (base.size() > kLongestCopyStem) base.resize(kLongestCopyStem);
    base += ".env";
    for (char& c : base)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_'))
            c = '_';
    return base;
}

outcome::Result<int> EditEnv(const cli::Context& ctx) {
    if (ctx.Bool(flag::kMerge)) {
        // A merge takes its files as arguments and changes nothing else.
        const auto ordered = ctx.OrderedValues();
        const bool unsetFirst = !ordered.empty() && ordered[0].flag == flag::kUnset.name;
        const std::pair<bool, std::string_view> others[] = {{ctx.Has(flag::kInputFile), "-i"},
                                                            {!ordered.empty(), unsetFirst ? "-u" : "-s"},
                                                            {ctx.Bool(flag::kRekey), "--rekey"}};
        for (const auto& [given, shown] : others)
            if (given)
                return std::unexpected(outcome::Failure("--merge and " + std::string(shown) + " exclude each other"));
        return mergeFiles(ctx);
    }
    const std::string& name = ctx.Text(flag::kInputFile);
    if (name.empty()) return std::unexpected(outcome::Failure("input filename not specified"));
    const bool rekey = ctx.Bool(flag::kRekey);
    const bool script = rekey || !ctx.OrderedValues().empty();
    // The new key settings are known to be good before the file is read.
    std::optional<utils::Cipher> newKey;
    if (rekey) {
        auto cipher = envfile::ProgramCipher(utils::kNewKeySettings);
        if (!cipher) return std::unexpected(outcome::Failure(cipher.error()));
        newKey.emplace(std::move(*cipher));
    }
    if (!script) {
        // Whatever would stop the edit from being written or the editor from running is
        // found before the person's work starts.
        const EditorChoice editor = chooseEditor();
        if (!editor.named && sys::DefaultEditor().needsTerminal &&
            !(sys::IsTerminal(sys::Stream::In) && sys::IsTerminal(sys::Stream::Out)))
            return std::unexpected(
                outcome::Failure("no terminal for the editor: set VISUAL or EDITOR, or change values with -s and -u"));
        utils::SecretStrings storage;
        const std::vector<const char*> env = editorEnvironment(storage);
        if (auto r = sys::CheckEditorCommand(editor.command, env); !r)
            return std::unexpected(outcome::Failure(r.error()));
        if (auto r = sys::CheckWritable(name); !r) return std::unexpected(outcome::Failure(r.error()));
        auto read = readAndDecrypt(name, false, envfile::Reading::Text);
        if (!read) return std::unexpected(outcome::Failure(read.error()));
        return editInEditor(name, *read, editor, env);
    }

    auto changes = changesOf(ctx);
    if (!changes) return std::unexpected(outcome::Failure(changes.error()));
    const envfile::Reading reading = rekey && changes->empty() ? envfile::Reading::Text : envfile::Reading::Variables;
    // A file that another run changed between the read and this run's turn is read again
    // and the changes made to what it holds now (the keys are read once).
    std::optional<utils::Keys> keys;
    for (;;) {
        // -s makes a file that is not there yet; a rotation needs one.
        auto read = readAndDecrypt(name, rekey, reading, std::move(keys));
        if (!read) return std::unexpected(outcome::Failure(read.error()));
        // No one sees the text before it is written: a short one that a wrong key may have
        // given by chance is written only when asked for.
        if (auto refusal = shortTextRefusal(name, read->text.size(), ctx.Bool(flag::kForce)))
            return std::unexpected(outcome::Failure(*refusal));
        // A new file starts with a line that keeps its text long enough to be told from a
        // wrong key's output, so that its next change needs no --force.
        if (!read->encrypted) read->text.assign(kNewFileFirstLine.begin(), kNewFileFirstLine.end());
        auto text = Rewrite(utils::AsText(read->text), *changes, sys::EnvironmentNamesIgnoreCase());
        if (!text) return std::unexpected(outcome::Failure(text.error()));
        // A rotation always writes: the same text under the new key and a fresh IV.
        if (!rekey && *text == read->text) return outcome::Code(outcome::Status::Success);
        utils::SecureBytes now;
        auto found = tryWriteBack(name, *read, utils::AsText(*text), now, newKey ? &*newKey : nullptr);
        if (!found) return std::unexpected(outcome::Failure(found.error()));
        if (*found == Found::Same) return outcome::Code(outcome::Status::Success);
        if (*found == Found::Busy) return std::unexpected(outcome::Failure(busyMessage(name)));
        keys = std::move(read->keys);
    }
}

bool IsVimLike(std::string_view program) {
    return program == "vim" || program.starts_with("vim.") || program == "gvim" || program == "view" ||
           program == "nvim";
}

}  // namespace editing
