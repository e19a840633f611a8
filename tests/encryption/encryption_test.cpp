// The env text, its checks, the output name and the action's order of failures.
#include "encryption.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/core/utils/aes.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/core/utils/test_seams.hpp"
#include "common/system/fault_plan.hpp"
#include "parse_envs.hpp"
#include "support/test_support.hpp"

using namespace encryption;
using testing_support::TempDir;

namespace {

// Seeds the buffer with one byte, so a parser that cleared or replaced what its caller already had
// would show. On failure that byte alone must be left: lines made from earlier good pairs are
// taken back.
std::string pairLines(std::vector<std::string> pairs, std::string* error = nullptr) {
    utils::SecureBytes out = {'>'};
    auto r = ParseEnvironmentVariables(pairs, out);
    if (!r) {
        if (error) *error = r.error().message;
        EXPECT_EQ(utils::AsText(out), ">") << "lines made so far are dropped";
        return "<failed>";
    }
    // Drops the seed byte again, leaving just the lines that were appended.
    return std::string(utils::AsText(out)).substr(1);
}

// A failure is recorded without ending the test, and "<failed>" comes back so that the caller's
// comparison fails too instead of reading a missing result.
std::string envText(const std::string& input, std::vector<std::string> pairs) {
    auto r = PrepareEnvData(input, pairs);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? std::string(utils::AsText(r->Bytes())) : "<failed>";
}

}  // namespace

// Each pair is split at its first "=" and both sides are trimmed, of Unicode blanks too: "OPTS=a =
// b" gives the value "a = b" with its inner blanks kept. Empty names, repeated names, quotes and
// bytes that are not UTF-8 pass through unchanged.
TEST(ParseEnvironmentVariables, PairLines) {
    const std::pair<std::vector<std::string>, std::string_view> cases[] = {
        {{}, ""},
        {{"A=1", "B=2"}, "A=1\nB=2\n"},
        {{"KEY = some value"}, "KEY=some value\n"},
        {{"URL=a=b"}, "URL=a=b\n"},
        {{"OPTS=a = b"}, "OPTS=a = b\n"},
        {{"A="}, "A=\n"},
        {{"=x"}, "=x\n"},
        {{"="}, "=\n"},
        {{"A=1", "A=2"}, "A=1\nA=2\n"},
        {{"Q=\"quoted\" \\n"}, "Q=\"quoted\" \\n\n"},
        {{"\u3000K\u00a0=\u2003v\u205f"}, "K=v\n"},
        {{" =\t"}, "=\n"},
        {{"K=\xff \xff"}, "K=\xff \xff\n"},
    };
    // An empty list has no first pair to print, hence the guard in the message.
    for (const auto& [pairs, want] : cases) EXPECT_EQ(pairLines(pairs), want) << (pairs.empty() ? "" : pairs[0]);
}

// The first bad pair in the given order is the one reported, untrimmed and followed by a line
// feed: with "A=1", "BAD", "C" the error names BAD and says nothing of C.
TEST(ParseEnvironmentVariables, FirstPairWithoutEqualsFails) {
    const std::pair<std::vector<std::string>, std::string_view> cases[] = {
        {{"KEY"}, "invalid env format: KEY\n"},
        {{"A=1", "BAD", "C"}, "invalid env format: BAD\n"},
        {{"A=1", ""}, "invalid env format: \n"},
        {{" spaced "}, "invalid env format:  spaced \n"},
    };
    for (const auto& [pairs, want] : cases) {
        std::string error;
        EXPECT_EQ(pairLines(pairs, &error), "<failed>");
        EXPECT_EQ(error, want);
    }
}

