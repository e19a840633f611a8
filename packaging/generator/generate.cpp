// Makes the shell completions and the man pages' synopses and option tag lines from the
// programs' declarations: each file is its template (packaging/templates) with the lists
// filled in, where a template names one by @@DIRECTIVE ARGUMENTS@@. Built by the native
// build alone; its output is committed, and is what the Windows build and the releases
// ship.
//   generate SOURCE_DIR           writes the files
//   generate SOURCE_DIR --check   writes nothing; fails naming each file that differs
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/cli/run.hpp"
#include "common/core/utils/settings.hpp"
#include "decryption.hpp"
#include "editing.hpp"
#include "encryption.hpp"

namespace {

struct Program {
    std::string name;
    cli::App app;
    // The flags as the parser takes them: the program's own, then help and version.
    std::vector<cli::Flag> flags() const {
        std::vector<cli::Flag> all(app.flags.begin(), app.flags.end());
        all.push_back(cli::kHelpFlag);
        if (!app.version.empty()) all.push_back(cli::kVersionFlag);
        return all;
    }
};

std::vector<Program> programs() {
    return {{"env-encryptor", encryption::App()}, {"env-decryptor", decryption::App()}, {"env-editor", editing::App()}};
}

const Program& programNamed(const std::vector<Program>& all, std::string_view name) {
    for (const Program& p : all)
        if (p.name == name) return p;
    throw std::runtime_error("no program " + std::string(name));
}

// The flag of that long name, of any program.
cli::Flag flagNamed(const std::vector<Program>& all, std::string_view name) {
    for (const Program& p : all)
        for (const cli::Flag& f : p.flags())
            if (f.name == name) return f;
    throw std::runtime_error("no flag --" + std::string(name));
}

std::string joined(const std::vector<std::string>& words, std::string_view between) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out.append(i == 0 ? "" : between).append(words[i]);
    return out;
}

// A flag's spellings: "-i", "--input-file".
std::vector<std::string> spellings(const cli::Flag& f) {
    std::vector<std::string> out;
    if (!f.alias.empty()) out.push_back("-" + std::string(f.alias));
    out.push_back("--" + std::string(f.name));
    return out;
}

std::vector<std::string> allSpellings(const Program& p) {
    std::vector<std::string> out;
    for (const cli::Flag& f : p.flags())
        for (std::string& s : spellings(f)) out.push_back(std::move(s));
    return out;
}

std::vector<std::string> valuesOf(const cli::Flag& f) { return {f.values.begin(), f.values.end()}; }

std::vector<std::string> quotedEach(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const std::string& w : words) out.push_back("'" + w + "'");
    return out;
}

// A text in single quotes of a shell (or PowerShell): a quote inside written as the shell
// writes it.
std::string singleQuoted(std::string_view text, std::string_view quote) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out.append(quote);
        else
            out.push_back(c);
    }
    return out + "'";
}

std::string_view briefOf(const cli::Flag& f) { return f.brief.empty() ? f.usage : f.brief; }

bool takesValue(const cli::Flag& f) { return f.kind != cli::FlagKind::Bool; }
bool repeats(const cli::Flag& f) { return f.kind == cli::FlagKind::List || f.kind == cli::FlagKind::Ordered; }

// The word zsh and fish show for a value: the first word of its man name ("file", "name").
std::string valueWord(const cli::Flag& f) {
    std::string word;
    for (const char c : f.valueName) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
        word.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return word.empty() ? "value" : word;
}

