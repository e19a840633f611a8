// Running a program with the variables of an env text: the environment it gets.
#pragma once

#include <span>
#include <vector>

#include "common/envfile/env_file.hpp"

namespace decryption {

using envfile::EnvVar;

// The environment of a program run: the inherited entries ("NAME=value") without any
// entry of a name the file sets, then every variable of the file, and the key settings
// (every name of the cipher package's list) left out unless the file sets them. Nothing
// else is added or removed. With ignoreCase (Windows) names that differ only in case are one name, and
// of two such variables of the file the later wins.
// Each entry is a string ended by a NUL, as exec takes it: an inherited one is the entry
// as given, a variable of the file its "NAME=value" in storage, which is made here in one
// piece, so that the entries stay valid while it lives.
std::vector<const char*> MergeEnvironment(std::span<const char* const> inherited, std::span<const EnvVar> vars,
                                          bool ignoreCase, utils::SecureBytes& storage);

}  // namespace decryption
