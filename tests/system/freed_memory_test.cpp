// No copy of a command-line value is left in freed heap memory: this test binary's own
// operator new and delete look into every block freed while a check is armed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/cli/run.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/system/fault_plan.hpp"
#include "common/system/platform_rules.hpp"
#include "common/system/system.hpp"
#include "merge.hpp"
#include "rewrite.hpp"
#include "support/test_support.hpp"

namespace {

std::atomic<bool> armed{false};
std::atomic<int> found{0};
char needle[128];
std::size_t needleSize = 0;

// Blocks carry their size in front of them, so that unsized deletes are looked into too.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void lookInto(const void* p, std::size_t n) {
    if (!armed.load() || needleSize == 0 || n < needleSize) return;
    const char* b = static_cast<const char*>(p);
    for (std::size_t i = 0; i + needleSize <= n; ++i)
        if (std::memcmp(b + i, needle, needleSize) == 0) {
            ++found;
            return;
        }
}

// Arms the check for secret over the scope; found() says how many freed blocks held it.
class FreedBlocksWatch {
public:
    explicit FreedBlocksWatch(std::string_view secret) {
        std::memcpy(needle, secret.data(), secret.size());
        needleSize = secret.size();
        found = 0;
        armed = true;
    }
    ~FreedBlocksWatch() { armed = false; }
    int Found() const { return found.load(); }
};

}  // namespace

void* operator new(std::size_t n) {
    auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (!p) throw std::bad_alloc();
    // Zeroed, so that what a freed block holds was written during its life, not left
    // over from an earlier block at the same place.
    std::memset(p, 0, n + kHeader);
    std::memcpy(p, &n, sizeof n);
    return p + kHeader;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    auto* base = static_cast<unsigned char*>(p) - kHeader;
    std::size_t n;
    std::memcpy(&n, base, sizeof n);
    lookInto(p, n);
    std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// Values both short enough for a string's inline buffer and longer than it.
const std::string_view kShort = "pw-7Qx9";
const std::string_view kLong = "tok-9f8e7d6c5b4a39281706f5e4d3c2b1a0";

std::string pieces(std::string_view secret, int n) {
    std::string v;
    for (int i = 0; i < n; ++i) v += (i ? "," : "") + std::string("K") + std::to_string(i) + "=" + std::string(secret);
    return v;
}

}  // namespace

TEST(FreedMemory, TheWatchSeesAnUnwipedCopy) {
    FreedBlocksWatch watch(kLong);
    { std::string copy(kLong); }
    EXPECT_EQ(watch.Found(), 1);
}

// The arguments of a run as the process has them, held in wiping storage by the test.
utils::SecretStrings argumentsWith(std::string_view secret) {
    utils::SecretStrings given;
    given.reserve(8);
    for (std::string a : {std::string("tool"), std::string("-e"), pieces(secret, 40), std::string("-e"),
                          "X=" + std::string(secret), std::string("-e"), "  Y = " + std::string(secret) + " "}) {
        given.emplace_back(a);
        utils::Wipe(a.data(), a.capacity());
    }
    return given;
}

// Inputs are made before a watch is armed (making them copies strings freely); what is
// looked at is what the code under test frees.
TEST(FreedMemory, ParsedListsLeaveNoCopy) {
    for (std::string_view secret : {kShort, kLong}) {
        const utils::SecretStrings args = argumentsWith(secret);
        std::size_t seen = 0;
        static constexpr cli::Flag kEnv{"env", "e", cli::FlagKind::List, ""};
        static constexpr cli::Flag kFlags[] = {kEnv};
        cli::App app{.description = "",
                     .flags = kFlags,
                     .action = [&](const cli::Context& ctx) -> outcome::Result<int> {
                         seen = ctx.List(kEnv).size();
                         return 0;
                     },
                     .screen = {},
                     .version = {},
                     .argumentsAfterSeparator = false};
        FreedBlocksWatch watch(secret);
        EXPECT_TRUE(cli::Run(app, "tool", args, {}).has_value());
        EXPECT_EQ(seen, 42u);
        EXPECT_EQ(watch.Found(), 0) << secret;
    }
}

TEST(FreedMemory, ArgumentVectorLeavesNoCopy) {
    for (std::string_view secret : {kShort, kLong}) {
        const utils::SecretStrings given = argumentsWith(secret);
        std::vector<char*> argv;
        for (const std::string& a : given) argv.push_back(const_cast<char*>(a.c_str()));
        FreedBlocksWatch watch(secret);
        {
            // On Windows the vector comes from the process's own command line (split below).
            const utils::SecretStrings args = sys::Arguments(static_cast<int>(argv.size()), argv.data());
            EXPECT_FALSE(args.empty());
        }
        EXPECT_EQ(watch.Found(), 0) << secret;
    }
}

