// The Windows command-line splitter on any UTF-16 text (the input's bytes taken as
// UTF-16LE code units): valid UTF-8 out, and what it splits, quoted again, splits the same.
#include <cstdlib>
#include <string>

#include "common/system/fault_plan.hpp"
#include "common/system/platform_rules.hpp"
#include "common/system/system.hpp"
#include "common/text/text.hpp"
#include "support/process.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::u16string line;
    for (std::size_t i = 0; i + 1 < size; i += 2) line += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    std::string utf8 = sys::Utf16ToUtf8(line);
    auto args = sys::SplitWindowsCommandLine(utf8);
    for (const auto& a : args)
        for (std::string_view s = a; !s.empty();) {
            text::Rune r = text::DecodeRune(s);
            if (!r.valid) std::abort();
            s.remove_prefix(r.width);
        }
    if (sys::Utf8ToUtf16(utf8).size() > line.size()) std::abort();
    const std::vector<std::string> copy(args.begin(), args.end());
    if (!args.empty() && !(sys::SplitWindowsCommandLine(testing_support::QuoteWindowsCommandLine(copy)) == copy))
        std::abort();
    return 0;
}
