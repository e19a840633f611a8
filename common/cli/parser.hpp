// The argument parser: flags with long and one-letter names, read up to the first
// positional argument; text, list and boolean values.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/utils/error.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/system/secret_strings.hpp"

namespace cli {

using utils::Result;

// Ordered: repeatable, each value as given (no splitting, no trimming), the values of all
// such flags kept in the order of the command line.
enum class FlagKind { Text, List, Bool, Ordered };

struct Flag {
    std::string_view name;
    std::string_view alias;
    FlagKind kind;
    std::string_view usage;
};

inline constexpr Flag kHelpFlag{"help", "h", FlagKind::Bool, "show help"};

// What a parse gives the action: values by long name, and the positional arguments.
class Context {
public:
    Context() = default;
    Context(Context&&) = default;
    Context& operator=(Context&&) = default;

    // Values are asked for by the flag's declaration itself, so that an action cannot ask
    // for a flag by a name that no declaration has.
    // The value of a text flag, or empty when it was not given.
    const std::string& Text(const Flag& flag) const;
    // Whether a text flag was given at all (also with an empty value).
    bool Has(const Flag& flag) const { return texts_.contains(flag.name); }
    // The items of a list flag, or none when it was not given.
    std::span<const std::string> List(const Flag& flag) const;
    bool Bool(const Flag& flag) const;
    std::span<const std::string> Positionals() const { return positionals_; }
    // The values of the ordered flags, in command-line order, each with its flag's long name.
    struct Ordered {
        std::string_view flag;
        const std::string* value;
    };
    std::span<const Ordered> OrderedValues() const { return ordered_; }
    // Whether "--" ended the flags (the positional arguments are those after it).
    bool Separated() const { return separated_; }

private:
    friend Result<Context> Parse(std::span<const Flag>, std::span<const std::string>);
    std::map<std::string, std::string, std::less<>> texts_;
    // Variable pairs carry secret values.
    std::map<std::string, utils::SecretStrings, std::less<>> lists_;
    std::map<std::string, bool, std::less<>> bools_;
    std::span<const std::string> positionals_;  // a view of the parsed arguments
    bool separated_ = false;
    utils::SecretStrings orderedStorage_;  // values of the ordered flags (they may be secrets)
    std::vector<Ordered> ordered_;
};

// Parses args (the arguments after the program name or a command word) against
// flags. The error's message is the parse message, without a line end.
Result<Context> Parse(std::span<const Flag> flags, std::span<const std::string> args);

// "true"/"false" in the forms a boolean flag accepts.
std::optional<bool> ParseBool(std::string_view v);

}  // namespace cli
