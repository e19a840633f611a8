// The key settings: the one predicate over their list, and reading a setting in either of
// its forms.
#include "common/core/utils/settings.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/core/utils/key_files.hpp"
#include "common/core/utils/os.hpp"

namespace utils {
namespace {

// An unset setting and one that holds nothing but blanks count alike as not given; an empty value
// is blank too, since all_of holds over no bytes.
bool blank(const std::optional<SecureBytes>& v) {
    return !v || std::all_of(v->begin(), v->end(),
                             [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

// Blanks go first and quotes second, so blanks inside the quotes survive: a value of two spaces,
// "a b" in quotes and a line end gives a b. The result is a view into v and lives no longer than
// its text.
std::string_view SettingValue(std::string_view v) {
    constexpr std::string_view blanks = " \t\r\n";
    auto first = v.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    v = v.substr(first, v.find_last_not_of(blanks) - first + 1);
    // The size test keeps a lone quote from being taken as both ends of a pair. One pair goes, so
    // doubled quotes keep their inner ones.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// Read fills at most one of command and path, and neither for a value taken directly from the
// environment, which gives the empty text.
std::string KeySettingValue::From() const {
    if (!command.empty()) return " (printed by " + command + ")";
    if (!path.empty()) return " (read from " + path + ")";
    return {};
}

namespace {

// Where the three forms of a setting stand in the list, worked out when the program is
// built: reading the settings at every start costs no name comparisons but one.
struct FormIndices {
    std::size_t value, file, command;
};
// One past the last index, so it can never be mistaken for a place in the list.
constexpr std::size_t kNone = kKeySettingCount;
// Equal total length together with the matching start and end means the name is exactly base
// followed by suffix, found without building a string, so it can run at compile time.
constexpr std::size_t indexOf(std::string_view base, std::string_view suffix) {
    for (std::size_t i = 0; i < kKeySettingCount; ++i) {
        const std::string_view n = kKeySettingNames[i].name;
        if (n.size() == base.size() + suffix.size() && n.starts_with(base) && n.ends_with(suffix)) return i;
    }
    return kNone;
}
// Indexed like the list itself: entry 0 gets {0, 2, 4}, its file form standing at 2 and its
// command form at 4. Rows that are themselves a file or command form get kNone for both, and
// formsOf never hands those out.
constexpr auto kForms = [] {
    std::array<FormIndices, kKeySettingCount> forms{};
    for (std::size_t i = 0; i < kKeySettingCount; ++i) {
        const std::string_view n = kKeySettingNames[i].name;
        forms[i] = {i, indexOf(n, "_FILE"), indexOf(n, "_COMMAND")};
    }
    return forms;
}();
constexpr auto kLengths = [] {
    std::array<std::size_t, kKeySettingCount> lengths{};
    for (std::size_t i = 0; i < kKeySettingCount; ++i) lengths[i] = std::string_view(kKeySettingNames[i].name).size();
    return lengths;
}();
// IsKeySetting and WithoutKeySettings reject a name on its prefix or first byte alone; a listed
// name without the prefix would slip past both.
static_assert(
    [] {
        for (const KeySettingName& k : kKeySettingNames)
            if (!std::string_view(k.name).starts_with(kKeySettingPrefix)) return false;
        return true;
    }(),
    "every key setting's name starts with the prefix");
// Find and Read index values_ with these places unchecked, and kNone would be one past its end.
static_assert(
    [] {
        for (std::size_t i = 0; i < kKeySettingCount; ++i)
            if (kKeySettingNames[i].form == SettingForm::Value &&
                (kForms[i].file == kNone || kForms[i].command == kNone))
                return false;
        return true;
    }(),
    "every key setting is listed in its three forms");

// The forms of the setting called name (its value form's name), or none where it is not listed.
std::optional<FormIndices> formsOf(std::string_view name) {
    // The lengths are compared first, so memcmp reads no further than either name goes.
    for (std::size_t i = 0; i < kKeySettingCount; ++i)
        if (kKeySettingNames[i].form == SettingForm::Value && kLengths[i] == name.size() &&
            std::memcmp(kKeySettingNames[i].name, name.data(), name.size()) == 0)
            return kForms[i];
    return std::nullopt;
}

}  // namespace

KeySettingsFound KeySettingsFound::InEnvironment() {
    std::string_view names[kKeySettingCount + 1];
    for (std::size_t i = 0; i < kKeySettingCount; ++i) names[i] = {kKeySettingNames[i].name, kLengths[i]};
    names[kKeySettingCount] = kFormatSetting;
    KeySettingsFound found;
    ReadSettings(names, found.values_);
    return found;
}

Result<FormatSetting> KeySettingsFound::Format() const {
    const auto& format = values_[kKeySettingCount];
    if (!format) return FormatSettingOf(std::nullopt);
    return FormatSettingOf(AsText(*format));
}

Result<FormatSetting> FormatSettingOf(std::optional<std::string_view> value) {
    const std::string_view v = value ? SettingValue(*value) : std::string_view();
    if (v.empty()) return FormatSetting::Unset;
    if (v == "1") return FormatSetting::One;
    if (v == "2") return FormatSetting::Two;
    if (v == "2-only") return FormatSetting::TwoOnly;
    return Fail(std::string(kFormatSetting) + ": unknown format " + std::string(v) + " (1, 2 or 2-only)");
}

// Two forms of one setting given together are no failure here; that clash is reported by Find.
bool KeySettingsFound::AnyOf(KeyRole role) const {
    for (std::size_t i = 0; i < kKeySettingCount; ++i)
        if (values_[i] && kKeySettingNames[i].role == role && !blank(values_[i])) return true;
    return false;
}

Result<KeySettingsFound::Presence> KeySettingsFound::Find(const char* name) const {
    const auto forms = formsOf(name);
    // A name that is not listed as a value form, a "_FILE" name included, is reported as not given
    // rather than as an error.
    if (!forms) return Presence{false, std::nullopt};
    const bool direct = !blank(values_[forms->value]), file = !blank(values_[forms->file]),
               command = !blank(values_[forms->command]);
    const std::string_view clash = direct && file && command
                                       ? "more than once: in the environment, as a file and as a command"
                                   : direct && file    ? "twice: in the environment and as a file"
                                   : direct && command ? "twice: in the environment and as a command"
                                   : file && command   ? "twice: as a file and as a command"
                                                       : "";
    if (!clash.empty()) return Fail(std::string(name) + " given " + std::string(clash));
    // The view points into values_, so it must not outlive this object.
    if (direct) return Presence{true, AsText(*values_[forms->value])};
    // Given, but with no value at hand: the caller has to go through Read, which opens the file or
    // runs the command.
    return Presence{file || command, std::nullopt};
}

Result<bool> KeySettingsFound::Given(const char* name) const {
    auto found = Find(name);
    if (!found) return std::unexpected(found.error());
    return found->given;
}

Result<KeySettingValue> KeySettingsFound::Read(const char* name, const KeyCommandRunner* run) const {
    auto given = Given(name);
    if (!given) return std::unexpected(given.error());
    KeySettingValue out;
    if (!*given) return out;
    // Safe to dereference: Given is true only where formsOf found the name. It has also ruled out
    // two forms at once, so at most one of the three branches below runs.
    const FormIndices forms = *formsOf(name);
    const auto &direct = values_[forms.value], &file = values_[forms.file], &command = values_[forms.command];
    const bool hasDirect = !blank(direct), hasFile = !blank(file), hasCommand = !blank(command);
    const std::string fileName = hasFile ? std::string(name) + "_FILE" : std::string(),
                      commandName = hasCommand ? std::string(name) + "_COMMAND" : std::string();
    if (hasDirect) out.value = direct;
    if (hasFile) {
        out.path = std::string(SettingValue(AsText(*file)));
        auto content = ReadSettingFile(out.path);
        if (!content) return Fail(fileName + ": " + content.error().message);
        // The text is a view into content, so it is copied into out.value before content goes and
        // its memory is wiped.
        const std::string_view text = KeyFileValue(AsText(*content));
        // A named file that holds nothing is a fault of the file, not a setting left unset.
        if (SettingValue(text).empty()) return Fail(fileName + ": " + out.path + " is empty");
        out.value.emplace(text.begin(), text.end());
    }
    if (hasCommand) {
        if (!run) return Fail(std::string(name) + " is given as a command, which the cipher package does not run");
        // The command line as given, without blanks around it (quotes are the command's own).
        std::string_view line = AsText(*command);
        // Where no other character is found the position is npos, and min turns that into the
        // whole length, leaving an empty line instead of cutting past the end.
        line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t\r\n")));
        line = line.substr(0, line.find_last_not_of(" \t\r\n") + 1);
        auto printed = (*run)(commandName, line);
        if (!printed) return std::unexpected(printed.error());
        const std::string_view text = KeyFileValue(AsText(*printed));
        if (SettingValue(text).empty()) return Fail(commandName + " printed nothing");
        // This is the setting's name, not its command line, so From() never puts the command line
        // into a message.
        out.command = commandName;
        out.value.emplace(text.begin(), text.end());
    }
    return out;
}

Result<KeySettingValue> ReadKeySetting(const char* name, const KeyCommandRunner* run) {
    return KeySettingsFound::InEnvironment().Read(name, run);
}

std::string KeyFileSettingPath(const char* name) {
    auto v = ReadSetting(name);
    return v ? std::string(SettingValue(AsText(*v))) : std::string();
}

// Only line ends are cut from the end: "ab", a space, CR and LF leave "ab" and the space, which
// SettingValue would also trim.
std::string_view KeyFileValue(std::string_view content) {
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
    return content;
}

bool IsKeySetting(std::string_view name, bool ignoreCase) noexcept {
    // Every listed name starts with the prefix: a name that does not is none of them.
    constexpr std::string_view kPrefix = kKeySettingPrefix;
    // Folds ASCII letters only, independent of the locale. Just the name asked about is folded, so
    // ignoring case relies on the listed names being in capitals.
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    auto same = [&](std::string_view a, std::string_view listed) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if ((ignoreCase ? upper(a[i]) : a[i]) != listed[i]) return false;
        return true;
    };
    // A name no longer than the prefix cannot be a setting, and this also keeps the substr within
    // the name. With the prefix known to match, the loop compares only what follows it, and only
    // for names of equal length.
    if (name.size() <= kPrefix.size() || !same(name.substr(0, kPrefix.size()), kPrefix)) return false;
    for (std::size_t k = 0; k < kKeySettingCount; ++k)
        if (kLengths[k] == name.size() &&
            same(name.substr(kPrefix.size()), std::string_view(kKeySettingNames[k].name + kPrefix.size())))
            return true;
    return false;
}

std::optional<KeyFileChanger> WindowsKeyFileChanger(const std::optional<std::vector<AccessEntry>>& file,
                                                    std::string_view ownerSid, std::string_view callerSid,
                                                    const std::optional<std::vector<AccessEntry>>& folder) {
    constexpr std::uint32_t kWriteData = 0x2, kAppendData = 0x4, kDeleteChild = 0x40, kDelete = 0x10000,
                            kWriteDac = 0x40000, kWriteOwner = 0x80000, kGenericAll = 0x10000000,
                            kGenericWrite = 0x40000000;
    const auto trusted = [&](std::string_view sid) {
        return sid == callerSid || sid == "S-1-5-18" || sid == "S-1-5-32-544";
    };
    using Why = KeyFileChanger::Why;
    if (!file) return KeyFileChanger{Why::NoAccessList, ""};
    if (!trusted(ownerSid)) return KeyFileChanger{Why::Owner, std::string(ownerSid)};
    const std::uint32_t changes =
        kWriteData | kAppendData | kDelete | kWriteDac | kWriteOwner | kGenericAll | kGenericWrite;
    for (const AccessEntry& e : *file)
        if (e.allows && !e.inheritOnly && (e.mask & changes) != 0 && !trusted(e.sid))
            return KeyFileChanger{Why::Writer, e.sid};
    if (!folder) return KeyFileChanger{Why::FolderDeleter, ""};
    for (const AccessEntry& e : *folder)
        if (e.allows && !e.inheritOnly && (e.mask & (kDeleteChild | kGenericAll)) != 0 && !trusted(e.sid))
            return KeyFileChanger{Why::FolderDeleter, e.sid};
    return std::nullopt;
}

}  // namespace utils
