// The test seams' settings, none set: compiled into the test build's library alone.
#include "common/core/utils/test_seams.hpp"

namespace utils {

WipeObserver wipeObserver = nullptr;
RandomSource randomSourceOverride = nullptr;
AllocationFault keyTrialAllocationFails = nullptr;

}  // namespace utils
