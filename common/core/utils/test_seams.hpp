// Test seams of the cipher package: compiled only into the library the project's own
// tests link (env_cipher_test_seams); the installed library and headers carry none.
#pragma once

#ifndef ENV_CIPHER_TEST_SEAMS
#error "test seams are for the project's own test build"
#endif

#include <cstddef>
#include <span>

#include "common/core/utils/error.hpp"

namespace utils {

// Called by Wipe with each block just after it is wiped (before a buffer is freed).
using WipeObserver = void (*)(const void* p, std::size_t n);
extern WipeObserver wipeObserver;

// When set, FillRandom calls it instead of the system source.
using RandomSource = Result<void> (*)(std::span<unsigned char> out);
extern RandomSource randomSourceOverride;

// When set and true, the copy of a text's first bytes that a key is tried on fails as an
// allocation without memory does (std::bad_alloc).
using AllocationFault = bool (*)();
extern AllocationFault keyTrialAllocationFails;

}  // namespace utils
