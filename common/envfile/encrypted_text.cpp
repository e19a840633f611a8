// The strict reading of an encrypted env file's text, and the text rule of what it holds.
#include "common/envfile/encrypted_text.hpp"

#include <optional>
#include <string>

#include "common/core/utils/base64.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/envfile/env_file.hpp"
#include "common/keys/program_keys.hpp"
#include "common/text/text.hpp"

namespace envfile {
namespace {

std::unexpected<utils::Error> notEncrypted(std::string_view name, std::string_view reason) {
    return utils::Fail("not an encrypted env file: " + std::string(name) + ": " + std::string(reason));
}

}  // namespace

bool ReadsAsEnvText(std::string_view text) { return ScanEnvText(text, Markers::AsLines).has_value(); }

namespace {

// Where the base64 of an encrypted file's text lies (after format 2's prefix, before the
// blanks at its end), or why it is not one.
struct Bounds {
    bool two = false;
    std::size_t start = 0, n = 0;
};
// (Inlined: both decodings are on a small file's way at every start.)
[[gnu::always_inline]] inline Result<Bounds> boundsOf(std::string_view name, std::string_view text) {
    // A clone without the merge driver: git's line merge put its markers around the two
    // sides' base64 lines.
    if (text.starts_with("<<<<<<<") && (text.find("\n=======") != std::string_view::npos) &&
        text.find("\n>>>>>>>") != std::string_view::npos)
        return utils::Fail(std::string(name) + ": " + std::string(kMarkersAroundTheText));
    std::size_t n = text.size();
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' || text[n - 1] == '\n')) --n;
    Bounds b;
    b.two = text.substr(0, n).starts_with(utils::kFormat2Prefix);
    b.start = b.two ? utils::kFormat2Prefix.size() : 0;
    b.n = n;
    if ((n - b.start) % 4 != 0) {
        const std::size_t foreign = utils::Base64FirstForeign(text.substr(b.start, n - b.start));
        if (foreign < n - b.start)
            return notEncrypted(name, "not base64 at offset " + std::to_string(b.start + foreign));
        return notEncrypted(name, "length not a multiple of 4");
    }
    return b;
}

// The decoded bytes' count checked for the format.
[[gnu::always_inline]] inline Result<utils::FileFormat> decodedAs(std::string_view name, bool two,
                                                                  std::optional<std::size_t> decoded,
                                                                  const utils::Base64Error& where, std::size_t start,
                                                                  utils::SecureBytes& buffer) {
    if (!decoded) return notEncrypted(name, "not base64 at offset " + std::to_string(start + where.offset));
    if (!two && *decoded < utils::kIvSize) return notEncrypted(name, "shorter than the IV");
    if (two && *decoded < utils::kFormat2Overhead) return notEncrypted(name, "shorter than the nonce and tag");
    buffer.resize(*decoded);
    return two ? utils::FileFormat::Two : utils::FileFormat::One;
}

}  // namespace

Result<utils::FileFormat> DecodeEncryptedText(std::string_view name, utils::SecureBytes& buffer) {
    auto b = boundsOf(name, utils::AsText(buffer));
    if (!b) return std::unexpected(b.error());
    utils::Base64Error where{};
    // (Format 2's bytes are written from the buffer's start, over the prefix.)
    auto decoded = utils::Base64DecodeInPlace(buffer.data(), b->start, b->n - b->start, &where);
    return decodedAs(name, b->two, decoded, where, b->start, buffer);
}

Result<utils::FileFormat> DecodeEncryptedText(std::string_view name, std::string_view text, utils::SecureBytes& out) {
    auto b = boundsOf(name, text);
    if (!b) return std::unexpected(b.error());
    out.resize((b->n - b->start) / 4 * 3);
    utils::Base64Error where{};
    auto decoded = utils::Base64DecodeTo(reinterpret_cast<const unsigned char*>(text.data()) + b->start,
                                         b->n - b->start, out.data(), &where);
    return decodedAs(name, b->two, decoded, where, b->start, out);
}

Result<utils::FileFormat> DecodeWithKeys(std::string_view name, utils::SecureBytes& buffer,
                                         std::optional<utils::Keys>& keys) {
    auto format = DecodeEncryptedText(name, buffer);
    if (!format) return std::unexpected(format.error());
    if (auto r = MakeKeys(keys); !r) return std::unexpected(r.error());
    return *format;
}

Result<void> MakeKeys(std::optional<utils::Keys>& keys) {
    if (keys) return {};
    auto made = keyring::ProgramKeys();
    if (!made) return std::unexpected(made.error());
    keys.emplace(std::move(*made));
    return {};
}

Result<void> CheckFormatAllowed(std::string_view name, utils::FileFormat format, const utils::Keys& keys,
                                TwoOnly twoOnly) {
    if (format == utils::FileFormat::One && twoOnly == TwoOnly::Obeyed &&
        keys.Format() == utils::FormatSetting::TwoOnly)
        return utils::Fail(utils::FormatOneRefusal(name));
    return {};
}

Result<std::string_view> DecryptFormat2(std::string_view name, utils::SecureBytes& buffer, const utils::Keys& keys,
                                        utils::KeyUsed* used, const utils::Jobs* jobs) {
    if (jobs) {
        // In parts at once, each part's printable rule its job's (joined once the tag holds).
        std::size_t bad = 0;
        auto key = keys.DecryptFormat2InPlace(buffer, name, {}, jobs, &bad);
        if (!key) return std::unexpected(key.error());
        if (used) *used = *key;
        const std::string_view text = utils::AsText(buffer).substr(utils::kFormat2NonceSize);
        if (bad != text.size())
            if (auto r = CheckDecryptedText(text); !r) return std::unexpected(r.error());
        return text;
    }
    // The printable rule runs behind the decryption, over each step while it is in the
    // cache; what it finds is held until the tag is verified, and dropped if it fails.
    // (The buffer is read where it is at each step: the second key's try is on a copy.)
    const std::size_t size = buffer.size() - utils::kFormat2Overhead;
    std::size_t checked = 0;
    bool found = false;
    const auto step = [&](std::size_t decrypted) {
        if (decrypted == 0 || decrypted < checked) checked = 0, found = false;  // the other key's try
        if (found || decrypted == checked) return;
        const std::string_view part =
            utils::AsText(buffer).substr(utils::kFormat2NonceSize + checked, decrypted - checked);
        const std::size_t bad = text::FirstNotPrintable(part);
        // A character that the step's end cuts in two is judged with the next step.
        if (bad == part.size() || (decrypted < size && bad + 4 > part.size()))
            checked += bad;
        else
            found = true;
    };
    auto key = keys.DecryptFormat2InPlace(buffer, name, step);
    if (!key) return std::unexpected(key.error());
    if (used) *used = *key;
    const std::string_view text = utils::AsText(buffer).substr(utils::kFormat2NonceSize);
    if (checked != text.size())  // (a byte found: the scan stopped before it)
        if (auto r = CheckDecryptedText(text); !r) return std::unexpected(r.error());
    return text;
}

Result<Decrypted> DecryptEncryptedText(std::string_view name, utils::SecureBytes& buffer,
                                       std::optional<utils::Keys>& keys, Reading reading, TwoOnly twoOnly) {
    auto format = DecodeWithKeys(name, buffer, keys);
    if (!format) return std::unexpected(format.error());
    return DecryptDecoded(name, buffer, *format, *keys, reading, twoOnly);
}

Result<Decrypted> DecryptDecoded(std::string_view name, utils::SecureBytes& buffer, utils::FileFormat format,
                                 const utils::Keys& keys, Reading reading, TwoOnly twoOnly, const utils::Jobs* jobs) {
    if (auto r = CheckFormatAllowed(name, format, keys, twoOnly); !r) return std::unexpected(r.error());
    Decrypted out;
    out.format = format;
    if (format == utils::FileFormat::Two) {
        auto text = DecryptFormat2(name, buffer, keys, &out.key, jobs);
        if (!text) return std::unexpected(text.error());
        out.text = *text;
        return out;
    }
    // A wrong key gives random bytes, which reach no reader: nothing is written before
    // the whole text is known to be text.
    auto key = keys.DecryptRawInPlace(buffer, name, reading == Reading::Variables ? ReadsAsEnvText : nullptr, {}, jobs);
    if (!key) return std::unexpected(key.error());
    out.key = *key;
    out.text = utils::AsText(buffer).substr(utils::kIvSize);
    return out;
}

Result<EnvVars> DecryptEnvVariables(std::string_view name, utils::SecureBytes& buffer, std::optional<utils::Keys>& keys,
                                    bool ignoreCase) {
    auto read = DecryptEncryptedText(name, buffer, keys, Reading::Variables);
    if (!read) return std::unexpected(read.error());
    return ParseEnvText(read->text, ignoreCase);
}

std::string WithoutName(std::string_view message, std::string_view name) {
    std::string m(message);
    if (name.empty()) return m;
    const std::string named = std::string(name) + ": ";
    if (m.starts_with(named)) return m.erase(0, named.size());
    if (m.starts_with(std::string(name) + " ")) return m.erase(0, name.size() + 1);
    // "open NAME: REASON", "not an encrypted env file: NAME: REASON"
    if (const auto at = m.find(" " + named); at != std::string::npos)
        return at > 0 && m[at - 1] == ':' ? m.erase(at + 1, named.size()) : m.erase(at, name.size() + 1);
    return m;
}

}  // namespace envfile
