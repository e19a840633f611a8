// The write-back that every changing mode shares.
#include "write_back.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "common/core/utils/base64.hpp"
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
        return envfile::MakeKeys(read.keys);
    }
    // The file's bytes are kept as they were read (to compare with the file before the
    // write), and decoded from there into the text's buffer, where it is decrypted: no
    // further copy of a large text.
    const std::string_view encrypted = utils::AsText(read.encrypted.emplace(std::move(buffer)));
    auto format = envfile::DecodeEncryptedText(name, encrypted, read.text);
    if (!format) return std::unexpected(format.error());
    if (auto r = envfile::MakeKeys(read.keys); !r) return std::unexpected(r.error());
    // Format 1 is read whatever the setting: old branches and history still merge.
    auto plain = envfile::DecryptDecoded(name, read.text, *format, *read.keys, reading, envfile::TwoOnly::Ignored);
    if (!plain) return std::unexpected(plain.error());
    read.text.erase(read.text.begin(),
                    read.text.begin() + (plain->text.data() - reinterpret_cast<const char*>(read.text.data())));
    read.format = plain->format;
    return {};
}

// Whether the file called name holds bytes, read a piece at a time; nothing where that is
// not known so (it is read whole then).
std::optional<bool> holds(const std::string& name, std::span<const unsigned char> bytes) {
    auto file = sys::FileAtOffsets::Open(name);
    if (!file) return std::nullopt;
    if (file->Size() != bytes.size()) return false;
    std::vector<unsigned char> piece(std::min<std::size_t>(bytes.size(), std::size_t{1} << 20));
    for (std::size_t at = 0; at < bytes.size(); at += piece.size()) {
        const std::size_t n = std::min(piece.size(), bytes.size() - at);
        if (!file->ReadAt(at, piece.data(), n)) return std::nullopt;
        if (!std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at)))
            return false;
    }
    unsigned char more;
    return !file->ReadAt(bytes.size(), &more, 1);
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
    // One buffer: the text after the headroom, encrypted and encoded where it lies.
    utils::SecureBytes encoded;
    if (format == utils::FileFormat::Two) {
        const std::size_t prefix = utils::kFormat2Prefix.size();
        encoded.reserve(utils::Format2Length(text.size()));
        encoded.resize(utils::kFormat2NonceSize);
        encoded.insert(encoded.end(), text.begin(), text.end());
        if (auto r = cipher.EncryptFormat2RawInPlace(encoded); !r) return std::unexpected(r.error());
        const std::size_t raw = encoded.size();
        encoded.resize(prefix + utils::Base64EncodedLength(raw));
        std::memmove(encoded.data() + prefix, encoded.data(), raw);
        std::copy(utils::kFormat2Prefix.begin(), utils::kFormat2Prefix.end(), encoded.begin());
        utils::Base64EncodeInPlace(encoded.data() + prefix, raw);
    } else {
        encoded.reserve(utils::EncryptedLength(text.size()));
        encoded.resize(utils::kIvSize);
        encoded.insert(encoded.end(), text.begin(), text.end());
        if (auto r = cipher.EncryptAESInPlace(encoded); !r) return std::unexpected(r.error());
    }
    return sys::WriteWholeFile(name, kTemporaryPrefix, encoded, nullptr, sys::Durability::Durable, turn);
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
    // (Compared a piece at a time: a large file is not held twice; read whole where it differs.)
    const std::optional<bool> held = read.encrypted ? holds(name, *read.encrypted) : std::nullopt;
    if (!held || !*held) {
        auto again = sys::ReadWholeFile(name, now);
        if (!again && read.encrypted && sys::Absent(name)) return Found::Removed;
        const bool same = read.encrypted ? again && now == *read.encrypted : !again;
        if (!same) return Found::Changed;
    }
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
