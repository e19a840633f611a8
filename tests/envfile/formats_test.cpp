// The --format outputs: exact forms for a few variables, the failures of what a form
// cannot carry, and the forms read back by each format's own rule.
#include "common/envfile/formats.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "support/format_readers.hpp"

using envfile::EnvVar;
using envfile::Format;
using envfile::WriteFormat;

namespace {

// Views of pairs, which outlive them.
std::vector<EnvVar> varsOf(const format_readers::Vars& pairs) {
    std::vector<EnvVar> vars;
    for (const auto& [name, value] : pairs) vars.push_back({name, utils::AsBytes(value)});
    return vars;
}

// A random source that gives 0, 1, 2... the first time, 1, 2, 3... the next, and so on.
unsigned char draws = 0;
utils::Result<void> fixedRandom(std::span<unsigned char> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(draws + i);
    ++draws;
    return {};
}

std::string written(const format_readers::Vars& pairs, Format f) {
    draws = 0;
    auto r = WriteFormat(varsOf(pairs), f, fixedRandom);
    return r ? std::string(utils::AsText(*r)) : "error: " + r.error().message;
}

}  // namespace

TEST(Formats, ExactForms) {
    const format_readers::Vars vars = {{"A", "it's"}, {"B", "x\ny"}, {"E", ""}};
    EXPECT_EQ(written(vars, Format::Sh), "export A='it'\\''s'\nexport B='x\ny'\nexport E=''\n");
    EXPECT_EQ(written(vars, Format::Json), "{\n  \"A\": \"it's\",\n  \"B\": \"x\\ny\",\n  \"E\": \"\"\n}\n");
    EXPECT_EQ(written({}, Format::Json), "{}\n");
    EXPECT_EQ(written({{"A", "a=b c"}, {"x.y", "$HOME"}}, Format::Docker), "A=a=b c\nx.y=$HOME\n");
    EXPECT_EQ(written({{"A", "it's \xE2\x80\x99q"}, {"a.b-c", "x\ny"}}, Format::PowerShell),
              "$env:A = 'it''s \xE2\x80\x99\xE2\x80\x99q'\n${env:a.b-c} = 'x' + \"`n\" + 'y'\n");
    EXPECT_EQ(written({{"A", "1\n2"}}, Format::GitHub),
              "A<<EOF_ABCDEFGHIJKLMNOPQRSTUVWX\n1\n2\nEOF_ABCDEFGHIJKLMNOPQRSTUVWX\n");
    EXPECT_EQ(envfile::FormatNamed("powershell"), Format::PowerShell);
    EXPECT_FALSE(envfile::FormatNamed("yaml").has_value());
    EXPECT_FALSE(envfile::FormatNamed("SH").has_value());
}

