// --rekey: the text written again under the new key settings (with any -s and -u made
// to it), the new key known to be good before the file is read.
#include "common/keys/program_keys.hpp"
#include "editing.hpp"
#include "modes.hpp"

namespace editing {

outcome::Result<int> RunRekey(const cli::Context& ctx) {
    if (ctx.Text(flag::kInputFile).empty()) return std::unexpected(outcome::Failure(std::string(kNoInputFile)));
    // Without new key settings, ENV_ENCRYPTOR_FORMAT=2 or 2-only moves the file to format 2
    // under its current key.
    const auto format = keyring::FormatSetting();
    if (!format) return std::unexpected(outcome::Failure(format.error()));
    if (utils::WritesFormat2(*format) && !keyring::AnyGiven(utils::KeyRole::New))
        return RewriteFile(ctx, std::nullopt, true);
    auto cipher = keyring::ProgramCipher(utils::kNewKeySettings);
    if (!cipher) return std::unexpected(outcome::Failure(cipher.error()));
    return RewriteFile(ctx, std::move(*cipher), true);
}

}  // namespace editing