// zsh's _arguments lines, one a flag.
std::string zshArguments(const Program& p) {
    std::vector<std::string> lines;
    for (const cli::Flag& f : p.flags()) {
        const auto names = spellings(f);
        std::string option = repeats(f) ? "'*'" : "'(" + joined(names, " ") + ")'";
        std::string longName = names.back() + (takesValue(f) ? "=" : "");
        option += names.size() == 2 ? "{" + names[0] + "," + longName + "}" : longName;
        std::string description;
        for (const char c : briefOf(f)) description += c == ']' ? std::string("\\]") : std::string(1, c);
        std::string action;
        if (takesValue(f)) {
            action = ":" + valueWord(f) + ":";
            if (!f.values.empty())
                action += "(" + joined(valuesOf(f), " ") + ")";
            else if (f.completes == cli::Completes::EnvFile)
                action += "_files -g \"*.env(-.)\"";
            else if (f.completes == cli::Completes::EncryptedFile)
                action += "_files -g \"*.cenv(-.)\"";
            else if (f.completes == cli::Completes::File)
                action += "_files";
            else if (f.completes == cli::Completes::VariableName)
                action += "_env_tools_names";
        }
        lines.push_back("      " + option + singleQuoted("[" + description + "]" + action, "'\\''"));
    }
    return joined(lines, " \\\n");
}

// fish's complete lines.
std::string fishLines(const Program& p) {
    std::vector<std::string> lines;
    for (const cli::Flag& f : p.flags()) {
        std::string line = "complete -c " + p.name + " -n \"not __env_tools_after_separator\"";
        if (!f.alias.empty()) line += " -s " + std::string(f.alias);
        line += " -l " + std::string(f.name);
        if (takesValue(f)) {
            if (!f.values.empty())
                line += " -x -a " + singleQuoted(joined(valuesOf(f), " "), "\\'");
            else if (f.completes == cli::Completes::VariableName)
                line += " -x -a '(__env_tools_names)'";
            else if (f.completes == cli::Completes::Text)
                line += " -x";
            else
                line += " -r -F";
        }
        lines.push_back(line + " -d " + singleQuoted(briefOf(f), "\\'"));
    }
    return joined(lines, "\n");
}

// The settings of the current key's part (the key material or its mask) in the forms a
// completion can read without a prompt (all but a command).
std::vector<std::string> quietForms(std::string_view part) {
    std::vector<std::string> out;
    for (const utils::KeySettingName& s : utils::kKeySettingNames)
        if (s.role == utils::KeyRole::Current && s.form != utils::SettingForm::Command &&
            (part == "mask") == (s.part == utils::KeyPart::Mask))
            out.push_back(s.name);
    return out;
}

std::string keyForms(std::string_view shell, std::string_view part) {
    std::vector<std::string> words;
    for (const std::string& s : quietForms(part)) words.push_back(shell == "fish" ? "set -q " + s : "$" + s);
    return joined(words, shell == "fish" ? "; or " : "");
}

// roff: a hyphen as a minus sign, as a flag is typed.
std::string roff(std::string_view text) {
    std::string out;
    for (const char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

// A man page's value: its words in italics, what joins them in roman ("\fIname\fR=\fIvalue\fR").
std::string manValue(std::string_view value) {
    std::string out;
    bool italic = false;
    for (const char c : value) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter != italic) out += letter ? "\\fI" : "\\fR";
        italic = letter;
        out += c;
    }
    return out + (italic ? "\\fR" : "");
}

// The tag line of a flag's paragraph in OPTIONS.
std::string tagLine(const cli::Flag& f) {
    std::string line = f.alias.empty()
                           ? ".B " + roff("--" + std::string(f.name))
                           : ".BR " + roff("-" + std::string(f.alias)) + " \", \" " + roff("--" + std::string(f.name));
    if (takesValue(f)) line += " \" " + manValue(f.valueName) + "\"";
    return line;
}

