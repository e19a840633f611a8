// Help screens built by direct formatting, then passed through the column aligner.
#include "common/cli/help.hpp"

#include <algorithm>

#include "common/text/text.hpp"

namespace cli {
namespace {

// Wrap breaks only text longer than this less its offset, so ordinary help texts come through
// unchanged.
constexpr std::size_t kWrapWidth = 10000;
constexpr std::string_view kHelpCommandNames = "help, h";

// The help flag gives "--help, -h". A Text flag named key with alias k gives "--key value, -k
// value", and the List and Ordered kinds repeat that whole text in brackets to show that the flag
// may be given again.
std::string flagNames(const Flag& f) {
    std::string names;
    for (std::string_view n : {f.name, f.alias}) {
        // A flag without an alias, such as the version flag, gets no stray comma.
        if (n.empty()) continue;
        if (!names.empty()) names += ", ";
        names += n.size() == 1 ? "-" : "--";
        names += n;
        if (f.kind != FlagKind::Bool) names += " value";
    }
    if (f.kind == FlagKind::List || f.kind == FlagKind::Ordered) names = names + " [ " + names + " ]";
    return names;
}

// The TAB is only a mark for AlignColumns, so a screen built from these lines has to pass through
// it before it is written.
std::string flagLine(const Flag& f) {
    return "   " + Wrap(flagNames(f) + "\t" + std::string(text::TrimWhiteSpace(f.usage)), 6) + "\n";
}

// The COMMANDS section: the help command is the only command there is.
std::string commandsSection() {
    // "help, h" has 7 characters, so the usage starts at column 12; the indented name takes 10,
    // which leaves 2 spaces of padding.
    const std::size_t column = kHelpCommandNames.size() + 5;
    std::string line = "   " + std::string(kHelpCommandNames);
    line.append(column - line.size(), ' ');
    return "COMMANDS:\n" + line + Wrap(kHelpCommandUsage, column) + "\n";
}

// The usage's offset is the indent of 3, the name, and 3 for " - ", so that wrapped lines continue
// under its first word.
std::string nameLine(std::string_view shownName, std::string_view usage) {
    return "   " + Wrap(shownName, 3) + " - " + Wrap(usage, shownName.size() + 6) + "\n";
}

// The line keeps its line feed, so callers advance by its size. A last line without one runs to
// the end of the text.
std::string_view lineAt(std::string_view s, std::size_t pos) {
    auto end = s.find('\n', pos);
    return s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos + 1);
}

}  // namespace

bool IsHelpCommandWord(std::string_view arg) { return arg == "help" || arg == "h"; }

// Text that fits is returned as it is, inner white space included. Longer text is rebuilt word by
// word, so runs of white space and its own line feeds become single spaces or new breaks.
std::string Wrap(std::string_view text, std::size_t offset) {
    // The offset is tested first because the subtraction is unsigned and would wrap around. With
    // offset 6, up to 9994 bytes fit.
    if (offset >= kWrapWidth || text.size() <= kWrapWidth - offset) return std::string(text);
    const std::size_t width = kWrapWidth - offset;
    std::string out;
    std::size_t lineLength = 0;
    while (!text.empty()) {
        // Skip a run of white space, then take one word.
        text = text::TrimLeadingWhiteSpace(text);
        std::size_t end = 0;
        while (end < text.size()) {
            // Decoding whole characters finds white space of more than one byte; an invalid byte
            // counts as part of the word.
            text::Rune r = text::DecodeRune(text.substr(end));
            if (r.valid && text::IsWhiteSpace(r.value)) break;
            end += r.width;
        }
        // Only white space was left, so stop before a separator is added for an empty word.
        if (end == 0) break;
        std::string_view word = text.substr(0, end);
        text.remove_prefix(end);
        if (out.empty()) {
            out = word;
            lineLength = word.size();
        } else if (word.size() + 1 <= width - std::min(width, lineLength)) {
            // A word longer than the width is never split and can push lineLength past it. The min
            // in the test then leaves room 0 instead of wrapping around, and the next word starts
            // a new line.
            out += ' ';
            out += word;
            lineLength += word.size() + 1;
        } else {
            out += '\n';
            out.append(offset, ' ');
            out += word;
            lineLength = word.size();
        }
    }
    return out;
}

