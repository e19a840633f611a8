// git's merge driver: the three versions decrypted, merged by variable, and ours written
// under a fresh IV (or as theirs, or as it was, where the merge is one of them).
#include <array>
#include <optional>
#include <string>

#include "common/envfile/encrypted_text.hpp"
#include "common/system/system.hpp"
#include "editing.hpp"
#include "merge.hpp"
#include "modes.hpp"
#include "write_back.hpp"

namespace editing {
namespace {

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
        if (b >= 7 && b <= 13) {
            shown.push_back('\\');
            shown.push_back(kNamed[b - 7]);
        } else if (c == '"' || c == '\\') {
            shown.push_back('\\');
            shown.push_back(c);
        } else if (b < 32 || b == 127) {
            const char octal[] = {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + ((b >> 3) & 7)),
                                  static_cast<char>('0' + (b & 7))};
            shown.append(octal, sizeof octal);
        } else {
            shown.push_back(c);
        }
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

// The marker size that git hands the merge driver (%L).
utils::Result<std::size_t> markerSizeOf(const std::string& m) {
    const bool digits = !m.empty() && m.size() <= 4 && m.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(m) < kDefaultMarkerSize)
        return utils::Fail("marker size must be a number of 7 or more: " + m);
    return std::stoul(m);
}

// One side of a merge as read: its bytes (theirs'), its text (a view into buffer) and its
// format.
struct Version {
    std::string encrypted;
    utils::SecureBytes buffer;
    std::string_view text;
    utils::FileFormat format = utils::FileFormat::One;
};

// The merged text written into ours: in format 2 where either side is or the setting asks
// for it; ours left byte for byte where it is the result, theirs' bytes where they are.
utils::Result<void> writeMerged(const std::string& ours, std::string_view text, const std::array<Version, 3>& sides,
                                const utils::Keys& keys, utils::KeyUsed theirsKey) {
    const utils::FileFormat format = FormatToWrite(std::max(sides[1].format, sides[2].format), keys.Format());
    if (text == sides[1].text && sides[1].format == format) return {};  // ours as it is: not even a new IV
    if (text == sides[2].text && theirsKey == utils::KeyUsed::Current && sides[2].format == format)
        return sys::WriteWholeFile(ours, kTemporaryPrefix, utils::AsBytes(sides[2].encrypted), nullptr,
                                   sys::Durability::Durable);
    return WriteEncrypted(ours, keys.Current(), text, format);
}

}  // namespace

// git's merge driver: BASE OURS THEIRS [MARKER-SIZE [PATH]] merged by variable into OURS.

outcome::Result<int> RunMerge(const cli::Context& ctx) {
    const auto args = ctx.Positionals();
    if (args.size() < 3 || args.size() > 5)
        return std::unexpected(outcome::Failure("--merge takes BASE OURS THEIRS [MARKER-SIZE [PATH]]"));
    const auto markerSize = args.size() >= 4 ? markerSizeOf(args[3]) : kDefaultMarkerSize;
    if (!markerSize) return std::unexpected(outcome::Failure(markerSize.error()));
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
    std::array<Version, 3> sides;
    for (std::size_t i = 0; i < 3; ++i) {
        Version& v = sides[i];
        if (auto r = sys::ReadWholeFile(args[i], v.buffer); !r) return cannot(i, r.error().message);
        // Theirs' bytes are what ours becomes where the merge is their text.
        if (i == 2) v.encrypted.assign(utils::AsText(v.buffer));
        // A file added on both sides has an empty base.
        if (i == 0 && utils::AsText(v.buffer).find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
        // Format 1 is read whatever the setting: old branches still merge.
        auto plain = envfile::DecryptEncryptedText(args[i], v.buffer, keys, envfile::Reading::Variables,
                                                   envfile::TwoOnly::Ignored);
        if (!plain) return cannot(i, plain.error().message);
        v.text = plain->text;
        v.format = plain->format;
        if (i == 2) theirsKey = plain->key;
        // A short text is shown to a person first, from git's stage of that side; the
        // merge is then made again with --force.
        if (ShortTextRefusal(args[i], v.text.size(), ctx.Bool(flag::kForce), v.format))
            return cannotAs(i,
                            "a text of " + std::to_string(v.text.size()) +
                                " bytes cannot be told from a wrong key's output: check it with git show " +
                                shellWord(std::string(":").append(std::to_string(i + 1)).append(":").append(path)) +
                                " | env-decryptor -i -, then git -c merge.cenv.driver='env-editor --merge --force %O "
                                "%A %B %L %P' checkout -m " +
                                shellWord(path),
                            "");
    }
    auto merged = MergeTexts(sides[0].text, sides[1].text, sides[2].text, *markerSize);
    if (!merged) {
        // Which side breaks the grammar: ours or theirs (base is read as lines).
        for (std::size_t i = 1; i < 3; ++i)
            if (auto r = envfile::ParseEnvText(sides[i].text); !r) return cannot(i, r.error().message);
        return std::unexpected(outcome::Failure(merged.error()));
    }
    // (ours and theirs are always read: the keys are made.)
    if (auto r = writeMerged(args[1], utils::AsText(merged->text), sides, *keys, theirsKey); !r)
        return std::unexpected(outcome::Failure(r.error()));
    if (merged->conflicts.empty()) return outcome::Code(outcome::Status::Success);
    return std::unexpected(outcome::Failure("merge conflict in " + Listed(merged->conflicts) +
                                            ": resolve with env-editor -i " + shellWord(path)));
}

}  // namespace editing