// One word of a usage line as roff: its brackets and bars in roman, a flag or the help
// command in bold, a placeholder (FILE, NAME=VALUE) in lower-case italics.
std::string manWord(std::string_view word) {
    // The runs of the word and the font of each: R roman, B bold, I italic.
    std::vector<std::pair<char, std::string>> runs;
    const auto add = [&](char font, std::string text) {
        if (text.empty()) return;
        if (!runs.empty() && runs.back().first == font)
            runs.back().second += text;
        else
            runs.emplace_back(font, std::move(text));
    };
    std::size_t from = word.find_first_not_of("[(|");
    if (from == std::string_view::npos) from = word.size();
    std::size_t to = word.find_last_not_of("])|.");
    to = to == std::string_view::npos || to < from ? from : to + 1;
    add('R', std::string(word.substr(0, from)));
    const std::string_view core = word.substr(from, to - from);
    if (core.starts_with("-") || core == "help") {
        add('B', roff(core));
    } else {
        for (const char c : core) {
            const bool placeholder = (c >= 'A' && c <= 'Z') || c == '-';
            add(placeholder ? 'I' : 'R', std::string(1, static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c)));
        }
    }
    // (A word that ends in "." ends no sentence: no wider space after it.)
    add('R', std::string(word.substr(to)) + (word.ends_with('.') ? "\\&" : ""));
    if (runs.size() == 1 && runs[0].first == 'R') return runs[0].second;
    if (runs.size() == 1) return std::string(".") + runs[0].first + " " + runs[0].second;
    // Two fonts in turn (.RB, .IR, ...), each run one argument.
    std::string line = std::string(".") + runs[0].first + runs[1].first;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].first != runs[i % 2].first) throw std::runtime_error("a usage word of three fonts");
        line += " " + runs[i].second;
    }
    return line;
}

// The SYNOPSIS: the program's usage lines of its help screen (or, without them, its flags
// each in brackets), each after the program's name, then the help command.
std::string synopsis(const Program& p) {
    std::vector<std::string> usage(p.app.screen.usage.begin(), p.app.screen.usage.end());
    if (usage.empty()) {
        std::string line;
        for (const cli::Flag& f : p.app.flags) {
            std::string word = "[-" + std::string(f.alias.empty() ? "-" + std::string(f.name) : std::string(f.alias));
            if (takesValue(f)) {
                std::string value;
                for (const char c : f.valueName) value += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
                word += " " + value;
            }
            line += (line.empty() ? "" : " ") + word + "]" + (repeats(f) ? "..." : "");
        }
        usage = {line, "-h | help"};
    }
    std::vector<std::string> out;
    for (const std::string& u : usage) {
        std::vector<std::string> lines = {".B " + p.name};
        std::istringstream words(u);
        for (std::string w; words >> w;) lines.push_back(manWord(w));
        out.push_back(joined(lines, "\n"));
    }
    return joined(out, "\n.br\n");
}

// A man page's list of values in bold, as a sentence lists them.
std::string manValues(const cli::Flag& f) {
    std::vector<std::string> lines;
    const auto values = valuesOf(f);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i + 1 == values.size() && i > 0) lines.push_back("or");
        lines.push_back(i + 2 < values.size() ? ".BR " + values[i] + " ," : ".B " + values[i]);
    }
    return joined(lines, "\n");
}

// The man page's list of the key settings of the roles named (current, previous, new),
// each in each of its forms, with what it holds, in the list's order.
std::string manKeySettings(std::istringstream& roles) {
    std::vector<utils::KeyRole> wanted;
    for (std::string r; roles >> r;)
        wanted.push_back(r == "previous" ? utils::KeyRole::Previous
                         : r == "new"    ? utils::KeyRole::New
                                         : utils::KeyRole::Current);
    std::vector<std::string> lines;
    for (const utils::KeySettingName& k : utils::kKeySettingNames) {
        if (std::find(wanted.begin(), wanted.end(), k.role) == wanted.end()) continue;
        std::string holds = k.holds;
        if (!holds.empty() && holds[0] >= 'a' && holds[0] <= 'z') holds[0] = static_cast<char>(holds[0] - 'a' + 'A');
        lines.push_back(".TP\n.B " + std::string(k.name) + "\n" + holds + ".");
    }
    return joined(lines, "\n");
}

struct Generated {
    std::string text;
    std::vector<std::string> problems;
};

