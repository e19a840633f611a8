// The keys a reader accepts, and the rule that chooses between them: a text is read under
// the key under which it is text.
#include "common/core/utils/keys.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/core/utils/base64.hpp"
#include "common/core/utils/cipher_access.hpp"
#include "common/text/text.hpp"

#ifdef ENV_CIPHER_TEST_SEAMS
#include <new>

#include "common/core/utils/test_seams.hpp"
#endif

namespace utils {
namespace {

// How much of a text the previous key is tried on first: random bytes (the text under a
// key it is not under) break the printable rule within their first few bytes.
constexpr std::size_t kTrialBytes = 4096;

// What the first bytes of a text say of it under one key.
enum class Trial { NotText, MayBeText };

// The first kTrialBytes of buffer's text under cipher, decrypted into wiping storage of
// their own, against the printable rule. A character that the trial's end cuts in two may
// still be text.
Trial tryKey(const Cipher& cipher, const SecureBytes& buffer) {
    const std::size_t size = buffer.size() - kIvSize, tried = std::min(size, kTrialBytes);
#ifdef ENV_CIPHER_TEST_SEAMS
    if (keyTrialAllocationFails && keyTrialAllocationFails()) throw std::bad_alloc();
#endif
    SecureBytes part(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(kIvSize + tried));
    if (!cipher.DecryptRawInPlace(part)) return Trial::NotText;
    const std::string_view plain = AsText(part).substr(kIvSize);
    const std::size_t bad = text::FirstNotPrintable(plain);
    if (bad == plain.size()) return Trial::MayBeText;
    return tried < size && bad + 4 > tried ? Trial::MayBeText : Trial::NotText;
}

}  // namespace

std::string FormatOneRefusal(std::string_view name) {
    return std::string(name) + " is in format 1, which " + kFormatSetting +
           "=2-only refuses: re-write it with env-editor -i " + std::string(name) + " --rekey";
}

Result<void> CheckDecryptedText(std::string_view plain) {
    const std::size_t bad = text::FirstNotPrintable(plain);
    if (bad == plain.size()) return {};
    // As editors on Windows save "Unicode": a byte-order mark, then NULs in ASCII text.
    const bool utf16 = (plain.starts_with("\xFF\xFE") || plain.starts_with("\xFE\xFF")) &&
                       plain.substr(2, 4).find('\0') != std::string_view::npos;
    if (utf16) return Fail("decrypted text is UTF-16: save the env file as UTF-8 and encrypt it again");
    return Fail("decrypted text is not printable at byte " + std::to_string(bad) +
                ": wrong key material, a damaged file, or a text that is not UTF-8");
}

Result<KeyUsed> Keys::DecryptRawInPlace(SecureBytes& buffer, std::string_view name,
                                        const std::function<bool(std::string_view)>& readable,
                                        const std::function<void(std::size_t)>& decrypted, const Jobs* jobs) const {
    if (buffer.size() < kIvSize) return Fail("encrypted text shorter than its IV");
    auto textOf = [](const SecureBytes& b) { return AsText(b).substr(kIvSize); };
    // The whole text decrypted under one key: in parts at once where jobs are given (then
    // checked by them: checked is whether the text passed the printable rule).
    bool checked = false;
    auto whole = [&](const Cipher& cipher) -> Result<void> {
        if (!jobs) return cipher.DecryptRawInPlace(buffer, decrypted);
        std::size_t bad = 0;
        auto r = cipher.DecryptRawInPlace(buffer, *jobs, bad);
        checked = bad == buffer.size() - kIvSize;
        return r;
    };
    auto isText = [&](std::string_view t) -> Result<void> {
        if (checked) return {};
        return CheckDecryptedText(t);
    };
    auto passes = [&](std::string_view t) { return CheckDecryptedText(t) && (!readable || readable(t)); };
    auto underCurrent = [&]() -> Result<KeyUsed> {
        if (auto r = whole(current_); !r) return std::unexpected(r.error());
        if (auto r = isText(textOf(buffer)); !r) return std::unexpected(r.error());
        return KeyUsed::Current;
    };
    if (!previous_ || tryKey(*previous_, buffer) == Trial::NotText) return underCurrent();

    if (tryKey(current_, buffer) == Trial::NotText) {
        // Not text under the current key: its message is known from the trial's bytes, which
        // are the text's first ones.
        SecureBytes part(buffer.begin(),
                         buffer.begin() + static_cast<std::ptrdiff_t>(std::min(buffer.size(), kIvSize + kTrialBytes)));
        if (auto r = current_.DecryptRawInPlace(part); !r) return std::unexpected(r.error());
        const auto currentFails = CheckDecryptedText(textOf(part));
        if (auto r = whole(*previous_); !r) return std::unexpected(r.error());
        if (isText(textOf(buffer)) && (!readable || readable(textOf(buffer)))) return KeyUsed::Previous;
        return std::unexpected(currentFails.error());
    }

    // Text so far under both: each read whole, the previous key's in a copy.
    SecureBytes other(buffer);
    if (auto r = current_.DecryptRawInPlace(buffer); !r) return std::unexpected(r.error());
    if (auto r = previous_->DecryptRawInPlace(other); !r) return std::unexpected(r.error());
    const bool current = passes(textOf(buffer)), previous = passes(textOf(other));
    // The one text that both keys give alike is the empty one: nothing to choose.
    if (current && previous && textOf(buffer) != textOf(other))
        return Fail(std::string(name) +
                    " reads as text under both the current and the previous key: remove ENV_ENCRYPTOR_PREVIOUS_KEY_* "
                    "or re-key the file");
    if (previous && !current) {
        std::memcpy(buffer.data() + kIvSize, other.data() + kIvSize, other.size() - kIvSize);
        return KeyUsed::Previous;
    }
    // Under neither: the current key's message (a grammar's own is the caller's to give).
    if (auto r = CheckDecryptedText(textOf(buffer)); !r) return std::unexpected(r.error());
    return KeyUsed::Current;
}

Result<KeyUsed> Keys::DecryptFormat2InPlace(SecureBytes& buffer, std::string_view name,
                                            const std::function<void(std::size_t)>& decrypted, const Jobs* jobs,
                                            std::size_t* firstNotPrintable) const {
    // The tag tells the key: no trial, and no text that two keys read. The first key's
    // try decrypts the text in place (and wipes it where its tag fails), so the second key
    // is tried on a copy of the ciphertext kept for it.
    std::optional<SecureBytes> kept;
    if (previous_) kept.emplace(buffer);
    std::size_t bad = 0;
    auto open = [&](const Cipher& cipher) {
        return jobs ? cipher.DecryptFormat2InPlace(buffer, *jobs, firstNotPrintable ? *firstNotPrintable : bad)
                    : cipher.DecryptFormat2InPlace(buffer, decrypted);
    };
    auto opened = open(current_);
    if (!opened) return std::unexpected(opened.error());
    if (*opened) return KeyUsed::Current;
    if (kept) {
        buffer.swap(*kept);
        if (decrypted) decrypted(0);
        opened = open(*previous_);
        if (!opened) return std::unexpected(opened.error());
        if (*opened) return KeyUsed::Previous;
    }
    return Fail(std::string(name) +
                ": the file was changed or cut short after it was written, or the key is wrong: nothing read");
}

Result<DecryptedText> Keys::DecryptAES(std::string_view content, std::string_view name) const {
    if (content.starts_with(kFormat2Prefix)) {
        Base64Error where{};
        auto raw = Base64Decode(content.substr(kFormat2Prefix.size()), &where);
        if (!raw) return Fail("invalid base64 text at offset " + std::to_string(kFormat2Prefix.size() + where.offset));
        auto used = DecryptFormat2InPlace(*raw, name);
        if (!used) return std::unexpected(used.error());
        raw->erase(raw->begin(), raw->begin() + kFormat2NonceSize);
        if (auto r = CheckDecryptedText(AsText(*raw)); !r) return std::unexpected(r.error());
        return DecryptedText{std::move(*raw), *used};
    }
    if (format_ == FormatSetting::TwoOnly) return Fail(FormatOneRefusal(name));
    Base64Error where{};
    auto raw = Base64Decode(content, &where);
    if (!raw) return Fail("invalid base64 text at offset " + std::to_string(where.offset));
    auto used = DecryptRawInPlace(*raw, name);
    if (!used) return std::unexpected(used.error());
    raw->erase(raw->begin(), raw->begin() + kIvSize);
    return DecryptedText{std::move(*raw), *used};
}

Result<Keys> NewKeysFromFound(const KeySettingsFound& found, const KeyCommandRunner* run) {
    const auto format = found.Format();
    if (!format) return std::unexpected(format.error());
    auto current = NewCipherFromFound(found, kKeySettings, run);
    if (!current) return std::unexpected(current.error());
    std::optional<Cipher> previous;
    if (found.AnyOf(KeyRole::Previous)) {
        auto p = NewCipherFromFound(found, kPreviousKeySettings, run);
        if (!p) return std::unexpected(p.error());
        // The current key given as the previous one too is one key.
        if (!CipherAccess::SameKey(*p, *current)) previous.emplace(std::move(*p));
    }
    return Keys(std::move(*current), std::move(previous), *format);
}

Result<Keys> NewKeys() { return NewKeysFromFound(KeySettingsFound::InEnvironment(), nullptr); }

}  // namespace utils
