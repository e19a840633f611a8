// The authenticated format through the programs: written where ENV_ENCRYPTOR_FORMAT asks,
// kept by the editor, and a changed or cut file refused by every reader before any byte
// of it is used.
#include <functional>

#include "common/envfile/encrypted_text.hpp"
#include "e2e/e2e.hpp"

using namespace e2e;

namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr const char* kPreviousMaterial = "1111111111111111111111111111111111111111111111111111111111111111";
const std::string kTagFailed =
    ": the file was changed or cut short after it was written, or the key is wrong: nothing read";
const std::string kText = "DB_PASSWORD=correct-horse-battery\nAPI_TOKEN=tok_0123456789abcdef\n";

ProcessOptions withFormat(const char* value, Env more = {}) {
    ProcessOptions o;
    o.env = {{"ENV_ENCRYPTOR_FORMAT", value}};
    o.env.insert(o.env.end(), more.begin(), more.end());
    return o;
}

std::string label(const std::vector<std::string>& args) {
    std::string l;
    for (const auto& a : args) l += "[" + a + "]";
    return l;
}

std::string formatOf(const std::string& content) { return content.starts_with("cenv2:") ? "2" : "1"; }

// The file's decoded bytes changed as change says, encoded again after the prefix.
std::string changed(const std::string& file, const std::function<void(std::string&)>& change) {
    std::string raw(utils::AsText(*utils::Base64Decode(file.substr(6))));
    change(raw);
    return "cenv2:" + utils::Base64Encode(raw);
}

}  // namespace

// The encryptor writes the format the setting names; an unknown one fails when the key is
// first needed, after the encryptor's own checks.
TEST_F(E2E, EncryptorWritesTheFormatTheSettingNames) {
    WriteFile(dir / "app.env", kText);
    for (const auto& [value, format] : std::vector<std::pair<const char*, std::string>>{
             {"2", "2"}, {"2-only", "2"}, {"1", "1"}, {"", "1"}, {" \"2\" ", "2"}}) {
        auto r = tool({"-i", "app.env", "-o", "app.cenv", "-e", "X=1"}, withFormat(value));
        ASSERT_EQ(r.status, 0) << value << r.err;
        const std::string file = ReadFile(dir / "app.cenv");
        EXPECT_EQ(formatOf(file), format) << value;
        EXPECT_EQ(file.size(),
                  format == "2" ? utils::Format2Length(kText.size() + 5) : utils::EncryptedLength(kText.size() + 5));
        EXPECT_EQ(decrypt("app.cenv"), kText + "\nX=1\n");
        auto back = decryptor({"-i", "app.cenv", "-g", "X"});
        EXPECT_EQ(back.out, "1\n") << value;
    }
    fs::remove(dir / "app.cenv");
    auto unknown = tool({"-i", "app.env", "-o", "app.cenv"}, withFormat("2-ONLY"));
    EXPECT_EQ(unknown.status, 1);
    expectFailureLine(unknown.err, "ENV_ENCRYPTOR_FORMAT: unknown format 2-ONLY (1, 2 or 2-only)");
    EXPECT_FALSE(fs::exists(dir / "app.cenv"));
    // The encryptor's own checks come first.
    auto nothing = tool({"-o", "app.cenv"}, withFormat("3"));
    expectFailureLine(nothing.err, "no envioroment variables to encrypt");
}