TEST(Formats, WhatAFormCannotCarryFailsWhole) {
    const std::pair<format_readers::Vars, Format> cases[] = {
        {{{"A", "1"}, {"A.b", "2"}}, Format::Sh},
        {{{"A", "1"}, {"B", "x\ny"}}, Format::Docker},
        {{{"A", "1"}, {"B", "x\ry"}}, Format::Docker},
        {{{"B", "\"quoted\""}}, Format::Docker},
        {{{"B", "'q'"}}, Format::Docker},
        {{{"B", std::string(64 * 1024, 'x')}}, Format::Docker},
        {{{"A", "1"}, {"NODE_OPTIONS", "--x"}}, Format::GitHub},
    };
    const std::string want[] = {
        "name A.b cannot be a shell variable",
        "value of B holds a line end: --format docker cannot carry it",
        "value of B holds a line end: --format docker cannot carry it",
        "value of B starts and ends with a quote: --format docker cannot carry it",
        "value of B starts and ends with a quote: --format docker cannot carry it",
        "the line of B is longer than 64 KiB: --format docker cannot carry it",
        "NODE_OPTIONS cannot be set through GITHUB_ENV",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(written(cases[i].first, cases[i].second), "error: " + want[i]) << i;
    // One quote alone, or different quotes at the ends, is a value docker keeps.
    EXPECT_EQ(written({{"B", "\""}, {"C", "'x\""}}, Format::Docker), "B=\"\nC='x\"\n");
    // docker's reader holds a line of 64 KiB with its line feed: "B=", the value and the LF.
    const std::string longest = std::string(64 * 1024 - 3, 'x');
    EXPECT_EQ(written({{"B", longest}}, Format::Docker), "B=" + longest + "\n");
    EXPECT_EQ(written({{"B", longest + "x"}}, Format::Docker),
              "error: the line of B is longer than 64 KiB: --format docker cannot carry it");
    // A shell cannot name A-B; PowerShell can, in braces.
    EXPECT_EQ(written({{"A-B", "x"}}, Format::Sh), "error: name A-B cannot be a shell variable");
    EXPECT_EQ(written({{"A-B", "x"}}, Format::PowerShell), "${env:A-B} = 'x'\n");
}

TEST(Formats, ReadBackByEachFormatsRule) {
    const format_readers::Vars vars = {{"A", "plain"},
                                       {"B", "it's \"quoted\" $HOME `x` \\n"},
                                       {"C", "line\nbreak\r\nend"},
                                       {"D", ""},
                                       {"E", "caf\xC3\xA9 \xE2\x80\x98q\xE2\x80\x99 \xE2\x80\x9B"},
                                       {"F", "EOF_ABCDEFGHIJKLMNOPQRSTUVWX"},
                                       {"G.h-i", "x"}};
    auto powershell = format_readers::PowerShell(written(vars, Format::PowerShell));
    ASSERT_TRUE(powershell.has_value()) << written(vars, Format::PowerShell);
    EXPECT_EQ(*powershell, vars);
    // The delimiter occurs in no value: here one value is the first one drawn.
    const std::string github = written(vars, Format::GitHub);
    auto back = format_readers::GitHub(github);
    ASSERT_TRUE(back.has_value()) << github;
    EXPECT_EQ(*back, vars);
    format_readers::Vars oneLine;
    for (const auto& [n, v] : vars)
        if (v.find_first_of("\r\n") == std::string::npos) oneLine.emplace_back(n, v);
    auto docker = format_readers::Docker(written(oneLine, Format::Docker));
    ASSERT_TRUE(docker.has_value());
    EXPECT_EQ(*docker, oneLine);
}

TEST(Formats, ChunksMakeTheSameOutput) {
    // Chunks of a few bytes: each variable alone, one larger than a chunk, the json tail.
    const format_readers::Vars vars = {
        {"A", "it's"}, {"B", std::string(300, 'x') + "\n'"}, {"C", ""}, {"D", "caf\xC3\xA9 \xE2\x80\x98"}};
    for (Format f : {Format::Sh, Format::Json, Format::Docker, Format::PowerShell, Format::GitHub}) {
        format_readers::Vars shown = vars;
        if (f == Format::Docker) shown.erase(shown.begin() + 1);  // a line end: docker refuses it
        for (const format_readers::Vars& set : {shown, format_readers::Vars{}}) {
            draws = 0;
            auto whole = WriteFormat(varsOf(set), f, fixedRandom);
            ASSERT_TRUE(whole.has_value());
            for (std::size_t chunk : {1, 16, 64}) {
                draws = 0;
                auto chunked = WriteFormat(varsOf(set), f, fixedRandom, chunk);
                ASSERT_TRUE(chunked.has_value());
                EXPECT_EQ(utils::AsText(*chunked), utils::AsText(*whole)) << static_cast<int>(f) << " " << chunk;
            }
            // A small chunk size gives more than one chunk.
            draws = 0;
            const std::vector<EnvVar> views = varsOf(set);
            auto output = envfile::FormatVariables(views, f, fixedRandom, 16);
            ASSERT_TRUE(output.has_value());
            EXPECT_EQ(output->OneChunk(), set.empty()) << static_cast<int>(f);
            EXPECT_TRUE(envfile::FormatVariables(views, f, fixedRandom)->OneChunk());
            std::size_t chunks = 0;
            for (auto c = output->Next(); !c.empty(); c = output->Next()) ++chunks;
            EXPECT_EQ(output->Next().size(), 0u);
            if (set.empty()) {
                EXPECT_EQ(chunks, f == Format::Json ? 1u : 0u);
            } else {
                EXPECT_GT(chunks, 1u);
            }
            // Made into two buffers in turn, as a second thread makes them: the same bytes,
            // and each chunk stays as it is while the next is made into the other buffer.
            draws = 0;
            auto turns = envfile::FormatVariables(views, f, fixedRandom, 16);
            ASSERT_TRUE(turns.has_value());
            utils::SecureBytes buffers[2];
            std::string bytes, before;
            std::span<const unsigned char> last;
            for (std::size_t k = 0;; ++k) {
                const auto c = turns->Next(buffers[k % 2]);
                EXPECT_EQ(utils::AsText(last), before) << static_cast<int>(f) << " " << k;
                if (c.empty()) break;
                bytes += utils::AsText(c);
                last = c;
                before = std::string(utils::AsText(c));
            }
            EXPECT_EQ(bytes, utils::AsText(*whole)) << static_cast<int>(f);
        }
    }
}

TEST(Formats, JsonEscapesWhereverTheCharacterStands) {
    // Each character that a JSON string cannot hold as it is, at every place in strings of
    // every length up to 40 (each length is read in its own way), against the escape itself.
    const std::pair<char, std::string> specials[] = {{'"', "\\\""},       {'\\', "\\\\"},      {'\n', "\\n"},
                                                     {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}, {'\x7f', "\\u007f"}};
    for (std::size_t length = 1; length <= 40; ++length)
        for (std::size_t at = 0; at < length; ++at)
            for (const auto& [c, escaped] : specials) {
                std::string value(length, 'a');
                value[at] = c;
                value[0] = at == 0 ? c : '\xC3';  // a byte from 0x80 on stands as it is
                std::string want = value.substr(0, at) + escaped + value.substr(at + 1);
                EXPECT_EQ(written({{"A", value}}, Format::Json), "{\n  \"A\": \"" + want + "\"\n}\n")
                    << length << " " << at << " " << int(c);
            }
}

TEST(Formats, ATextsVariablesGiveWhatAnyListGives) {
    // Through the variables of a text (whose reading knows their names) as through a list.
    const auto all = [](utils::Result<envfile::FormatOutput> output) -> std::string {
        if (!output) return "error: " + output.error().message;
        std::string bytes;
        for (auto chunk = output->Next(); !chunk.empty(); chunk = output->Next()) bytes += utils::AsText(chunk);
        return bytes;
    };
    for (const std::string text : {"A=1\nB=\"it's\"\nC=\"q\\\"\\\\\"\nD=caf\xC3\xA9\n", "A=1\nx.y-z=2\n"}) {
        auto vars = envfile::ParseEnvText(text);
        ASSERT_TRUE(vars.has_value());
        for (Format f : {Format::Sh, Format::Json, Format::Docker, Format::PowerShell, Format::GitHub}) {
            draws = 0;
            const std::string fromText = all(envfile::FormatVariables(*vars, f, fixedRandom));
            draws = 0;
            const std::span<const EnvVar> list = *vars;
            EXPECT_EQ(fromText, all(envfile::FormatVariables(list, f, fixedRandom))) << text << static_cast<int>(f);
        }
    }
}
