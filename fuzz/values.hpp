// What the fuzz targets of the merge share: a text's values by name, as the grammar reads them.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/envfile/env_file.hpp"

namespace fuzzing {

using Values = std::map<std::string, std::string, std::less<>>;

inline std::optional<Values> valuesOf(std::string_view text, envfile::Markers markers) {
    auto vars = envfile::ParseEnvText(text, false, nullptr, markers);
    if (!vars) return std::nullopt;
    Values out;
    for (const auto& v : *vars) out.emplace(std::string(v.name), std::string(utils::AsText(v.value)));
    return out;
}

}  // namespace fuzzing