// Every reading mode of the decryptor, on a format 2 file changed in its nonce, its first
// and last ciphertext byte or its tag, or cut where base64 stays valid, gives the tag's
// message and nothing else; a cut that breaks base64 is not an encrypted file; a wrong key
// is the tag's message too. Nothing is written anywhere.
TEST_F(E2E, EveryReaderRefusesAChangedOrCutFormat2File) {
    encryptFormat2To("good.cenv", kText);
    const std::string good = ReadFile(dir / "good.cenv");
    const std::size_t n = kText.size();
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"nonce.cenv", changed(good, [](std::string& r) { r[0] ^= 1; })},
        {"first.cenv", changed(good, [](std::string& r) { r[12] ^= 0x80; })},
        {"last.cenv", changed(good, [n](std::string& r) { r[12 + n - 1] ^= 1; })},
        {"tag.cenv", changed(good, [](std::string& r) { r.back() ^= 1; })},
        {"cut.cenv", changed(good, [](std::string& r) { r.resize(r.size() - 3); })},
        {"cutmore.cenv", good.substr(0, 6 + 4 * 12)},
    };
    for (const auto& [name, content] : bad) WriteFile(dir / name, content);
    WriteFile(dir / "broken.cenv", good.substr(0, good.size() - 2));
    WriteFile(dir / "short.cenv", "cenv2:" + utils::Base64Encode(std::string(27, 'x')));
    const std::vector<std::vector<std::string>> modes = {{},
                                                         {"-o", "new.env"},
                                                         {"-g", "DB_PASSWORD"},
                                                         {"-l"},
                                                         {"--format", "sh"},
                                                         {"--fingerprints"},
                                                         {"--which-key"},
                                                         {"--which-format"},
                                                         {"--", NativePath(SHOW_PROCESS_EXE), "show"}};
    const auto before = files();
    const auto expectRefused = [&](const std::vector<std::string>& args, const ProcessOptions& o,
                                   const std::string& message) {
        auto r = decryptor(args, o);
        EXPECT_EQ(r.status, 1) << label(args);
        EXPECT_EQ(r.out, "") << label(args);
        expectFailureLine(r.err, message);
        EXPECT_EQ(files(), before) << label(args);
    };
    for (const auto& mode : modes) {
        for (const auto& [name, content] : bad) {
            std::vector<std::string> args = {"-i", name};
            args.insert(args.end(), mode.begin(), mode.end());
            expectRefused(args, {}, name + kTagFailed);
        }
        std::vector<std::string> args = {"-i", "broken.cenv"};
        args.insert(args.end(), mode.begin(), mode.end());
        expectRefused(args, {}, "not an encrypted env file: broken.cenv: length not a multiple of 4");
        args[1] = "short.cenv";
        expectRefused(args, {}, "not an encrypted env file: short.cenv: shorter than the nonce and tag");
        // Another key, and the rotation's keys with neither the file's.
        args[1] = "good.cenv";
        ProcessOptions wrong;
        wrong.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial.size(), 'a')}};
        expectRefused(args, wrong, "good.cenv" + kTagFailed);
        args[1] = "tag.cenv";
        ProcessOptions rotation;
        rotation.env = {{"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", kPreviousMaterial},
                        {"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "00"}};
        expectRefused(args, rotation, "tag.cenv" + kTagFailed);
    }
}

// A good format 2 file reads as format 1 does in every mode; the tag tells the key during a
// rotation, with no --force for a short text and no trial.
TEST_F(E2E, Format2ReadsLikeFormat1AndItsTagTellsTheKey) {
    encryptFormat2To("two.cenv", kText);
    encryptTo("one.cenv", kText);
    for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{
             {}, {"-g", "API_TOKEN"}, {"-l"}, {"--format", "json"}, {"--fingerprints"}, {"--which-key"}}) {
        std::vector<std::string> one = {"-i", "one.cenv"}, two = {"-i", "two.cenv"};
        one.insert(one.end(), mode.begin(), mode.end());
        two.insert(two.end(), mode.begin(), mode.end());
        auto a = decryptor(one), b = decryptor(two);
        EXPECT_EQ(b.status, 0) << label(two) << b.err;
        EXPECT_EQ(a.out, b.out) << label(two);
    }
    EXPECT_EQ(decryptor({"-i", "one.cenv", "--which-format"}).out, "1\n");
    EXPECT_EQ(decryptor({"-i", "two.cenv", "--which-format"}).out, "2\n");
    auto both = decryptor({"-i", "two.cenv", "--which-format", "--which-key"});
    EXPECT_EQ(both.status, 1);
    // Under the previous key: read, and said so.
    const std::string previous = *utils::NewCipherWithKeyMaterial(kPreviousMaterial, "00")
                                      ->EncryptFormat2(utils::AsBytes(std::string_view("A=1\n")));
    WriteFile(dir / "old.cenv", previous);
    ProcessOptions rotation;
    rotation.env = {{"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", kPreviousMaterial},
                    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "00"}};
    EXPECT_EQ(decryptor({"-i", "old.cenv", "--which-key"}, rotation).out, "previous\n");
    EXPECT_EQ(decryptor({"-i", "old.cenv", "-g", "A"}, rotation).out, "1\n");
    // A short format 2 text needs no --force in the editor.
    auto set = editor({"-i", "old.cenv", "-s", "B=2"}, rotation);
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(decrypt("old.cenv"), "A=1\nB=2\n");
    EXPECT_EQ(formatOf(ReadFile(dir / "old.cenv")), "2");
}

