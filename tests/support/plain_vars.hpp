// The variables of a reading as plain name and value pairs, for the tests' comparisons.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/envfile/env_file.hpp"

namespace testing_support {

using Vars = std::vector<std::pair<std::string, std::string>>;

inline Vars plain(const envfile::EnvVars& vars) {
    Vars out;
    for (const auto& v : vars) out.emplace_back(std::string(v.name), std::string(utils::AsText(v.value)));
    return out;
}

}  // namespace testing_support
