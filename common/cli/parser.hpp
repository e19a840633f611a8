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
#include "common/core/utils/secret_strings.hpp"
#include "common/core/utils/secure_bytes.hpp"

namespace cli {

using utils::Result;

// Ordered: repeatable, each value as given (no splitting, no trimming), the values of all
// such flags kept in the order of the command line.
enum class FlagKind { Text, List, Bool, Ordered };

// What a flag's value is, for the completions that the declarations make: a file (any, an
// env file, an encrypted one), the name of a variable of the file of -i, or text.
enum class Completes { Text, File, EnvFile, EncryptedFile, VariableName };

// A text made at compile time, of at most N bytes: a screen's line built from a list.
template <std::size_t N>
struct ConstText {
    char bytes[N]{};
    std::size_t size = 0;
    constexpr ConstText& Append(std::string_view s) {
        for (const char c : s) bytes[size++] = c;
        return *this;
    }
    // The names as a sentence lists them: "a, b or c".
    constexpr ConstText& AppendListed(std::span<const std::string_view> names) {
        for (std::size_t i = 0; i < names.size(); ++i)
            Append(i == 0 ? "" : i + 1 == names.size() ? " or " : ", ").Append(names[i]);
        return *this;
    }
    constexpr std::string_view View() const { return {bytes, size}; }
};

struct Flag {
    std::string_view name;
    std::string_view alias;
    FlagKind kind;
    std::string_view usage;
    // What a completion shows of it, where that is shorter than usage (none: usage).
    std::string_view brief = {};
    // What the man page calls the value ("file", "name=value"), and what it is.
    std::string_view valueName = {};
    Completes completes = Completes::Text;
    // The values a text flag takes (none: any): another fails, "unknown NAME: VALUE (A,
    // B, ...)", once the parse is done.
    std::span<const std::string_view> values = {};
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
    // The values of one ordered flag, in command-line order.
    std::vector<std::string_view> Values(const Flag& flag) const;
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

// Whether flag was given on the command line (a boolean one: as true).
bool Given(const Context& ctx, const Flag& flag);

// One side of an exclusion: some flags, given when any of them is, shown by the first of
// them given ("-x", or "--name" without a short form; of ordered flags, the first on the
// command line), or the positional arguments, shown as positionals says.
// (Declared as constant tables: a run builds nothing of them.)
struct Excluded {
    std::span<const Flag* const> flags;
    std::string_view positionals = {};
    // With positionals: a flag whose files the positional arguments are when it is given
    // (then they are not this member).
    const Flag* positionalsAreFilesOf = nullptr;
};
// Flags that exclude each other: at most one of the members given (EachOther), or none
// of the others with the first (FirstAgainstTheRest).
struct Exclusion {
    enum class Kind { EachOther, FirstAgainstTheRest } kind;
    std::span<const Excluded> members;
};

// Whether what ctx holds keeps to the flags' values and to the exclusions, each in its
// order: the first that it breaks gives its message ("A and B exclude each other": the
// first member given and the next).
Result<void> CheckGiven(std::span<const Flag> flags, std::span<const Exclusion> exclusions, const Context& ctx);

// "true"/"false" in the forms a boolean flag accepts.
std::optional<bool> ParseBool(std::string_view v);

}  // namespace cli