// The text is the file's bytes, one line feed, then the pair lines. The line feed is added whether
// or not the file ends in one, so "A=1\nB=2\n" gains a blank line, and a text without an input
// file starts with a line feed.
TEST(PrepareEnvData, Layout) {
    TempDir dir;
    // The raw content needs its explicit length, as the NUL would otherwise end it: 3 bytes of
    // mark, 4 of comment line, the NUL and 5 of X="y" make 13.
    const std::pair<std::string_view, std::string_view> files[] = {
        {"lf.env", "A=1\nB=2\n"},
        {"nolf.env", "A=1\nB=2"},
        {"crlf.env", "A=1\r\n"},
        {"empty.env", ""},
        {"raw.env", std::string_view("\xef\xbb\xbf# c\n\0X=\"y\"", 13)},
    };
    for (auto [name, content] : files) testing_support::WriteFile(dir / name, content);
    EXPECT_EQ(envText(dir / "lf.env", {"C=3"}), "A=1\nB=2\n\nC=3\n");
    EXPECT_EQ(envText(dir / "nolf.env", {"C=3"}), "A=1\nB=2\nC=3\n");
    EXPECT_EQ(envText(dir / "crlf.env", {"C=3"}), "A=1\r\n\nC=3\n");
    EXPECT_EQ(envText(dir / "lf.env", {}), "A=1\nB=2\n\n");
    EXPECT_EQ(envText(dir / "empty.env", {}), "\n");
    EXPECT_EQ(envText("", {"A=1", "B=2"}), "\nA=1\nB=2\n");
    EXPECT_EQ(envText("", {}), "\n");
    // 13 file bytes, the joining line feed and the 4 bytes of "A=1\n" make 18.
    EXPECT_EQ(envText(dir / "raw.env", {"A=1"}), std::string("\xef\xbb\xbf# c\n\0X=\"y\"\nA=1\n", 18));
}

// Both the file and the pair are bad here; the read error must win, which fixes the order of the
// two steps.
TEST(PrepareEnvData, ReadErrorComesBeforeABadPair) {
    TempDir dir;
    std::vector<std::string> pairs = {"BAD"};
    std::string missing = dir / "missing.env";
    auto r = PrepareEnvData(missing, pairs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "open " + missing + ": " +
                                     testing_support::SystemTextFor(testing_support::Fault::FileNotFound) +
                                     " (fileName: " + missing + ")");
}

// A text of a lone line feed, as no input and no pairs give, is refused before the names are
// looked at. Only then does an empty output name need an input name holding ".env", in lower case.
// A given output name passes even when it equals the input.
TEST(Validate, ChecksInOrder) {
    const std::string_view lf = "\n";
    const std::string_view text = "\nA=1\n";
    const struct {
        std::string_view input, output, env, want;
    } cases[] = {
        {"", "", lf, "no envioroment variables to encrypt"},
        {"", "out", lf, "no envioroment variables to encrypt"},
        {"in.env", "", lf, "no envioroment variables to encrypt"},
        {"", "", text, "output filename not specified"},
        {"settings.txt", "", text, "output filename not specified: input name settings.txt holds no \".env\""},
        {"prod.ENV", "", text, "output filename not specified: input name prod.ENV holds no \".env\""},
        {"settings.txt", "settings.txt", text, ""},
        {"in.env", "", text, ""},
        {"", "out", text, ""},
    };
    // An empty want stands for success.
    for (const auto& c : cases) {
        auto r = Validate(c.input, c.output, utils::AsBytes(c.env));
        EXPECT_EQ(r ? std::string() : r.error().message, c.want) << c.input << "|" << c.output;
    }
}

TEST(DeriveOutputName, ReplacesEveryDotEnv) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"prod.env", "prod.cenv"},
        {"app.env.production", "app.cenv.production"},
        {".env.local", ".cenv.local"},
        {"a.env.env", "a.cenv.cenv"},
        {".env", ".cenv"},
        {"x.envrc", "x.cenvrc"},
        {"app.environment", "app.cenvironment"},
        {R"(C:\cfg\app.env)", R"(C:\cfg\app.cenv)"},
        {R"(cfg.env\prod.env)", R"(cfg.cenv\prod.cenv)"},
        {"cfg.env/prod.env", "cfg.cenv/prod.cenv"},
        {"..env", "..cenv"},
        {".en.env", ".en.cenv"},
        {"prod.ENV", "prod.ENV"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(DeriveOutputName(in), want) << in;
}

