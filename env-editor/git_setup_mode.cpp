// --git-setup: a clone set up for encrypted env files in one command: the attributes, the
// merge driver and the diff's textconv in the clone's own configuration, the pre-commit
// hook; what is there already is left as it is.
#include <array>
#include <string>
#include <vector>

#include "common/system/system.hpp"
#include "editing.hpp"
#include "modes.hpp"
#include "pre_commit_hook.inc"

namespace editing {
namespace {

// What the set-up writes, and what git must report for it.
constexpr std::string_view kDriverName = "encrypted env files, merged by variable";
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kPatterns = {{
    {"*.cenv", "x.cenv"},
    {"*.cenv.*", "x.cenv.y"},
}};

using Git = utils::Result<sys::ToolRun>;

// git with args (quiet: its messages not shown), or why it did not run.
Git git(std::vector<std::string> args, bool quiet = true) {
    args.insert(args.begin(), "git");
    auto run = sys::RunTool("git", args, quiet);
    if (!run) return std::unexpected(run.error());
    if (!*run) return utils::Fail("git not found on PATH");
    return std::move(**run);
}

// The first line of what git printed.
std::string firstLine(const std::string& out) { return out.substr(0, out.find('\n')); }

// The lines of .gitattributes that git does not already report for a sample name.
utils::Result<std::vector<std::string>> attributesToAdd(const std::string& top) {
    std::vector<std::string> args = {"-C", top, "check-attr", "merge", "diff", "--"};
    for (const auto& [pattern, sample] : kPatterns) args.emplace_back(sample);
    auto reported = git(args);
    if (!reported) return std::unexpected(reported.error());
    std::vector<std::string> lines;
    for (const auto& [pattern, sample] : kPatterns) {
        const std::string s(sample);
        const bool both = reported->out.find(s + ": merge: cenv\n") != std::string::npos &&
                          reported->out.find(s + ": diff: cenv\n") != std::string::npos;
        if (!both) lines.push_back(std::string(pattern) + " merge=cenv diff=cenv");
    }
    return lines;
}

// The attributes' lines added at the end of the work tree's .gitattributes.
utils::Result<void> addAttributes(const std::string& top, const std::vector<std::string>& lines, std::string& said) {
    const std::string name = top + "/.gitattributes";
    utils::SecureBytes content;
    if (!sys::Absent(name))
        if (auto r = sys::ReadWholeFile(name, content); !r) return std::unexpected(r.error());
    if (!content.empty() && content.back() != '\n') content.push_back('\n');
    for (const std::string& line : lines) {
        content.insert(content.end(), line.begin(), line.end());
        content.push_back('\n');
        said += "added .gitattributes: " + line + "\n";
    }
    return sys::WriteWholeFile(name, kTemporaryPrefix, content);
}

// Each setting set in the clone's own configuration where it is unset; one that differs
// is left as it is and named.
utils::Result<void> configure(const std::string& top, std::string& said) {
    const std::string editor = sys::ProgramInCommands("env-editor");
    const std::string decryptor = sys::ProgramInCommands("env-decryptor");
    const std::pair<std::string, std::string> settings[] = {
        {"merge.cenv.name", std::string(kDriverName)},
        {"merge.cenv.driver", editor + " --merge %O %A %B %L %P"},
        {"diff.cenv.textconv", decryptor + " --fingerprints -i"},
    };
    for (const auto& [key, value] : settings) {
        auto now = git({"-C", top, "config", "--local", "--get", key});
        if (!now) return std::unexpected(now.error());
        if (now->status == 0) {
            if (firstLine(now->out) != value) said += "left " + key + " as it is: it is set to another value\n";
            continue;
        }
        auto set = git({"-C", top, "config", "--local", key, value}, false);
        if (!set) return std::unexpected(set.error());
        if (set->status != 0)
            return utils::Fail("git config " + key + " failed: exit status " + std::to_string(set->status));
        said += "set " + key + "\n";
    }
    return {};
}

// The pre-commit hook where the clone has none; beside one it has, under a name of its
// own, with the line that calls it.
utils::Result<void> installHook(const std::string& top, std::string& said) {
    auto hooks = git({"-C", top, "rev-parse", "--git-path", "hooks"});
    if (!hooks) return std::unexpected(hooks.error());
    const std::string folder = firstLine(hooks->out);
    const auto path = [&](std::string_view file) {
        return (folder.starts_with('/') || (folder.size() > 1 && folder[1] == ':') ? folder : top + "/" + folder) +
               "/" + std::string(file);
    };
    const std::span<const unsigned char> ours(kPreCommitHook);
    const auto holdsOurs = [&](const std::string& name) {
        utils::SecureBytes there;
        return sys::ReadWholeFile(name, there) && std::equal(there.begin(), there.end(), ours.begin(), ours.end());
    };
    const std::string hook = path("pre-commit");
    if (sys::Absent(hook)) {
        if (auto r = sys::WriteNewExecutable(hook, ours); !r) return std::unexpected(r.error());
        said += "installed " + folder + "/pre-commit\n";
        return {};
    }
    if (holdsOurs(hook)) return {};
    const std::string beside = path("pre-commit-cenv");
    if (!sys::Absent(beside)) {
        if (holdsOurs(beside)) return {};
        return utils::Fail(beside + " is there already and is not the hook: nothing installed");
    }
    if (auto r = sys::WriteNewExecutable(beside, ours); !r) return std::unexpected(r.error());
    said += "installed " + folder +
            "/pre-commit-cenv beside the pre-commit hook there: add to that hook the line\n    " + folder +
            "/pre-commit-cenv || exit 1\n";
    return {};
}

}  // namespace

outcome::Result<int> RunGitSetup(const cli::Context&) {
    auto inside = git({"rev-parse", "--is-inside-work-tree"});
    if (!inside) return std::unexpected(outcome::Failure(inside.error()));
    if (inside->status != 0 || firstLine(inside->out) != "true")
        return std::unexpected(outcome::Failure("not in a git work tree: run it in the repository"));
    auto top = git({"rev-parse", "--show-toplevel"});
    if (!top) return std::unexpected(outcome::Failure(top.error()));
    const std::string root = firstLine(top->out);
    std::string said;
    // What was done before a failure is said too.
    const auto failed = [&](const utils::Error& e) {
        if (!said.empty()) (void)sys::WriteText(said);
        return std::unexpected(outcome::Failure(e));
    };
    auto lines = attributesToAdd(root);
    if (!lines) return failed(lines.error());
    if (!lines->empty())
        if (auto r = addAttributes(root, *lines, said); !r) return failed(r.error());
    if (auto r = configure(root, said); !r) return failed(r.error());
    if (auto r = installHook(root, said); !r) return failed(r.error());
    return outcome::Finished(sys::WriteText(said.empty() ? "already set up\n" : said));
}

}  // namespace editing
