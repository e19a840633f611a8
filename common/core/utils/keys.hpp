// The keys a reader accepts during a key rotation: a service that reads files while they
// are re-keyed makes them with NewKeys and reads with Keys::DecryptAES, which says under
// which key the text was read; it writes with Keys::Current().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/utils/cipher.hpp"
#include "common/core/utils/error.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/core/utils/settings.hpp"

namespace utils {

// The key a text was read under.
enum class KeyUsed { Current, Previous };

// A decrypted env text and the key it was read under.
struct DecryptedText {
    SecureBytes text;
    KeyUsed key;
};

// The keys a reader accepts: the current one and, while files are re-keyed to it, the
// previous one (none where its settings are not given or it is the current key itself).
// A text is read under the key under which it is text (CheckDecryptedText, and readable
// where given); one that is text under both fails ("NAME reads as text under both the
// current and the previous key: remove ENV_ENCRYPTOR_PREVIOUS_KEY_* or re-key the file"),
// one that is text under neither gives the current key's message. The previous key is
// tried on the first few kilobytes only, unless they read as text under it: a file under
// the current key costs next to nothing more. Writes always use the current key.
class Keys {
public:
    const Cipher& Current() const { return current_; }
    bool HasPrevious() const { return previous_.has_value(); }
    // ENV_ENCRYPTOR_FORMAT as found with the key settings.
    FormatSetting Format() const { return format_; }

    // The encrypted env file content (base64, as Cipher::DecryptAES takes it) back to its
    // text; name is the file's name for the messages. A format 2 text is read under the
    // key whose tag it carries (DecryptFormat2InPlace). Under ENV_ENCRYPTOR_FORMAT=2-only a
    // format 1 text is refused: "NAME is in format 1, which ENV_ENCRYPTOR_FORMAT=2-only
    // refuses: re-write it with env-editor -i NAME --rekey".
    Result<DecryptedText> DecryptAES(std::string_view content, std::string_view name) const;

    // Format 2 in place, as Cipher::DecryptFormat2InPlace, under the key whose tag the
    // text carries: the tag tells the key, with no trial. Under neither key: "NAME: the
    // file was changed or cut short after it was written, or the key is wrong: nothing
    // read" (the buffer's text wiped). The text is not checked against the printable rule.
    // decrypted, where given, is told as Cipher's is, for each key tried (from 0 again for
    // the second). jobs, where given, decrypts in parts at once (Cipher's form with jobs),
    // and firstNotPrintable then receives its offset for the text read.
    Result<KeyUsed> DecryptFormat2InPlace(SecureBytes& buffer, std::string_view name,
                                          const std::function<void(std::size_t)>& decrypted = {},
                                          const Jobs* jobs = nullptr, std::size_t* firstNotPrintable = nullptr) const;

    // The same in place, as Cipher::DecryptRawInPlace: buffer holds the IV and the
    // ciphertext, and on success the text after the IV. readable, where given, is a
    // further rule of the text (a program's grammar) that the choice of key obeys too.
    // decrypted, where given, is told how far the decryption of the key tried on the whole
    // text first has come (Cipher's stepwise form); the text so far may then still be
    // found not to be text, and the other key's text is then not told about. jobs, where
    // given (for a large text), decrypts and checks the text whole in parts at once
    // (Cipher's form with jobs) in place of decrypted's steps: the same result.
    Result<KeyUsed> DecryptRawInPlace(SecureBytes& buffer, std::string_view name,
                                      const std::function<bool(std::string_view)>& readable = {},
                                      const std::function<void(std::size_t)>& decrypted = {},
                                      const Jobs* jobs = nullptr) const;

private:
    friend Result<Keys> NewKeysFromFound(const KeySettingsFound&, const KeyCommandRunner*);
    Keys(Cipher current, std::optional<Cipher> previous, FormatSetting format) noexcept
        : current_(std::move(current)), previous_(std::move(previous)), format_(format) {}
    Cipher current_;
    std::optional<Cipher> previous_;
    FormatSetting format_;
};

// The message of a format 1 file (called name) that ENV_ENCRYPTOR_FORMAT=2-only refuses.
std::string FormatOneRefusal(std::string_view name);

// The keys of the process environment's settings: the current key (kKeySettings) and the
// previous one (kPreviousKeySettings), each setting in any of its forms. A previous key
// whose settings are given in part fails as the current key does without them; an unknown
// ENV_ENCRYPTOR_FORMAT fails first (FormatSettingOf).
Result<Keys> NewKeys();
// The same from settings as found, commands run through run (as NewCipherFromFound).
Result<Keys> NewKeysFromFound(const KeySettingsFound& found, const KeyCommandRunner* run);

}  // namespace utils
