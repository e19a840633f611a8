// The write-back that every changing mode shares.
#include "write_back.hpp"

#include "common/core/utils/base64.hpp"
#include "common/keys/program_keys.hpp"
#include "editing.hpp"

namespace editing {
namespace {

// How long a write waits for another run's write to the same file.
constexpr long long kTurnWaitMs = 10'000;

}  // namespace

namespace {

utils::Result<void> readInto(Read& read, const std::string& name, bool mustExist, envfile::Reading reading) {
    utils::SecureBytes buffer;
    auto r = sys::ReadWholeFile(name, buffer);
    // A file that another run made just after the read failed is read.
    const bool absent = !r && !mustExist && sys::Absent(name);
    if (!r && !mustExist && !absent) {
        buffer.clear();
        r = sys::ReadWholeFile(name, buffer);
    }
    if (!r) {
        // A file that is not there yet is edited from an empty text (and then made); the
        // key that will encrypt it is known to be good before anything else happens.
        if (!absent) return std::unexpected(r.error());
        if (read.keys) return {};
        auto made = keyring::ProgramKeys();
        if (!made) return std::unexpected(made.error());
        read.keys.emplace(std::move(*made));
        return {};
    }
    read.encrypted.emplace(utils::AsText(buffer));
    // Format 1 is read whatever the setting: old branches and history still merge.
    auto plain = envfile::DecryptEncryptedText(name, buffer, read.keys, reading, envfile::TwoOnly::Ignored);
    if (!plain) return std::unexpected(plain.error());
    read.text.assign(plain->text.begin(), plain->text.end());
    read.format = plain->format;
    return {};
}

}  // namespace

utils::Result<Read> ReadAndDecrypt(const std::string& name, bool mustExist, envfile::Reading reading,
                                   std::optional<utils::Keys>* keys) {
    Read read;
    if (keys) read.keys = std::move(*keys);
    if (auto r = readInto(read, name, mustExist, reading); !r) {
        if (keys) *keys = std::move(read.keys);
        return std::unexpected(r.error());
    }
    return read;
}

utils::FileFormat FormatToWrite(utils::FileFormat read, utils::FormatSetting setting, bool rekey) {
    using utils::FormatSetting;
    if (utils::WritesFormat2(setting)) return utils::FileFormat::Two;
    if (rekey && setting == FormatSetting::One) return utils::FileFormat::One;
    return read;
}

utils::Result<void> WriteEncrypted(const std::string& name, const utils::Cipher& cipher, std::string_view text,
                                   utils::FileFormat format, const sys::WriteTurn* turn) {
    std::string encoded;
    if (format == utils::FileFormat::Two) {
        auto sealed = cipher.EncryptFormat2(utils::AsBytes(text));
        if (!sealed) return std::unexpected(sealed.error());
        encoded = std::move(*sealed);
    } else {
        utils::SecureBytes raw(utils::kIvSize);
        raw.insert(raw.end(), text.begin(), text.end());
        if (auto r = cipher.EncryptRawInPlace(raw); !r) return std::unexpected(r.error());
        encoded = utils::Base64Encode(utils::AsText(raw));
    }
    return sys::WriteWholeFile(name, kTemporaryPrefix, utils::AsBytes(encoded), nullptr, sys::Durability::Durable,
                               turn);
}

// From the comparison to the rename the run holds its turn on the file, so that no other
// writer comes between.
utils::Result<Found> TryWriteBack(const std::string& name, const Read& read, std::string_view text,
                                  utils::SecureBytes& now, const utils::Cipher* cipherToUse, bool rekey) {
    auto turn = sys::TakeWriteTurn(name, kTurnWaitMs, [&] {
        if (sys::IsTerminal(sys::Stream::Err))
            (void)sys::WriteStream(sys::Stream::Err, "waiting for another run that is changing " + name + "\n");
    });
    if (!turn) return Found::Busy;
    now.clear();
    auto again = sys::ReadWholeFile(name, now);
    if (!again && read.encrypted && sys::Absent(name)) return Found::Removed;
    const bool same = read.encrypted ? again && utils::AsText(now) == *read.encrypted : !again;
    if (!same) return Found::Changed;
    const utils::FileFormat format = FormatToWrite(read.format, read.keys->Format(), rekey);
    if (auto r = WriteEncrypted(name, cipherToUse ? *cipherToUse : read.keys->Current(), text, format, &*turn); !r) {
        // A file that another run made meanwhile is a change like any other.
        if (!read.encrypted && !sys::Absent(name)) return Found::Changed;
        return std::unexpected(r.error());
    }
    return Found::Same;
}

std::string ChangedMessage(const std::string& name) {
    return name + " changed while it was being edited: nothing written";
}
std::string BusyMessage(const std::string& name) { return name + " is being changed by another run: nothing written"; }

std::optional<std::string> ShortTextRefusal(std::string_view name, std::size_t n, bool force,
                                            utils::FileFormat format) {
    if (n == 0 || n >= kShortestTold || force || format == utils::FileFormat::Two) return std::nullopt;
    return std::string(name) + ": a text of " + std::to_string(n) +
           " bytes cannot be told from a wrong key's output: check it with env-decryptor -i " + std::string(name) +
           ", then repeat with --force";
}

}  // namespace editing
