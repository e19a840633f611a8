// Levels: the program's flags are level 0; each help command word in first
// positional place opens the next level, parsed with the help flag alone.
#include "common/cli/run.hpp"

namespace cli {
namespace {

std::string_view topicOf(const Context& ctx) {
    return ctx.Positionals().empty() ? std::string_view() : std::string_view(ctx.Positionals()[0]);
}

// A request made by a help flag is answered, but its error is reported like any other.
outcome::Result<int> byHelpFlag(const outcome::Result<void>& r) {
    if (!r) return std::unexpected(outcome::Failure(r.error().message));
    return outcome::Code(outcome::Status::Success);
}

}  // namespace

std::string FailureLine(std::string_view timestamp, std::string_view message) {
    std::string line = std::string(timestamp) + " " + std::string(message);
    if (line.back() != '\n') line += '\n';
    return line;
}

namespace {

// The action, once what was given keeps to the declaration's rules.
outcome::Result<int> runAction(const App& app, const Context& ctx) {
    if (!app.nothingAfterSeparator.empty() && ctx.Separated() && ctx.Positionals().empty() &&
        !(app.positionalsAreFilesOf && Given(ctx, *app.positionalsAreFilesOf)))
        return std::unexpected(outcome::Failure(std::string(app.nothingAfterSeparator)));
    if (auto r = CheckGiven(app.flags, app.exclusions, ctx); !r)
        return std::unexpected(outcome::Failure(r.error().message));
    return app.action(ctx);
}

}  // namespace

outcome::Result<int> Run(const App& app, std::string_view shownName, std::span<const std::string> argv,
                         HelpOutput out) {
    std::vector<Flag> flags;
    flags.reserve(app.flags.size() + 2);
    flags.insert(flags.end(), app.flags.begin(), app.flags.end());
    flags.push_back(kHelpFlag);
    RootScreenExtras extras = app.screen;
    if (!app.version.empty()) {
        flags.push_back(kVersionFlag);
        extras.afterHelp.push_back(kVersionFlag);
    }
    const HelpOutput versionOut = out;
    HelpPrinter help(std::string(shownName), app.description, app.flags, std::move(out), std::move(extras));

    std::span<const std::string> args = argv.empty() ? argv : argv.subspan(1);
    auto ctx = Parse(flags, args);
    if (!ctx) {
        help.WriteUsageError(0, ctx.error().message);
        return std::unexpected(ctx.error());
    }
    if (ctx->Bool(kHelpFlag)) return byHelpFlag(help.AnswerHelpRequest(0, topicOf(*ctx)));
    if (!app.version.empty() && ctx->Bool(kVersionFlag))
        return outcome::Finished(versionOut.write(std::string(shownName) + " " + std::string(app.version) + "\n"));
    if ((app.argumentsAfterSeparator && ctx->Separated()) || ctx->Positionals().empty() ||
        !IsHelpCommandWord(ctx->Positionals()[0]))
        return runAction(app, *ctx);

    help.HelpCommandRan();
    const Flag helpFlags[] = {kHelpFlag};
    // Where the arguments after the current help command word start.
    std::size_t next = args.size() - ctx->Positionals().size() + 1;
    for (int level = 1;; ++level) {
        auto sub = Parse(helpFlags, args.subspan(next));
        if (!sub) {
            help.WriteUsageError(level, sub.error().message);
            return std::unexpected(sub.error());
        }
        if (sub->Bool(kHelpFlag)) return byHelpFlag(help.AnswerHelpRequest(level, topicOf(*sub)));
        if (sub->Positionals().empty() || !IsHelpCommandWord(sub->Positionals()[0]))
            return outcome::Finished(help.AnswerHelpRequest(level, topicOf(*sub)));
        next = args.size() - sub->Positionals().size() + 1;
    }
}

}  // namespace cli