// The sizes lie just below, at and well past 786432, a multiple of 3 that base64 turns into
// 1048576 characters without padding. Padding in the middle of the file would spoil it as one
// text.
TEST(EncryptBytes, WrittenPieceByPieceAsOneBase64Text) {
    TempDir dir;
    testing_support::ScopedSetting material(utils::kKeyMaterialSetting,
                                            std::string(testing_support::kMaterial).c_str());
    testing_support::ScopedSetting mask(utils::kKeyMaskSetting, "00");
    for (std::size_t n : {0u, 1u, 786431u, 786432u, 2u * 786432u + 5u}) {
        EnvText env;
        // The first kIvSize bytes are room for the IV; the text starts after them, and Bytes()
        // gives the text alone.
        env.buffer.resize(utils::kIvSize + n);
        // The cast wraps at 256 (i = 9 gives 279, stored as 23), and as 31 is odd, all 256 byte
        // values occur before the pattern repeats.
        for (std::size_t i = 0; i < n; ++i) env.buffer[utils::kIvSize + i] = static_cast<unsigned char>(i * 31);
        // Copied now, because env is moved into EncryptBytes below.
        std::string plain(utils::AsText(env.Bytes()));
        auto content = EncryptBytes(std::move(env));
        ASSERT_TRUE(content.has_value());
        std::string name = dir / "out.cenv";
        ASSERT_TRUE(WriteEncryptedFile(name, *content).has_value());
        std::string file = testing_support::ReadFile(testing_support::Utf8Path(name));
        EXPECT_EQ(file, content->Text());
        EXPECT_EQ(file.size(), utils::EncryptedLength(n));
        auto back = utils::NewCipher()->DecryptAES(file);
        ASSERT_TRUE(back.has_value());
        // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of
        // bytes.
        EXPECT_TRUE(utils::AsText(*back) == plain) << n;
    }
}

namespace {

cli::Context parse(const std::vector<std::string>& args) {
    static const cli::Flag flags[] = {
        {"input-file", "i", cli::FlagKind::Text, ""},
        {"output-file", "o", cli::FlagKind::Text, ""},
        {"env", "e", cli::FlagKind::List, ""},
    };
    auto ctx = cli::Parse(flags, args);
    // Not an ASSERT, which can be used only in functions that return void.
    EXPECT_TRUE(ctx.has_value());
    return std::move(*ctx);
}

// Must be a named local declared before the code that needs the key; a temporary would end with
// its own statement.
struct KeySettings {
    testing_support::ScopedSetting material{utils::kKeyMaterialSetting,
                                            std::string(testing_support::kMaterial).c_str()};
    testing_support::ScopedSetting mask{utils::kKeyMaskSetting, "00"};
};

}  // namespace

TEST(EncryptEnv, RandomSourceFailureWritesNothing) {
    TempDir dir;
    KeySettings key;
    testing_support::WriteFile(dir / "app.env", "A=1\n");
    utils::randomSourceOverride = [](std::span<unsigned char>) -> utils::Result<void> {
        return utils::Fail("random source: entropy unavailable");
    };
    std::vector<std::string> args = {"-i", dir / "app.env"};
    auto r = EncryptEnv(parse(args));
    // Reset before the first ASSERT, which leaves the test at once and would let the failing
    // source reach later tests.
    utils::randomSourceOverride = nullptr;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "random source: entropy unavailable");
    EXPECT_FALSE(std::filesystem::exists(testing_support::Utf8Path(dir / "app.cenv")));
}

