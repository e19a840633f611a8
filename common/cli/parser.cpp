// Flag reading: one pass from left to right, stopping at the first positional argument.
#include "common/cli/parser.hpp"

#include <algorithm>
#include <bitset>
#include <optional>

#include "common/core/utils/secure_bytes.hpp"
#include "common/text/text.hpp"

namespace cli {
namespace {

// Text returns a reference, so the empty answer needs an object that outlives the call.
const std::string kEmpty;

// The dashes are already gone, so "-help" and "--h" match too. Parse rejects empty names, so a
// flag's empty alias is never matched.
const Flag* findFlag(std::span<const Flag> flags, std::string_view name) {
    for (const Flag& f : flags)
        if (f.name == name || f.alias == name) return &f;
    return nullptr;
}

// At least the number of pieces all list values together can make.
std::size_t pieceBound(std::span<const std::string> args) {
    // A value with c commas makes c + 1 pieces: "a,b" and "c" give a bound of 3.
    std::size_t n = 0;
    for (const std::string& a : args) n += 1 + static_cast<std::size_t>(std::count(a.begin(), a.end(), ','));
    return n;
}

}  // namespace

// Other spellings, such as "yes", "tRUE" or the empty text, give no value, which Parse turns into
// an error.
std::optional<bool> ParseBool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
    return std::nullopt;
}

const std::string& Context::Text(const Flag& flag) const {
    auto it = texts_.find(flag.name);
    return it == texts_.end() ? kEmpty : it->second;
}

std::span<const std::string> Context::List(const Flag& flag) const {
    auto it = lists_.find(flag.name);
    if (it == lists_.end()) return {};
    return it->second;
}

std::vector<std::string_view> Context::Values(const Flag& flag) const {
    std::vector<std::string_view> values;
    for (const Ordered& o : ordered_)
        if (o.flag == flag.name) values.push_back(*o.value);
    return values;
}

bool Context::Bool(const Flag& flag) const {
    auto it = bools_.find(flag.name);
    return it != bools_.end() && it->second;
}

// The result holds views of args (the positionals) and of the names in flags, so both must outlive
// it. When a flag is repeated, the last text or boolean wins, while list and ordered values add
// up.
Result<Context> Parse(std::span<const Flag> flags, std::span<const std::string> args) {
    Context ctx;
    // Which forms of each flag were used (a program declares a handful of flags; past 64
    // the two-forms check would not see them).
    std::bitset<64> usedLong, usedAlias;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        // A lone "-" counts as positional. The argument that stops the loop here is not consumed,
        // unlike "--" below.
        if (arg.size() < 2 || arg[0] != '-') break;
        if (arg == "--") {
            ++i;
            ctx.separated_ = true;
            break;
        }
        // One dash or two mean the same; a third stays in the name and is refused by the next
        // check.
        std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') return utils::Fail("bad flag syntax: " + arg);
        std::optional<std::string_view> attached;
        // Splits at the first "=" only, so "--set=A=B" gives the name set and the value "A=B".
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            attached = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Flag* flag = findFlag(flags, name);
        if (!flag) return utils::Fail("flag provided but not defined: -" + std::string(name));
        ++i;
        if (flag->kind == FlagKind::Bool) {
            // A boolean never takes the next argument: in "-h false" the word false is left as a
            // positional.
            bool value = true;
            if (attached) {
                auto b = ParseBool(*attached);
                if (!b)
                    return utils::Fail("invalid boolean value " + text::Quote(*attached) + " for -" +
                                       std::string(name) + ": parse error");
                value = *b;
            }
            ctx.bools_[std::string(flag->name)] = value;
        } else {
            std::string_view value;
            if (attached) {
                value = *attached;
            } else {
                if (i >= args.size()) return utils::Fail("flag needs an argument: -" + std::string(name));
                // Taken whatever it looks like, so a value may start with a dash.
                value = args[i++];
            }
            if (flag->kind == FlagKind::Text) {
                ctx.texts_[std::string(flag->name)] = std::string(value);
            } else if (flag->kind == FlagKind::Ordered) {
                // Sized for every argument at the first value, so that the views stay valid.
                if (ctx.orderedStorage_.empty()) ctx.orderedStorage_.reserve(args.size());
                // Each value uses up at least one argument, so the reserved args.size() is enough
                // and the stored pointers are not moved by growth.
                ctx.ordered_.push_back({flag->name, &ctx.orderedStorage_.emplace_back(value)});
            } else {
                // An earlier list under this name is kept, so a repeated flag appends to it.
                auto [it, added] = ctx.lists_.try_emplace(std::string(flag->name));
                auto& list = it->second;
                // Room for every piece any argument could add, so the list never grows.
                if (added) list.reserve(pieceBound(args));
                // Empty pieces are kept: "a, b," gives "a", "b" and an empty item, and an empty
                // value gives one empty item.
                for (;;) {
                    auto comma = value.find(',');
                    list.emplace_back(text::TrimWhiteSpace(value.substr(0, comma)));
                    if (comma == std::string_view::npos) break;
                    value.remove_prefix(comma + 1);
                }
            }
        }
        // findFlag returns a pointer into flags, so the difference is the flag's index.
        std::size_t index = static_cast<std::size_t>(flag - flags.data());
        if (index < usedLong.size()) (name == flag->name ? usedLong : usedAlias)[index] = true;
    }
    // Checked after the whole pass, so a syntax error is reported first. Repeating one form is
    // allowed; only mixing the long name and the alias fails.
    for (std::size_t f = 0; f < flags.size(); ++f)
        if (usedLong[f] && usedAlias[f])
            return utils::Fail("Cannot use two forms of the same flag: " + std::string(flags[f].alias) + " " +
                               std::string(flags[f].name));
    // Run works out from the length of this tail where the words after a help command start, so it
    // must reach to the end of args.
    ctx.positionals_ = args.subspan(i);
    return ctx;
}

