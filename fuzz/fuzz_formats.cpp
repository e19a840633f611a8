// The --format writers on random variables (names and values separated by 0x01 and 0x02,
// the format and the output's chunk size chosen by the first byte): never a crash; a
// refusal is one of the writer's messages; docker, powershell and github outputs read back
// by their own rules as exactly the variables, and json is one object of as many strings.
#include <cstdlib>
#include <string>

#include "common/envfile/formats.hpp"
#include "support/format_readers.hpp"

namespace {

utils::Result<void> counting(std::span<unsigned char> out) {
    static unsigned char next = 0;
    for (unsigned char& b : out) b = next++;
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const envfile::Format formats[] = {envfile::Format::Sh, envfile::Format::Json, envfile::Format::Docker,
                                       envfile::Format::PowerShell, envfile::Format::GitHub};
    const envfile::Format format = formats[data[0] % std::size(formats)];
    // Chunks of a few bytes, or of the programs' size.
    const std::size_t chunk = data[0] / std::size(formats) == 0 ? envfile::kFormatChunk : data[0] / std::size(formats);
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    format_readers::Vars want;
    std::vector<envfile::EnvVar> vars;
    for (std::size_t n = 0; !in.empty() && n < 64; ++n) {
        const std::string_view item = in.substr(0, in.find('\x01'));
        in.remove_prefix(std::min(in.size(), item.size() + 1));
        const auto sep = item.find('\x02');
        std::string name(item.substr(0, sep));
        const std::string value(sep == std::string_view::npos ? std::string_view() : item.substr(sep + 1));
        // Names as the grammar gives them: its characters, once each.
        for (char& c : name)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
                c = '_';
        name = "V" + std::to_string(n) + name;
        want.emplace_back(name, value);
    }
    for (const auto& [name, value] : want) vars.push_back({name, utils::AsBytes(value)});
    auto r = envfile::WriteFormat(vars, format, counting, chunk);
    if (!r) {
        const std::string& m = r.error().message;
        if (!(m.ends_with(" cannot be a shell variable") || m.ends_with(": --format docker cannot carry it") ||
              m == "NODE_OPTIONS cannot be set through GITHUB_ENV"))
            std::abort();
        return 0;
    }
    const std::string_view out = utils::AsText(*r);
    std::optional<format_readers::Vars> back;
    if (format == envfile::Format::Docker) back = format_readers::Docker(out);
    if (format == envfile::Format::PowerShell) back = format_readers::PowerShell(out);
    if (format == envfile::Format::GitHub) back = format_readers::GitHub(out);
    if ((format == envfile::Format::Docker || format == envfile::Format::PowerShell ||
         format == envfile::Format::GitHub) &&
        (!back || *back != want))
        std::abort();
    if (format == envfile::Format::Json && (!out.starts_with("{") || !out.ends_with("}\n"))) std::abort();
    return 0;
}
