// Conflicts resolved by taking a side, on the merge's own conflicts of random texts: taking
// ours (theirs) for all leaves no marker, and each conflicted name with ours' (theirs')
// value; a clean text has nothing to resolve; a take's value is read or refused by name.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "common/envfile/env_file.hpp"
#include "merge.hpp"
#include "take.hpp"
#include "values.hpp"

namespace {

using fuzzing::Values;
using fuzzing::valuesOf;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto parts = fuzzing::partsOf<4>(data, size);
    if (auto take = editing::TakeOf(parts[3]);
        !take && !take.error().message.starts_with("unknown take: " + std::string(parts[3]) + " ("))
        std::abort();
    const auto ours = valuesOf(parts[1], envfile::Markers::Refused);
    const auto theirs = valuesOf(parts[2], envfile::Markers::Refused);
    if (!ours || !theirs || !valuesOf(parts[0], envfile::Markers::AsLines)) return 0;
    auto merged = editing::MergeTexts(parts[0], parts[1], parts[2]);
    if (!merged) std::abort();
    const std::string_view text = utils::AsText(merged->text);
    // (A side's byte-order mark inside a conflict reads as no name: that text is no env text.)
    if (!envfile::ScanEnvText(text, envfile::Markers::AsLines)) return 0;
    if (merged->conflicts.empty()) {
        if (editing::ResolveConflicts(text, std::vector<editing::Take>{{editing::Take::Side::Ours, {}}}, {}, false))
            std::abort();
        return 0;
    }
    for (const auto side : {editing::Take::Side::Ours, editing::Take::Side::Theirs}) {
        const std::vector<editing::Take> takes = {{side, {}}};
        auto resolved = editing::ResolveConflicts(text, takes, {}, false);
        if (!resolved || envfile::ConflictsIn(utils::AsText(*resolved))) std::abort();
        const auto values = valuesOf(utils::AsText(*resolved), envfile::Markers::Refused);
        if (!values) std::abort();
        const Values& taken = side == editing::Take::Side::Ours ? *ours : *theirs;
        for (const std::string& name : merged->conflicts) {
            if (name.starts_with("comment lines")) continue;
            const auto want = taken.find(name);
            const auto got = values->find(name);
            if ((want == taken.end()) != (got == values->end())) std::abort();
            if (want != taken.end() && want->second != got->second) std::abort();
        }
    }
    return 0;
}