// 2-only: the decryptor refuses format 1 and names the fix; the editor still reads it and
// writes format 2. An unknown value fails before any file is read.
TEST_F(E2E, TwoOnlyRefusesFormat1InTheDecryptorOnly) {
    encryptTo("app.cenv", kText);
    for (const std::vector<std::string>& mode :
         std::vector<std::vector<std::string>>{{}, {"-g", "API_TOKEN"}, {"--which-format"}, {"--format", "sh"}}) {
        std::vector<std::string> args = {"-i", "app.cenv"};
        args.insert(args.end(), mode.begin(), mode.end());
        auto r = decryptor(args, withFormat("2-only"));
        EXPECT_EQ(r.status, 1) << label(args);
        EXPECT_EQ(r.out, "");
        expectFailureLine(r.err,
                          "app.cenv is in format 1, which ENV_ENCRYPTOR_FORMAT=2-only refuses: re-write it "
                          "with env-editor -i app.cenv --rekey");
    }
    EXPECT_EQ(decryptor({"-i", "app.cenv", "-g", "API_TOKEN"}, withFormat("2")).out, "tok_0123456789abcdef\n");
    auto rekey = editor({"-i", "app.cenv", "--rekey"}, withFormat("2-only"));
    ASSERT_EQ(rekey.status, 0) << rekey.err;
    EXPECT_EQ(formatOf(ReadFile(dir / "app.cenv")), "2");
    EXPECT_EQ(decryptor({"-i", "app.cenv", "-g", "API_TOKEN"}, withFormat("2-only")).out, "tok_0123456789abcdef\n");
    for (auto r : {decryptor({"-i", "missing.cenv"}, withFormat("two")),
                   editor({"-i", "missing.cenv", "-s", "A=1"}, withFormat("two"))}) {
        EXPECT_EQ(r.status, 1);
        expectFailureLine(r.err, "ENV_ENCRYPTOR_FORMAT: unknown format two (1, 2 or 2-only)");
        EXPECT_FALSE(fs::exists(dir / "missing.cenv"));
    }
}

// The editor keeps a file's format on every write, unless the setting asks for format 2;
// --rekey moves a file back to format 1 only where the setting says 1; without new key
// settings under 2 it writes the file again in format 2 under the current key.
TEST_F(E2E, TheEditorKeepsTheFormatUnlessTheSettingAsksForFormat2) {
    const std::string next(64, '2');
    const Env newKey = {{"ENV_ENCRYPTOR_NEW_KEY_MATERIAL", next}, {"ENV_ENCRYPTOR_NEW_KEY_MASK", "00"}};
    const struct {
        bool startsIn2;
        std::vector<std::string> args;
        const char* setting;  // null: unset
        Env more;
        std::string format;
    } cases[] = {
        {false, {"-s", "X=1"}, nullptr, {}, "1"},  {true, {"-s", "X=1"}, nullptr, {}, "2"},
        {true, {"-s", "X=1"}, "1", {}, "2"},       {false, {"-u", "API_TOKEN"}, "2", {}, "2"},
        {false, {"-s", "X=1"}, "2-only", {}, "2"}, {true, {"--rekey"}, nullptr, newKey, "2"},
        {true, {"--rekey"}, "1", newKey, "1"},     {false, {"--rekey"}, nullptr, newKey, "1"},
        {false, {"--rekey"}, "2", newKey, "2"},    {false, {"--rekey"}, "2", {}, "2"},
    };
    for (const auto& c : cases) {
        if (c.startsIn2)
            encryptFormat2To("app.cenv", kText);
        else
            encryptTo("app.cenv", kText);
        std::vector<std::string> args = {"-i", "app.cenv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessOptions o;
        if (c.setting) o.env = {{"ENV_ENCRYPTOR_FORMAT", c.setting}};
        o.env.insert(o.env.end(), c.more.begin(), c.more.end());
        auto r = editor(args, o);
        ASSERT_EQ(r.status, 0) << label(args) << r.err;
        EXPECT_EQ(formatOf(ReadFile(dir / "app.cenv")), c.format) << label(args) << (c.setting ? c.setting : "");
        ProcessOptions reader;
        if (!c.more.empty()) reader.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", next}, {"ENV_ENCRYPTOR_KEY_MASK", "00"}};
        EXPECT_EQ(decryptor({"-i", "app.cenv", "-g", "DB_PASSWORD"}, reader).out, "correct-horse-battery\n");
    }
    // Under 1, --rekey without new key settings fails as it always has.
    encryptTo("app.cenv", kText);
    auto r = editor({"-i", "app.cenv", "--rekey"}, withFormat("1"));
    EXPECT_EQ(r.status, 1);
    // A changed file is refused by -s and --rekey, and left as it was.
    encryptFormat2To("app.cenv", kText);
    const std::string flipped = changed(ReadFile(dir / "app.cenv"), [](std::string& raw) { raw[20] ^= 4; });
    WriteFile(dir / "app.cenv", flipped);
    for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{{"-s", "X=1"}, {"--rekey"}}) {
        std::vector<std::string> args = {"-i", "app.cenv"};
        args.insert(args.end(), mode.begin(), mode.end());
        auto refused = editor(args, withFormat("2", newKey));
        EXPECT_EQ(refused.status, 1) << label(args);
        expectFailureLine(refused.err, "app.cenv" + kTagFailed);
        EXPECT_EQ(ReadFile(dir / "app.cenv"), flipped);
    }
}

