// What the fuzz targets of the merge share: their inputs' parts, and a text's values by
// name as the grammar reads them.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

#include "common/envfile/env_file.hpp"

namespace fuzzing {

using Values = std::map<std::string, std::string, std::less<>>;

// The input cut at its 0x01 bytes into N parts (the last ones empty where it has fewer).
template <std::size_t N>
std::array<std::string_view, N> partsOf(const unsigned char* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::array<std::string_view, N> parts;
    for (auto& p : parts) {
        const auto cut = all.find('\x01');
        p = all.substr(0, cut);
        all.remove_prefix(cut == std::string_view::npos ? all.size() : cut + 1);
    }
    return parts;
}

inline std::optional<Values> valuesOf(std::string_view text, envfile::Markers markers) {
    auto vars = envfile::ParseEnvText(text, false, nullptr, markers);
    if (!vars) return std::nullopt;
    Values out;
    for (const auto& v : *vars) out.emplace(std::string(v.name), std::string(utils::AsText(v.value)));
    return out;
}

}  // namespace fuzzing
