// --rekey: the text written again under the new key settings (with any -s and -u made
// to it), the new key known to be good before the file is read.
#include "common/keys/program_keys.hpp"
#include "editing.hpp"
#include "modes.hpp"

namespace editing {

outcome::Result<int> RunRekey(const cli::Context& ctx) {
    if (ctx.Text(flag::kInputFile).empty()) return std::unexpected(outcome::Failure(std::string(kNoInputFile)));
    auto cipher = keyring::ProgramCipher(utils::kNewKeySettings);
    if (!cipher) return std::unexpected(outcome::Failure(cipher.error()));
    return RewriteFile(ctx, std::move(*cipher));
}

}  // namespace editing
