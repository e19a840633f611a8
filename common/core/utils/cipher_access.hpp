// What the package's own files may do with a Cipher that a service may not (not installed).
#pragma once

#include <string>
#include <string_view>

#include "common/core/utils/cipher.hpp"

namespace utils {

struct CipherAccess {
    // The cipher of two setting values, or the message of the first fault, naming the
    // settings in names and, where a value came from a file, that file.
    static Result<Cipher> Make(std::string_view material, std::string_view mask, KeySettings names,
                               const std::string& materialFrom, const std::string& maskFrom);
    static bool SameKey(const Cipher& a, const Cipher& b);
};

}  // namespace utils
