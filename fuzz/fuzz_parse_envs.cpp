// Variable pairs (the input cut at line feeds, each piece trimmed as the list flag
// does): the pair lines, or the message for the first pair without "=".
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text/text.hpp"
#include "parse_envs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> pairs;
    for (;;) {
        auto lf = in.find('\n');
        pairs.emplace_back(text::TrimWhiteSpace(in.substr(0, lf)));
        if (lf == std::string_view::npos) break;
        in.remove_prefix(lf + 1);
    }
    utils::SecureBytes lines;
    auto r = encryption::ParseEnvironmentVariables(pairs, lines);
    bool allHaveEquals = true;
    for (const auto& p : pairs) allHaveEquals = allHaveEquals && p.find('=') != std::string::npos;
    if (r.has_value() != allHaveEquals) std::abort();
    if (!r) {
        if (!lines.empty() || r.error().message.rfind("invalid env format: ", 0) != 0 ||
            r.error().message.back() != '\n')
            std::abort();
        return 0;
    }
    // One line per pair, key and value trimmed.
    std::string_view text = utils::AsText(lines);
    std::size_t count = 0;
    while (!text.empty()) {
        auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        auto eq = line.find('=');
        if (eq == std::string_view::npos) std::abort();
        std::string_view key = line.substr(0, eq);
        if (text::TrimWhiteSpace(key) != key) std::abort();
        text.remove_prefix(lf + 1);
        ++count;
    }
    if (count != pairs.size()) std::abort();  // no pair holds a line feed: one line each
    return 0;
}
