// What every mode that changes the file shares: the file read and decrypted, and written
// back whole under a fresh IV only if it still holds what was read, holding the run's
// turn on it from the comparison to the rename.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/core/utils/cipher.hpp"
#include "common/core/utils/keys.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/envfile/encrypted_text.hpp"
#include "common/system/system.hpp"

namespace editing {

// The encrypted file as read: its bytes (none: it did not exist), its text, its format,
// and the keys of the run, made once; every write is under the current one (a file read
// under the previous key is re-keyed by its first change).
struct Read {
    std::optional<utils::SecureBytes> encrypted;
    utils::SecureBytes text;
    std::optional<utils::Keys> keys;
    utils::FileFormat format = utils::FileFormat::One;
};

// The format a file read in read is written in: format 2 where it is in format 2 or
// ENV_ENCRYPTOR_FORMAT asks for it. A re-keying moves a format 2 file back to format 1
// only where the setting says 1 (an unset setting does not).
utils::FileFormat FormatToWrite(utils::FileFormat read, utils::FormatSetting setting, bool rekey = false);

// The file read and decrypted. keys, where given, holds the run's keys where they were
// made before (taken into the read), and gets back those of a read that failed (made on
// the way where they were not), so that a run reads its key settings once. A file that is
// not there (where it need not be) is an empty text, with the keys that will encrypt it made.
utils::Result<Read> ReadAndDecrypt(const std::string& name, bool mustExist, envfile::Reading reading,
                                   std::optional<utils::Keys>* keys = nullptr);

// Replaces the file whole with text encrypted under cipher and a fresh IV (or nonce) in
// format. The file is the only copy of its text (after --rekey the old key may go next):
// the write is durable.
utils::Result<void> WriteEncrypted(const std::string& name, const utils::Cipher& cipher, std::string_view text,
                                   utils::FileFormat format, const sys::WriteTurn* turn = nullptr);

// What the file holds just before a write, against what was read: the same, other bytes
// (then in now), nothing any more, or another run's turn for longer than the wait.
enum class Found { Same, Changed, Removed, Busy };

// Encrypts text under a fresh IV (with cipher, or the current key) in the format it is
// written in (FormatToWrite; rekey: for a re-keying) and replaces the file whole, only if
// it still holds what was read; else writes nothing and says what it found (with the
// file's new bytes in now). The turn goes before anyone is asked anything.
utils::Result<Found> TryWriteBack(const std::string& name, const Read& read, std::string_view text,
                                  utils::SecureBytes& now, const utils::Cipher* cipherToUse = nullptr,
                                  bool rekey = false);

std::string ChangedMessage(const std::string& name);
std::string BusyMessage(const std::string& name);

// Why a text that no one sees before it is written is refused: a short one of format 1 may
// be a wrong key's output that passed the text rule by chance (format 2's tag tells).
std::optional<std::string> ShortTextRefusal(std::string_view name, std::size_t n, bool force, utils::FileFormat format);

}  // namespace editing
