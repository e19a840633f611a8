// The same checks and messages as utils::NewCipher: a setting that is not there counts
// as an empty one.
#include "common/system/key_settings.hpp"

#include <array>

#include "common/system/system.hpp"

namespace sys {

utils::Result<utils::Cipher> NewCipherFromSettings() {
    constexpr std::array<const char*, 2> names = {utils::kKeyMaterialSetting, utils::kKeyMaskSetting};
    std::array<std::optional<utils::SecureBytes>, 2> values;
    ReadSettings(names, values);
    auto text = [](const std::optional<utils::SecureBytes>& v) { return v ? utils::AsText(*v) : std::string_view(); };
    return utils::NewCipherWithKeyMaterial(text(values[0]), text(values[1]));
}

}  // namespace sys
