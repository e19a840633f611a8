// The env-file grammar on any bytes: never a crash; every name it gives is a valid name,
// given once; an error names a line of the text and nothing of its content.
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "env_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = decryption::ParseEnvText(text);
    if (!r) {
        const std::string& m = r.error().message;
        constexpr std::string_view prefix = "env text line ";
        if (!m.starts_with(prefix)) std::abort();
        std::size_t digits = m.find(':', prefix.size());
        if (digits == std::string::npos) std::abort();
        const std::size_t line = std::stoul(m.substr(prefix.size(), digits - prefix.size()));
        if (line < 1 || line > static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1) std::abort();
        const std::string reason = m.substr(digits + 2);
        if (reason != "missing \"=\"" && reason != "invalid name" && reason != "unterminated quote" &&
            reason != "text after closing quote")
            std::abort();
        return 0;
    }
    std::set<std::string> seen;
    for (const auto& v : *r) {
        if (!decryption::IsEnvName(v.name) || !seen.insert(v.name).second) std::abort();
        if (text.find(v.name) == std::string_view::npos) std::abort();
    }
    return 0;
}
