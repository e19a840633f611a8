// The merge by variable on random texts: a text merged with itself is that text; a name
// one side changed and the other left has that side's value in a clean merge; and no value
// appears that none of the three held for its name.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "common/envfile/env_file.hpp"
#include "merge.hpp"
#include "values.hpp"

namespace {

using fuzzing::Values;
using fuzzing::valuesOf;

std::optional<std::string> in(const Values& values, const std::string& name) {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto parts = fuzzing::partsOf<3>(data, size);
    const auto base = valuesOf(parts[0], envfile::Markers::AsLines);
    const auto ours = valuesOf(parts[1], envfile::Markers::Refused);
    const auto theirs = valuesOf(parts[2], envfile::Markers::Refused);
    if (!base || !ours || !theirs) return 0;

    for (std::string_view t : {parts[1], parts[2]}) {
        auto self = editing::MergeTexts(t, t, t);
        if (!self || utils::AsText(self->text) != t || !self->conflicts.empty()) std::abort();
    }
    auto merged = editing::MergeTexts(parts[0], parts[1], parts[2]);
    if (!merged) std::abort();
    if (!merged->conflicts.empty()) return 0;
    const auto result = valuesOf(utils::AsText(merged->text), envfile::Markers::Refused);
    if (!result) std::abort();
    Values names = *base;
    names.insert(ours->begin(), ours->end());
    names.insert(theirs->begin(), theirs->end());
    for (const auto& [name, unused] : names) {
        const auto b = in(*base, name), o = in(*ours, name), t = in(*theirs, name), r = in(*result, name);
        if (o != b && t == b && r != o) std::abort();  // ours' change survives
        if (t != b && o == b && r != t) std::abort();  // theirs' change survives
        if (r && r != b && r != o && r != t) std::abort();
    }
    for (const auto& [name, value] : *result)
        if (!names.contains(name)) std::abort();
    return 0;
}
