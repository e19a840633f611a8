// The one large block that is let go already wiped.
#include "common/core/utils/secure_bytes.hpp"

namespace utils {
namespace {
thread_local const void* wiped = nullptr;
}  // namespace

void MarkWiped(const void* p) noexcept { wiped = p; }

bool TakenAsWiped(const void* p) noexcept {
    if (p == nullptr || p != wiped) return false;
    wiped = nullptr;
    return true;
}

}  // namespace utils