TEST(FreedMemory, WindowsCommandLineLeavesNoCopy) {
    for (std::string_view secret : {kShort, kLong}) {
        // The command line as the system gives it (UTF-16, non-ASCII text in it).
        std::string typed = "tool.exe -e \"\u00e9=" + pieces(secret, 30) + "\" -e X=" + std::string(secret) +
                            " -o \"caf\u00e9 \u65e5.cenv\"";
        std::u16string wide = sys::Utf8ToUtf16(typed);
        utils::Wipe(typed.data(), typed.capacity());
        {
            FreedBlocksWatch watch(secret);
            {
                std::string utf8 = sys::Utf16ToUtf8(wide);
                const utils::SecretStrings args = sys::SplitWindowsCommandLine(utf8);
                utils::Wipe(utf8.data(), utf8.capacity());
                EXPECT_EQ(args.size(), 7u);
            }
            EXPECT_EQ(watch.Found(), 0) << secret;
        }
        utils::Wipe(wide.data(), wide.capacity() * sizeof(char16_t));
    }
}

TEST(FreedMemory, WindowsEnvironmentBlockLeavesNoCopy) {
    for (std::string_view secret : {kShort, kLong}) {
        // Many entries, so that a block that grew would have left smaller copies behind.
        utils::SecretStrings storage;
        storage.reserve(41);
        for (int i = 0; i < 41; ++i)
            storage.emplace_back("VAR_" + std::to_string(i) + "=" + std::string(secret) + std::to_string(i));
        std::vector<const char*> entries;
        for (const std::string& e : storage) entries.push_back(e.c_str());
        // The block holds the values as UTF-16.
        const std::u16string wide = sys::Utf8ToUtf16(secret);
        FreedBlocksWatch watch({reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t)});
        {
            std::u16string block = sys::WindowsEnvironmentBlock(entries);
            EXPECT_GT(block.size(), 41u * secret.size());
            utils::Wipe(block.data(), block.capacity() * sizeof(char16_t));
        }
        EXPECT_EQ(watch.Found(), 0) << secret;
    }
}

// -s TOKEN: the rewrite's forms, its read-back and the text it gives keep the value in
// wiping storage only.
TEST(FreedMemory, ARewriteLeavesNoCopyOfTheNewValue) {
    const std::string value = "tok-3f9a2c71e0d84b56-secret value with 'quotes' and $";
    std::vector<editing::Change> changes = {
        {editing::Change::Kind::Set, "TOKEN", utils::SecureBytes(value.begin(), value.end())},
        {editing::Change::Kind::Set, "OTHER", utils::SecureBytes(value.begin(), value.end())}};
    const std::string text = "# settings\nA=1\nTOKEN=old # rotated\n";
    const std::string part = value.substr(0, 24);
    FreedBlocksWatch watch(part);
    {
        auto r = editing::Rewrite(text, changes, false);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        changes.clear();
    }
    EXPECT_EQ(watch.Found(), 0);
}

// A merge whose sides conflict builds the conflict's lines (both sides' values) in wiping
// storage.
TEST(FreedMemory, AConflictedMergeLeavesNoCopyOfEitherValue) {
    const std::string ours = "tok-ours-5d2e8a1f07c34b69-and more of the value";
    const std::string theirs = "tok-theirs-7b3c9e0a4f18d265-and more of it";
    const std::string base = "# settings\nDB_PASSWORD=old\n", oursText = "# settings\nDB_PASSWORD=" + ours + "\n",
                      theirsText = "# settings\nDB_PASSWORD=" + theirs + "\n";
    for (const std::string& value : {ours, theirs}) {
        const std::string part = value.substr(0, 24);
        FreedBlocksWatch watch(part);
        {
            auto merged = editing::MergeTexts(base, oursText, theirsText);
            ASSERT_TRUE(merged.has_value()) << merged.error().message;
            ASSERT_EQ(merged->conflicts.size(), 1u);
        }
        EXPECT_EQ(watch.Found(), 0) << value;
    }
}

// A key file's bytes are read into wiping storage and leave no copy.
TEST(FreedMemory, AKeyFileLeavesNoCopy) {
    const std::string material = "9e1d7c3b5a4f2e0d8c6b4a2918f7e6d5c4b3a29180f7e6d5c4b3a29180f7e6d5";
    testing_support::TempDir dir;
    const std::string file = dir / "key";
    testing_support::WriteFile(file, material + "\n");
    testing_support::ScopedSetting a("ENV_ENCRYPTOR_KEY_MATERIAL", nullptr);
    testing_support::ScopedSetting b("ENV_ENCRYPTOR_KEY_MATERIAL_FILE", file.c_str());
    testing_support::ScopedSetting m("ENV_ENCRYPTOR_KEY_MASK", "00");
    const std::string part = material.substr(0, 32);
    FreedBlocksWatch watch(part);
    {
        auto cipher = utils::NewCipher();
        ASSERT_TRUE(cipher.has_value()) << cipher.error().message;
    }
    EXPECT_EQ(watch.Found(), 0);
}
