// Pair lines: key and value split at the first "=", each trimmed, nothing escaped.
#include "parse_envs.hpp"

#include "common/text/text.hpp"

namespace encryption {

utils::Result<void> ParseEnvironmentVariables(std::span<const std::string> pairs, utils::SecureBytes& lines) {
    // An offset, not an iterator, since the appends below may reallocate the buffer.
    const std::size_t start = lines.size();
    for (const std::string& pair : pairs) {
        auto eq = pair.find('=');
        if (eq == std::string::npos) {
            // Drops the lines of earlier pairs too, not just this one's.
            lines.resize(start);
            return utils::Fail("invalid env format: " + pair + "\n");
        }
        std::string_view key = text::TrimWhiteSpace(std::string_view(pair).substr(0, eq));
        // For "A=", eq + 1 equals the pair's size, so substr gives an empty value; "A=b=c" gives
        // "b=c".
        std::string_view value = text::TrimWhiteSpace(std::string_view(pair).substr(eq + 1));
        lines.insert(lines.end(), key.begin(), key.end());
        lines.push_back('=');
        lines.insert(lines.end(), value.begin(), value.end());
        // Adds at most pair.size() + 1 bytes, the room PrepareEnvData reserves.
        lines.push_back('\n');
    }
    return {};
}

}  // namespace encryption
