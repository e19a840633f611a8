// --rekey: the text written again under the new key settings (with any -s and -u made
// to it), the new key known to be good before the file is read; of several files, each
// in turn with the keys read once, a line for each.
#include "common/core/utils/base64.hpp"
#include "common/envfile/encrypted_text.hpp"
#include "common/keys/program_keys.hpp"
#include "common/system/system.hpp"
#include "editing.hpp"
#include "modes.hpp"
#include "write_back.hpp"

namespace editing {
namespace {

// A file that the run's keys do not read, against the new key: not under it, under it
// already in the format it would be written in, or under it in another format, and then
// written in that one (the turn and the comparison as for any write).
enum class UnderTheNewKey { No, Unchanged, Written };
utils::Result<UnderTheNewKey> underTheNewKey(const std::string& name, const utils::Cipher& newKey,
                                             std::optional<utils::Keys>& keys) {
    utils::SecureBytes content;
    if (!sys::ReadWholeFile(name, content)) return UnderTheNewKey::No;
    auto plain = newKey.DecryptAES(utils::AsText(content));
    if (!plain || !utils::CheckDecryptedText(utils::AsText(*plain)) || !envfile::ReadsAsEnvText(utils::AsText(*plain)))
        return UnderTheNewKey::No;
    Read read;
    read.format =
        utils::AsText(content).starts_with(utils::kFormat2Prefix) ? utils::FileFormat::Two : utils::FileFormat::One;
    read.encrypted.emplace(std::move(content));
    if (FormatToWrite(read.format, keys->Format(), true) == read.format) return UnderTheNewKey::Unchanged;
    read.text = std::move(*plain);
    read.keys = std::move(keys);
    utils::SecureBytes now;
    auto found = TryWriteBack(name, read, utils::AsText(read.text), now, &newKey, true);
    keys = std::move(read.keys);
    if (!found) return std::unexpected(found.error());
    if (*found == Found::Busy) return utils::Fail(BusyMessage(name));
    if (*found != Found::Same) return utils::Fail(ChangedMessage(name));
    return UnderTheNewKey::Written;
}

// Whether a failure before the keys were made was the keys' (the file itself decodes).
bool keysFailed(const std::string& name) {
    utils::SecureBytes content;
    return sys::ReadWholeFile(name, content) && envfile::DecodeEncryptedText(name, content);
}

outcome::Result<int> rekeyEach(std::span<const std::string_view> names, const RewriteRequest& request) {
    std::optional<utils::Keys> keys;
    bool failed = false;
    for (const std::string_view shown : names) {
        const std::string name(shown);
        std::string line = "rekeyed " + name;
        auto r = RewriteOne(name, request, keys);
        if (!r && !keys && keysFailed(name)) return std::unexpected(r.error());
        if (!r) {
            auto under = keys && request.newKey ? underTheNewKey(name, *request.newKey, keys)
                                                : utils::Result<UnderTheNewKey>(UnderTheNewKey::No);
            if (!under || *under == UnderTheNewKey::No) {
                const std::string& why = under ? r.error().message : under.error().message;
                line = "failed " + name + ": " + envfile::WithoutName(why, name);
                failed = true;
            } else if (*under == UnderTheNewKey::Unchanged) {
                line = "unchanged " + name + ": already under the new key";
            }
        }
        if (auto w = sys::WriteText(line + "\n"); !w) return std::unexpected(outcome::Failure(w.error()));
    }
    return outcome::Code(failed ? outcome::Status::Failure : outcome::Status::Success);
}

}  // namespace

outcome::Result<int> RunRekey(const cli::Context& ctx) {
    const auto names = ctx.Values(flag::kInputFile);
    if (names.empty() || std::find(names.begin(), names.end(), "") != names.end())
        return std::unexpected(outcome::Failure(std::string(kNoInputFile)));
    if (names.size() > 1 && (cli::Given(ctx, flag::kSet) || cli::Given(ctx, flag::kUnset)))
        return std::unexpected(outcome::Failure("several -i files are re-keyed as they are: -s and -u take one file"));
    // Without new key settings, ENV_ENCRYPTOR_FORMAT=2 or 2-only moves the files to format 2
    // under their current key.
    const auto format = keyring::FormatSetting();
    if (!format) return std::unexpected(outcome::Failure(format.error()));
    std::optional<utils::Cipher> newKey;
    if (!utils::WritesFormat2(*format) || keyring::AnyGiven(utils::KeyRole::New)) {
        auto cipher = keyring::ProgramCipher(utils::kNewKeySettings);
        if (!cipher) return std::unexpected(outcome::Failure(cipher.error()));
        newKey.emplace(std::move(*cipher));
    }
    if (names.size() == 1) return RewriteFile(ctx, newKey, true);
    auto request = RequestOf(ctx, newKey, true);
    if (!request) return std::unexpected(outcome::Failure(request.error()));
    return rekeyEach(names, *request);
}

}  // namespace editing
