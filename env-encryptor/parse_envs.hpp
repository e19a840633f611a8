// The variable pairs given on the command line, as KEY=VALUE lines of the env text.
#pragma once

#include <span>
#include <string>

#include "common/core/utils/error.hpp"
#include "common/core/utils/secure_bytes.hpp"

namespace encryption {

// Appends one "KEY=VALUE\n" line per pair to lines (key and value trimmed of white
// space). A pair without "=" fails with "invalid env format: PAIR\n" and leaves lines
// as it was.
utils::Result<void> ParseEnvironmentVariables(std::span<const std::string> pairs, utils::SecureBytes& lines);

}  // namespace encryption
