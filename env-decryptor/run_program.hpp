// Running a program with the variables of an env text: the environment it gets.
#pragma once

#include <span>
#include <string>

#include "common/system/secret_strings.hpp"
#include "env_file.hpp"

namespace decryption {

// The environment of a program run: the inherited entries ("NAME=value") without any
// entry of a name the file sets, then every variable of the file, and the two
// key-material settings left out unless the file sets them. Nothing else is added or
// removed. With ignoreCase (Windows) names that differ only in case are one name, and
// of two such variables of the file the later wins.
utils::SecretStrings MergeEnvironment(std::span<const std::string> inherited, std::span<const EnvVar> vars,
                                      bool ignoreCase);

}  // namespace decryption