// The merge's result is in format 2 where either side is; a side changed after it was
// written is refused by its tag and ours is left as it was.
TEST_F(E2E, AMergeIsInFormat2WhereEitherSideIs) {
    const std::string pad = "LONG=a text long enough to be told from a wrong key's\n";
    const std::string kBase = pad + "A=1\nB=1\n", kOurs = pad + "A=2\nB=1\n", kTheirs = pad + "A=1\nB=2\n",
                      kBoth = pad + "A=2\nB=2\n";
    encryptTo("base.cenv", kBase);
    encryptTo("ours.cenv", kOurs);
    encryptFormat2To("theirs.cenv", kTheirs);
    // (A 1 given does not move it back: only --rekey does.)
    auto r = editor({"--merge", "base.cenv", "ours.cenv", "theirs.cenv"}, withFormat("1"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(formatOf(ReadFile(dir / "ours.cenv")), "2");
    EXPECT_EQ(decrypt("ours.cenv"), kBoth);
    // Ours' text as it is, but theirs in format 2: ours is written again, in format 2.
    encryptTo("ours.cenv", kOurs);
    encryptFormat2To("theirs.cenv", kBase);
    r = editor({"--merge", "base.cenv", "ours.cenv", "theirs.cenv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(formatOf(ReadFile(dir / "ours.cenv")), "2");
    EXPECT_EQ(decrypt("ours.cenv"), kOurs);
    // Both in format 1: format 1 stays, unless the setting asks for 2.
    encryptTo("ours.cenv", kOurs);
    encryptTo("theirs.cenv", kTheirs);
    r = editor({"--merge", "base.cenv", "ours.cenv", "theirs.cenv"});
    EXPECT_EQ(formatOf(ReadFile(dir / "ours.cenv")), "1");
    encryptTo("ours.cenv", kOurs);
    r = editor({"--merge", "base.cenv", "ours.cenv", "theirs.cenv"}, withFormat("2-only"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(formatOf(ReadFile(dir / "ours.cenv")), "2");
    // A changed side.
    encryptTo("ours.cenv", kOurs);
    encryptFormat2To("theirs.cenv", kTheirs);
    WriteFile(dir / "theirs.cenv",
              changed(ReadFile(dir / "theirs.cenv"), [](std::string& raw) { raw[raw.size() - 1] ^= 1; }));
    const std::string ours = ReadFile(dir / "ours.cenv");
    r = editor({"--merge", "base.cenv", "ours.cenv", "theirs.cenv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot merge"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the file was changed or cut short after it was written"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir / "ours.cenv"), ours);
}

// A large text (the path that reads the variables as the text is decrypted): read once its
// tag is verified, and refused whole when its last byte is changed.
TEST_F(E2E, ALargeFormat2FileIsReadOnlyOnceVerified) {
    std::string text;
    for (int i = 0; text.size() < (std::size_t{5} << 20); ++i)
        text += "NAME_" + std::to_string(i) + "=\"a value of line " + std::to_string(i) + "\"\n";
    text += "LAST=end\n";
    encryptFormat2To("big.cenv", text);
    auto r = decryptor({"-i", "big.cenv", "-g", "LAST"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "end\n");
    WriteFile(dir / "big.cenv",
              changed(ReadFile(dir / "big.cenv"), [](std::string& raw) { raw[raw.size() - 17] ^= 1; }));
    for (const std::vector<std::string>& mode :
         std::vector<std::vector<std::string>>{{"-g", "LAST"}, {"--format", "sh"}, {}, {"-l"}}) {
        std::vector<std::string> args = {"-i", "big.cenv"};
        args.insert(args.end(), mode.begin(), mode.end());
        auto refused = decryptor(args);
        EXPECT_EQ(refused.status, 1) << label(args);
        EXPECT_EQ(refused.out, "") << label(args);
        expectFailureLine(refused.err, "big.cenv" + kTagFailed);
    }
}

// An edit in an editor keeps the file's format (an explicit 1 does not move a format 2 file
// back: only --rekey does), 2 moves a format 1 file on its next write, an edit that changes
// nothing writes nothing, and a changed file is refused before the editor starts.
TEST_F(E2E, AnEditKeepsTheFormat) {
    const std::string appending = QuoteWindowsCommandLine({NativePath(SHOW_PROCESS_EXE), "append", "B=2"});
    const std::string unchanged = QuoteWindowsCommandLine({NativePath(SHOW_PROCESS_EXE), "exit", "0"});
    const std::string text = "A=a text long enough to be told from a wrong key's output\n";
    const auto edit = [&](const std::string& editor, const char* setting) {
        ProcessOptions o;
        o.env = {{"EDITOR", editor}, {"ENV_ENCRYPTOR_FORMAT", setting}};
        return this->editor({"-i", "app.cenv"}, o);
    };
    encryptFormat2To("app.cenv", text);
    auto r = edit(appending, "1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(formatOf(ReadFile(dir / "app.cenv")), "2");
    EXPECT_EQ(decrypt("app.cenv"), text + "B=2\n");
    encryptTo("app.cenv", text);
    const std::string one = ReadFile(dir / "app.cenv");
    r = edit(unchanged, "2");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "app.cenv"), one);
    r = edit(appending, "2");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(formatOf(ReadFile(dir / "app.cenv")), "2");
    EXPECT_EQ(decrypt("app.cenv"), text + "B=2\n");
    const std::string flipped = changed(ReadFile(dir / "app.cenv"), [](std::string& raw) { raw[13] ^= 2; });
    WriteFile(dir / "app.cenv", flipped);
    r = edit(appending, "2");
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "app.cenv" + kTagFailed);
    EXPECT_EQ(ReadFile(dir / "app.cenv"), flipped);
}

// During a rotation --which-key and --which-format judge a format 1 file as -g reads it: a
// short text under the previous key that the current key happens to decrypt to printable
// bytes which are no env text is read under the previous key, not refused as text under
// both.
TEST_F(E2E, WhichKeyAndWhichFormatReadAsGetReads) {
    auto old = utils::NewCipherWithKeyMaterial(kPreviousMaterial, "00");
    auto current = utils::NewCipherWithKeyMaterial(kMaterial, kMask);
    const std::string text = "AB=1\n";
    std::string file;
    for (int tries = 0; tries < 100000 && file.empty(); ++tries) {
        auto made = old->EncryptAES(utils::AsBytes(text));
        auto other = current->DecryptAES(*made);
        const std::string_view t = utils::AsText(*other);
        if (utils::CheckDecryptedText(t) && !envfile::ReadsAsEnvText(t)) file = *made;
    }
    ASSERT_FALSE(file.empty());
    WriteFile(dir / "old.cenv", file);
    ProcessOptions rotation;
    rotation.env = {{"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", kPreviousMaterial},
                    {"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "00"}};
    auto key = decryptor({"-i", "old.cenv", "--which-key"}, rotation);
    EXPECT_EQ(key.out, "previous\n") << key.err;
    auto format = decryptor({"-i", "old.cenv", "--which-format"}, rotation);
    EXPECT_EQ(format.out, "1\n") << format.err;
    EXPECT_EQ(decryptor({"-i", "old.cenv", "-g", "AB"}, rotation).out, "1\n");
}