bool Given(const Context& ctx, const Flag& flag) {
    switch (flag.kind) {
        case FlagKind::Text:
            return ctx.Has(flag);
        case FlagKind::List:
            return !ctx.List(flag).empty();
        case FlagKind::Bool:
            return ctx.Bool(flag);
        case FlagKind::Ordered:
            break;
    }
    const auto ordered = ctx.OrderedValues();
    return std::any_of(ordered.begin(), ordered.end(), [&](const Context::Ordered& o) { return o.flag == flag.name; });
}

namespace {

std::string shownFlag(const Flag& flag) {
    std::string shown = flag.alias.empty() ? "--" : "-";
    return shown.append(flag.alias.empty() ? flag.name : flag.alias);
}

// How a member given shows in a message; none where it is not given.
std::optional<std::string> shownIfGiven(const Context& ctx, const Excluded& member) {
    if (!member.positionals.empty())
        return ctx.Positionals().empty() || (member.positionalsAreFilesOf && Given(ctx, *member.positionalsAreFilesOf))
                   ? std::nullopt
                   : std::optional<std::string>(member.positionals);
    for (const auto& o : ctx.OrderedValues())
        for (const Flag* f : member.flags)
            if (f->kind == FlagKind::Ordered && o.flag == f->name) return shownFlag(*f);
    for (const Flag* f : member.flags)
        if (Given(ctx, *f)) return shownFlag(*f);
    return std::nullopt;
}

}  // namespace

Result<void> CheckGiven(std::span<const Flag> flags, std::span<const Exclusion> exclusions, const Context& ctx) {
    for (const Flag& f : flags) {
        if (f.values.empty() || !ctx.Has(f)) continue;
        const std::string& v = ctx.Text(f);
        if (std::find(f.values.begin(), f.values.end(), v) != f.values.end()) continue;
        std::string message = "unknown ";
        message.append(f.name).append(": ").append(v).append(" (");
        for (std::size_t i = 0; i < f.values.size(); ++i) message.append(i == 0 ? "" : ", ").append(f.values[i]);
        return utils::Fail(message + ")");
    }
    for (const Exclusion& e : exclusions) {
        std::optional<std::string> first;
        for (std::size_t i = 0; i < e.members.size(); ++i) {
            auto shown = shownIfGiven(ctx, e.members[i]);
            if (!shown) {
                if (i == 0 && e.kind == Exclusion::Kind::FirstAgainstTheRest) break;
                continue;
            }
            if (first) return utils::Fail(*first + " and " + *shown + " exclude each other");
            first = std::move(shown);
        }
    }
    return {};
}

}  // namespace cli