// Works in two passes over each run of TAB lines: one finds the widest left part, the other pads.
// Any line without a TAB ends the run, so each section gets its own column.
std::string AlignColumns(std::string_view screen) {
    std::string out;
    std::size_t pos = 0;
    while (pos < screen.size()) {
        std::string_view line = lineAt(screen, pos);
        if (line.find('\t') == std::string_view::npos) {
            out += line;
            pos += line.size();
            continue;
        }
        // A run of lines with a TAB: measure, then emit.
        std::size_t runEnd = pos, width = 0;
        while (runEnd < screen.size()) {
            std::string_view l = lineAt(screen, runEnd);
            auto tab = l.find('\t');
            if (tab == std::string_view::npos) break;
            width = std::max(width, text::CharCount(l.substr(0, tab)));
            runEnd += l.size();
        }
        // Left parts of 13 and 12 characters ("   --help, -h" and "   --version") give a cell of
        // 15, so they are padded with 2 and 3 spaces.
        const std::size_t cell = width + 2;
        while (pos < runEnd) {
            std::string_view l = lineAt(screen, pos);
            auto tab = l.find('\t');
            std::string_view before = l.substr(0, tab);
            out += before;
            out.append(std::max<std::size_t>(1, cell - text::CharCount(before)), ' ');
            // Only the first TAB of a line is replaced; a later one stays in the text.
            out += l.substr(tab + 1);
            pos += l.size();
        }
    }
    return out;
}

// The description and the flags are kept as views, so the caller's data must outlive the printer.
HelpPrinter::HelpPrinter(std::string programName, std::string_view description, std::span<const Flag> programFlags,
                         HelpOutput out, RootScreenExtras extras)
    : name_(std::move(programName)),
      description_(description),
      flags_(programFlags),
      out_(std::move(out)),
      extras_(std::move(extras)) {}

std::string HelpPrinter::RootHelpScreen() const {
    std::string s = "NAME:\n" + nameLine(name_, description_) + "\nUSAGE:\n";
    if (extras_.usage.empty()) s += "   " + name_ + " [global options] command [command options]\n";
    for (std::string_view line : extras_.usage) s += "   " + name_ + " " + std::string(line) + "\n";
    s += "\n" + commandsSection() + "\nGLOBAL OPTIONS:\n";
    for (const Flag& f : flags_) s += flagLine(f);
    s += flagLine(kHelpFlag);
    for (const Flag& f : extras_.afterHelp) s += flagLine(f);
    if (const auto notes = extras_.settings ? extras_.settings() : std::vector<SettingNote>(); !notes.empty()) {
        // Its own run of aligned lines: a blank line ends the options' run.
        s += "\nKEY SETTINGS:\n";
        for (const SettingNote& n : notes) s += "   " + std::string(n.name) + "\t" + std::string(n.usage) + "\n";
    }
    if (!extras_.otherSettings.empty()) {
        s += "\nOTHER SETTINGS:\n";
        for (const SettingNote& n : extras_.otherSettings)
            s += "   " + std::string(n.name) + "\t" + std::string(n.usage) + "\n";
    }
    return AlignColumns(s);
}

std::string HelpPrinter::HelpCommandScreen(bool full) const {
    const std::string shown = name_ + " help";
    std::string s =
        "NAME:\n" + nameLine(shown, kHelpCommandUsage) + "\nUSAGE:\n   " + shown + " [command options] [command]\n\n";
    if (full) s += commandsSection() + "\n";
    s += "OPTIONS:\n" + flagLine(kHelpFlag);
    return AlignColumns(s);
}

void HelpPrinter::writeScreen(const std::string& screen, bool usageError) {
    const auto& write = usageError && out_.usageError ? out_.usageError : out_.write;
    if (auto r = write(screen); !r && out_.diagnose) out_.diagnose("help screen not written: " + r.error().message);
}

void HelpPrinter::WriteRootHelp() { writeScreen(RootHelpScreen()); }

void HelpPrinter::WriteHelpCommandHelp(bool full) { writeScreen(HelpCommandScreen(full)); }

// The answer comes from one level up: "help" alone asks at level 1 and gets the root screen, while
// "help help" asks at level 2 and gets the help command's screen.
outcome::Result<void> HelpPrinter::AnswerHelpRequest(int level, std::string_view topic) {
    const int answering = level > 0 ? level - 1 : 0;
    if (topic.empty()) {
        if (answering == 0)
            WriteRootHelp();
        else
            WriteHelpCommandHelp(false);
        return {};
    }
    // At every level the only command to find is the help command.
    if (IsHelpCommandWord(topic)) {
        // "--help help" gives the short form, as no help command has run; "help --help help" gives
        // the full one.
        WriteHelpCommandHelp(helpCommandRan_);
        return {};
    }
    return std::unexpected(outcome::Failure("No help topic for '" + std::string(topic) + "'",
                                            outcome::Status::NoHelpTopic, outcome::Report::Bare));
}

void HelpPrinter::WriteUsageError(int level, std::string_view message) {
    // A failed write of this line is ignored without a report.
    (void)(out_.usageError ? out_.usageError : out_.write)("Incorrect Usage: " + std::string(message) + "\n\n");
    writeScreen(level == 0 ? RootHelpScreen() : HelpCommandScreen(true), true);
}

}  // namespace cli
