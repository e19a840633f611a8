// The env text's readings for their callers: the variables, the lines that set them, a
// few rules of its lines.
#include "common/envfile/env_file.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/envfile/env_reader.hpp"

namespace envfile {

std::string_view MostUsedLineEnd(std::string_view text) {
    std::size_t lfs = 0, crlfs = 0;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        ++lfs;
        if (at > 0 && text[at - 1] == '\r') ++crlfs;
    }
    return crlfs * 2 > lfs ? "\r\n" : "\n";
}

bool IsMarkerLine(std::string_view line) {
    if (line.empty() || !(line[0] == '<' || line[0] == '=' || line[0] == '>')) return false;
    std::size_t n = 0;
    while (n < line.size() && line[n] == line[0]) ++n;
    return n >= 7;
}

LineTally TallyLines(std::string_view part) {
    const char* p = part.data();
    const char* const end = p + part.size();
    LineTally t;
#if defined(__SSE2__)
    // Sixteen bytes at a time, each of sixteen counts in a byte for up to 255 blocks.
    const __m128i newline = _mm_set1_epi8('\n'), equal = _mm_set1_epi8('='), zero = _mm_setzero_si128();
    const auto sum = [&](__m128i counts) {
        alignas(16) std::uint64_t halves[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(halves), _mm_sad_epu8(counts, zero));
        return static_cast<std::size_t>(halves[0] + halves[1]);
    };
    while (end - p >= 16) {
        __m128i l = zero, e = zero;
        for (int k = 0; k < 255 && end - p >= 16; ++k, p += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            l = _mm_sub_epi8(l, _mm_cmpeq_epi8(v, newline));
            e = _mm_sub_epi8(e, _mm_cmpeq_epi8(v, equal));
        }
        t.lineEnds += sum(l);
        t.equals += sum(e);
    }
#endif
    for (; p < end; ++p) {
        t.lineEnds += *p == '\n';
        t.equals += *p == '=';
    }
    return t;
}
std::size_t MostVariables(std::string_view text) {
    return text.size() < kCountedFrom ? 0 : TallyLines(text).MostVariables();
}

Result<EnvVars> ParseEnvText(std::string_view text, bool ignoreCase, std::vector<EnvLine>* lines, Markers markers) {
    EnvVars vars;
    EnvReader reader(text, ignoreCase, markers, &vars, lines, MostVariables(text));
    if (auto r = reader.ReadTo(text.size()); !r) return std::unexpected(r.error());
    reader.End();
    return vars;
}

Result<std::vector<EnvLine>> ScanEnvText(std::string_view text, Markers markers) {
    std::vector<EnvLine> lines;
    EnvReader reader(text, false, markers, nullptr, &lines, MostVariables(text));
    // (No variables and no sink: nothing for End to do.)
    if (auto r = reader.ReadTo(text.size()); !r) return std::unexpected(r.error());
    return lines;
}

std::optional<std::vector<std::string>> ConflictsIn(std::string_view text) {
    auto lines = ScanEnvText(text, Markers::AsLines);
    if (!lines) return std::nullopt;
    bool markers = false, inside = false, namesInside = false, commentsBefore = false;
    std::vector<std::string> names;
    const auto add = [&](std::string name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    };
    ForEachLineOf(
        text, *lines,
        [&](std::size_t at, std::string_view line, std::size_t) {
            // (A merge keeps ours' byte-order mark before a conflict at its start.)
            if (at == 0 && line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
            if (!IsMarkerLine(line)) return;
            markers = true;
            if (line[0] == '<') inside = true, namesInside = false;
            if (line[0] == '>' && inside) {
                // A conflict of comment lines alone: named by the variable after it.
                commentsBefore = commentsBefore || !namesInside;
                inside = false;
            }
        },
        [&](const EnvLine& l) {
            if (commentsBefore) add("comment lines before " + std::string(l.name));
            commentsBefore = false;
            if (!inside) return;
            namesInside = true;
            add(std::string(l.name));
        });
    if (!markers) return std::nullopt;
    if (commentsBefore) add("comment lines at the end");
    return names;
}

std::string Listed(const std::vector<std::string>& conflicts) {
    std::string all;
    for (const std::string& c : conflicts) all += (all.empty() ? "" : ", ") + c;
    return all;
}

}  // namespace envfile