TEST(EncryptEnv, SecretBuffersAreWipedBeforeTheyAreFreed) {
    TempDir dir;
    KeySettings key;
    const std::string file = "DB_PASSWORD=correct-horse-battery-staple\n";
    testing_support::WriteFile(dir / "app.env", file);
    // Static, so the observer can reach it without a capture; it outlives the test, hence the
    // clear() before use.
    static std::vector<std::pair<std::size_t, bool>> wiped;  // size, all zero afterwards
    wiped.clear();
    // Looks at the memory during the call, while the buffer still exists, and keeps only its size
    // and whether it was all zero.
    utils::wipeObserver = [](const void* p, std::size_t n) {
        auto* b = static_cast<const unsigned char*>(p);
        wiped.emplace_back(n, std::all_of(b, b + n, [](unsigned char c) { return c == 0; }));
    };
    {
        // The inner block ends the arguments and the result while the observer is still set, so
        // wipes made by their destructors are recorded as well.
        std::vector<std::string> args = {"-i", dir / "app.env", "-e", "API_TOKEN=tok-123"};
        auto r = EncryptEnv(parse(args));
        ASSERT_TRUE(r.has_value()) << r.error().message;
    }
    utils::wipeObserver = nullptr;
    ASSERT_FALSE(wiped.empty());
    for (auto [n, zero] : wiped) EXPECT_TRUE(zero) << n;
    std::set<std::size_t> sizes;
    for (auto [n, zero] : wiped) sizes.insert(n);
    EXPECT_TRUE(sizes.count(utils::kKeySize)) << "the key bytes";
    // IV room, 41 file bytes, the joining line feed and 18 bytes of pair line. The buffer may have
    // been allocated larger, so any wipe of at least this size counts.
    const std::size_t textSize = utils::kIvSize + file.size() + 1 + std::string("API_TOKEN=tok-123\n").size();
    EXPECT_TRUE(std::any_of(sizes.begin(), sizes.end(), [&](std::size_t n) { return n >= textSize; }))
        << "the env text buffer";
    // Reading the output back shows that the wiping did not touch the text before it was
    // encrypted.
    auto back = utils::NewCipher()->DecryptAES(testing_support::ReadFile(testing_support::Utf8Path(dir / "app.cenv")));
    EXPECT_EQ(utils::AsText(*back), file + "\nAPI_TOKEN=tok-123\n");
}

TEST(EncryptEnv, DerivedNameThatBecomesTheInputBeforeTheWriteIsRefused) {
    // Between the read and the write the derived name turns into another name of the
    // input: the writer sees it on the file it opened and refuses it.
    for (bool symbolic : {false, true}) {
        if (symbolic && testing_support::kWindows) continue;  // wine makes no symbolic links
        // A new directory for each round: the derived name must not exist until the hook makes it,
        // and the link calls throw if it does.
        TempDir dir;
        KeySettings key;
        const std::string input = dir / "a.env", derived = dir / "a.cenv";
        testing_support::WriteFile(input, "SECRET=1\n");
        sys::FaultPlan plan;
        // Runs after the input has been read, so a check of the names made before that point
        // cannot notice the link.
        plan.beforeWrite = [&] {
            if (symbolic)
                std::filesystem::create_symlink(testing_support::Utf8Path(input), testing_support::Utf8Path(derived));
            else
                std::filesystem::create_hard_link(testing_support::Utf8Path(input), testing_support::Utf8Path(derived));
        };
        sys::faultPlan = &plan;
        std::vector<std::string> args = {"-i", input};
        auto r = EncryptEnv(parse(args));
        // The global points at a local plan, so it is cleared before an ASSERT can leave the round
        // and end the plan's life.
        sys::faultPlan = nullptr;
        ASSERT_FALSE(r.has_value()) << symbolic;
        EXPECT_EQ(r.error().message, "output filename not specified: derived name " + derived + " is the input file");
        // The derived name now leads to the input's own data, so unchanged content shows that the
        // refusal came before anything was truncated or written.
        EXPECT_EQ(testing_support::ReadFile(input), "SECRET=1\n");
    }
}
