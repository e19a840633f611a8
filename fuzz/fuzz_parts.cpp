// A text in parts at once: the input's first bytes cut the rest into parts; the parts'
// printable scans joined give the whole scan's offset, and base64 decoded a part at a time
// to each part's place (parts of whole groups) gives the whole decoding, or fails where it
// fails, no part writing past its place.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/utils/base64.hpp"
#include "common/text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t cutCount = data[0] % 8;
    if (size < 1 + cutCount) return 0;
    const std::string_view s(reinterpret_cast<const char*>(data) + 1 + cutCount, size - 1 - cutCount);
    std::vector<std::size_t> cuts = {0};
    for (std::size_t k = 0; k < cutCount; ++k)
        cuts.push_back(std::min<std::size_t>(cuts.back() + data[1 + k], s.size()));
    cuts.push_back(s.size());
    std::vector<text::PartScan> parts;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) parts.push_back(text::ScanPart(s, cuts[k], cuts[k + 1]));
    if (text::JoinScans(s, parts.data(), parts.size()) != text::FirstNotPrintable(s)) std::abort();

    // Base64 in parts of whole groups: the same bytes as the whole, and the same refusal
    // (a part that ends in padding before the text's end is the whole decoding's error).
    const std::size_t n = s.size() / 4 * 4;
    const auto* text = reinterpret_cast<const unsigned char*>(s.data());
    std::vector<unsigned char> whole(text, text + n);
    const auto wholeDecoded = utils::Base64DecodeInPlace(whole.data(), n);
    std::vector<unsigned char> out(n / 4 * 3 + 16, 0xA5);
    bool failed = false;
    std::size_t got = 0;
    for (std::size_t k = 0; k + 1 < cuts.size() && !failed; ++k) {
        const std::size_t from = std::min(cuts[k] / 4 * 4, n),
                          to = k + 2 == cuts.size() ? n : std::min(cuts[k + 1] / 4 * 4, n);
        if (to <= from) continue;
        const std::vector<unsigned char> after(out.begin() + static_cast<std::ptrdiff_t>(to / 4 * 3), out.end());
        const auto decoded = utils::Base64DecodeTo(text + from, to - from, out.data() + from / 4 * 3);
        if (!std::equal(after.begin(), after.end(), out.begin() + static_cast<std::ptrdiff_t>(to / 4 * 3)))
            std::abort();
        failed = !decoded || (to < n && *decoded != (to - from) / 4 * 3);
        if (!failed) got = from / 4 * 3 + *decoded;
    }
    if (!wholeDecoded) return failed || n == 0 ? 0 : (std::abort(), 0);
    if (n > 0 && (failed || got != *wholeDecoded || std::memcmp(out.data(), whole.data(), got) != 0)) std::abort();
    return 0;
}