// The template filled in; program is the man page's (empty for a completion).
Generated fill(const std::string& source, const std::vector<Program>& all, const std::string& program) {
    Generated out;
    std::vector<std::string> tagged;
    std::size_t at = 0;
    for (;;) {
        const std::size_t open = source.find("@@", at);
        if (open == std::string::npos) break;
        const std::size_t close = source.find("@@", open + 2);
        if (close == std::string::npos) throw std::runtime_error("a directive without its end");
        out.text += source.substr(at, open - at);
        std::istringstream words(source.substr(open + 2, close - open - 2));
        std::string directive, a, b;
        words >> directive >> a >> b;
        if (directive == "flags")
            out.text += joined(allSpellings(programNamed(all, a)), " ");
        else if (directive == "flags-ps")
            out.text += joined(quotedEach(allSpellings(programNamed(all, a))), ", ");
        else if (directive == "values")
            out.text += joined(valuesOf(flagNamed(all, a)), " ");
        else if (directive == "values-ps")
            out.text += joined(quotedEach(valuesOf(flagNamed(all, a))), ", ");
        else if (directive == "values-man")
            out.text += manValues(flagNamed(all, a));
        else if (directive == "zsh")
            out.text += zshArguments(programNamed(all, a));
        else if (directive == "fish")
            out.text += fishLines(programNamed(all, a));
        else if (directive == "key-forms")
            out.text += keyForms(a, b);
        else if (directive == "key-settings") {
            std::istringstream roles(
                source.substr(open + 2 + directive.size() + 1, close - open - 3 - directive.size()));
            out.text += manKeySettings(roles);
        } else if (directive == "synopsis")
            out.text += synopsis(programNamed(all, program));
        else if (directive == "tag") {
            const auto flags = programNamed(all, program).flags();
            const auto f = std::find_if(flags.begin(), flags.end(), [&](const cli::Flag& x) { return x.name == a; });
            if (f == flags.end())
                out.problems.push_back("a paragraph of --" + a + ", which " + program + " does not declare");
            else
                out.text += tagLine(*f);
            tagged.push_back(a);
        } else {
            throw std::runtime_error("unknown directive " + directive);
        }
        at = close + 2;
    }
    out.text += source.substr(at);
    if (!program.empty())
        for (const cli::Flag& f : programNamed(all, program).flags()) {
            const auto n = std::count(tagged.begin(), tagged.end(), std::string(f.name));
            if (n != 1)
                out.problems.push_back("--" + std::string(f.name) + " has " + std::to_string(n) +
                                       " paragraphs (one is needed)");
        }
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 2 || argc > 3 || (argc == 3 && std::string_view(argv[2]) != "--check")) {
        std::fprintf(stderr, "usage: generate SOURCE_DIR [--check]\n");
        return 2;
    }
    const std::string root = argv[1];
    const bool check = argc == 3;
    const std::vector<Program> all = programs();
    // Each template and what it makes (a man page's program named beside it).
    const struct {
        const char* from;
        const char* to;
        const char* program;
    } outputs[] = {
        {"env-tools.bash.in", "completions/env-tools.bash", ""},
        {"_env-tools.in", "completions/_env-tools", ""},
        {"env-tools.fish.in", "completions/env-tools.fish", ""},
        {"env-tools.ps1.in", "completions/env-tools.ps1", ""},
        {"env-encryptor.1.in", "env-encryptor.1", "env-encryptor"},
        {"env-decryptor.1.in", "env-decryptor.1", "env-decryptor"},
        {"env-editor.1.in", "env-editor.1", "env-editor"},
    };
    int failures = 0;
    for (const auto& o : outputs) {
        const std::string from = root + "/packaging/templates/" + o.from, to = root + "/packaging/" + o.to;
        const Generated made = fill(readFile(from), all, o.program);
        for (const std::string& p : made.problems) {
            std::fprintf(stderr, "%s: %s\n", from.c_str(), p.c_str());
            ++failures;
        }
        if (check) {
            std::ifstream in(to, std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            if (!in || s.str() != made.text) {
                std::fprintf(stderr, "%s differs from what its template and the declarations make\n", to.c_str());
                ++failures;
            }
        } else {
            std::ofstream out(to, std::ios::binary);
            out << made.text;
            if (!out) throw std::runtime_error("cannot write " + to);
        }
    }
    if (failures == 0 && check) std::printf("the completions and man pages are what the declarations make\n");
    return failures == 0 ? 0 : 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "generate: %s\n", e.what());
    return 1;
}
