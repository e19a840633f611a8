// End-to-end cases of the Windows build: the tool started with a raw command line,
// so that its own splitting is what is tested, non-ASCII names, and raw LF output.
#include <windows.h>

#include <chrono>
#include <thread>

#include "e2e/e2e.hpp"

using namespace e2e;

namespace {

ProcessResult raw(const TempDir& dir, const std::string& commandLine) {
    ProcessOptions o;
    o.cwd = dir.path();
    o.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial)}, {"ENV_ENCRYPTOR_KEY_MASK", std::string(kMask)}};
    return RunProcessWithCommandLine(ENV_ENCRYPTOR_EXE, commandLine, o);
}

// Starts program with args in dir, with the test key, without waiting for it.
PROCESS_INFORMATION start(const TempDir& dir, const std::vector<std::string>& args) {
    ScopedSetting material("ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial).c_str());
    ScopedSetting mask("ENV_ENCRYPTOR_KEY_MASK", std::string(kMask).c_str());
    std::wstring line = Utf8Path(QuoteWindowsCommandLine(args)).wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        Utf8Path(NativePath(dir.path().string())).wstring().c_str(), &si, &pi))
        pi.hProcess = nullptr;
    else
        CloseHandle(pi.hThread);
    return pi;
}

template <class Done>
bool waitFor(Done done) {
    for (int i = 0; i < 1500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST_F(E2E, RawCommandLineIsSplitByWindowsRules) {
    WriteFile(Utf8Path(dir / "donn\u00e9es \u00e9.env"), "A=1\n");
    // The command line as typed: tool.exe -i "données é.env" -e "B=say \"hi\"" -e C=x\\y -o "out put.cenv"
    auto r =
        raw(dir, "tool.exe -i \"donn\u00e9es \u00e9.env\" -e \"B=say \\\"hi\\\"\" -e C=x\\\\y -o \"out put.cenv\"");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decrypt("out put.cenv"), "A=1\n\nB=say \"hi\"\nC=x\\\\y\n");

    // "" inside quotes is one quote and ends the quoted part; the last quote opens another.
    auto quotes = raw(dir, R"(tool.exe -o q.cenv -e "K=a""b")");
    ASSERT_EQ(quotes.status, 0) << quotes.err;
    EXPECT_EQ(decrypt("q.cenv"), "\nK=a\"b\n");

    auto tabs = raw(dir, "tool.exe\t-e\t\"T=\ttab\"\t-o\ttab.cenv");
    ASSERT_EQ(tabs.status, 0) << tabs.err;
    EXPECT_EQ(decrypt("tab.cenv"), "\nT=tab\n");
}

TEST_F(E2E, NonAsciiNamesInMessagesAndFiles) {
    auto r = raw(dir, "x.exe -i \u00e9t\u00e9.env");
    EXPECT_EQ(r.status, 1);
    expectFailureLine(
        r.err, "open \u00e9t\u00e9.env: " + SystemTextFor(Fault::FileNotFound) + " (fileName: \u00e9t\u00e9.env)");
}

TEST_F(E2E, ProgramNameByWindowsRulesAndNoCarriageReturn) {
    auto r = raw(dir, R"(C:\tools\renamed.exe -h)");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("NAME:\n   renamed.exe - A new cli application\n")) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);

    auto usage = raw(dir, "x -x");
    EXPECT_EQ(usage.out.find('\r'), std::string::npos);
    EXPECT_EQ(usage.err.find('\r'), std::string::npos);
    EXPECT_TRUE(usage.err.ends_with("flag provided but not defined: -x\n"));
}

TEST_F(E2E, EmptyCommandLineMeansTheExecutablePath) {
    auto r = raw(dir, "");
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "no envioroment variables to encrypt");
}

TEST_F(E2E, ExistingOutputKeepsItsAttributesAndANewOneIsWritable) {
    WriteFile(dir / "in.env", "K=v\n");
    WriteFile(dir / "in.cenv", std::string(5000, 'x'));
    std::wstring existing = Utf8Path(dir / "in.cenv").wstring();
    ASSERT_TRUE(SetFileAttributesW(existing.c_str(), FILE_ATTRIBUTE_HIDDEN));
    auto r = tool({"-i", "in.env"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decrypt("in.cenv"), "K=v\n\n");
    EXPECT_TRUE(GetFileAttributesW(existing.c_str()) & FILE_ATTRIBUTE_HIDDEN);

    ASSERT_EQ(tool({"-e", "A=1", "-o", "new.cenv"}).status, 0);
    DWORD attrs = GetFileAttributesW(Utf8Path(dir / "new.cenv").wstring().c_str());
    EXPECT_FALSE(attrs & FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(existing.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(E2E, LongNamesOpenThroughTheirFullPath) {
    // A folder chain of some 2,500 characters: far past the old 260-character limit.
    std::string rel;
    for (int i = 0; i < 12; ++i) rel += (rel.empty() ? "" : "\\") + std::string(200, static_cast<char>('a' + i));
    fs::create_directories(Utf8Path(dir / rel));
    WriteFile(Utf8Path(dir / (rel + "\\app.env")), "LONG=1\n");

    auto r = tool({"-i", rel + "\\app.env", "-e", "B=2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decrypt(rel + "\\app.cenv"), "LONG=1\n\nB=2\n");

    // A name with .. in it: the prefixed form is made from the resolved full path.
    const std::string first = rel.substr(0, 200);
    auto dots = tool({"-i", first + "\\..\\" + rel + "\\app.env", "-o", rel + "\\dots.cenv"});
    ASSERT_EQ(dots.status, 0) << dots.err;
    EXPECT_EQ(decrypt(rel + "\\dots.cenv"), "LONG=1\n\n");

    // Messages show the name as the user gave it.
    auto missing = tool({"-i", rel + "\\none.env"});
    EXPECT_EQ(missing.status, 1);
    expectFailureLine(missing.err, "open " + rel + "\\none.env: " + SystemTextFor(Fault::FileNotFound) +
                                       " (fileName: " + rel + "\\none.env)");
    fs::create_directory(Utf8Path(dir / (rel + "\\out.cenv")));
    auto directory = tool({"-i", rel + "\\app.env", "-o", rel + "\\out.cenv"});
    EXPECT_EQ(directory.status, 1);
    expectFailureLine(directory.err, "open " + rel + "\\out.cenv: is a directory");
}

TEST_F(E2E, StreamsOnTheNullDeviceAndNonAsciiSettings) {
    ProcessOptions o;
    o.out = Sink::Null;
    o.env = {{"ENV_ENCRYPTOR_DEBUG", "\u00e9"}};
    auto help = tool({"-h"}, o);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "") << "a write to NUL succeeds";
    o.err = Sink::Null;
    EXPECT_EQ(tool({"-x"}, o).status, 1);

    // A non-ASCII debugging value is set; a non-ASCII key material is refused, not garbled.
    ProcessOptions gone;
    gone.out = Sink::ReaderGone;
    gone.env = {{"ENV_ENCRYPTOR_DEBUG", "\u65e5\u672c"}};
    EXPECT_TRUE(tool({"-h"}, gone).err.starts_with("help screen not written: write stdout: "));
    ProcessOptions key;
    key.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial.substr(0, 62)) + "\u00e9"}};
    auto bad = tool({"-e", "A=1", "-o", "out.cenv"}, key);
    EXPECT_EQ(bad.status, 1);
    expectFailureLine(bad.err, "invalid key material: ENV_ENCRYPTOR_KEY_MATERIAL must hold 64 hexadecimal digits");
}

TEST_F(E2E, SecondWriterIsRefusedWhileTheFirstWrites) {
    WriteFile(dir / "app.env", "A=1\n");
    WriteFile(dir / "app.cenv", "earlier");
    HANDLE held = CreateFileW(Utf8Path(dir / "app.cenv").wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto r = tool({"-i", "app.env"});
    CloseHandle(held);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.find(" open app.cenv: ") != std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir / "app.cenv"), "earlier");
}

TEST_F(E2E, InPlaceOutputHeldByAnotherProcessFailsAtOnce) {
    // A file with a second name is written in place; another Windows process holds it.
    WriteFile(dir / "in.env", "K=v\n");
    WriteFile(dir / "linked.cenv", "earlier");
    ASSERT_TRUE(CreateHardLinkW(Utf8Path(dir / "other-name").wstring().c_str(),
                                Utf8Path(dir / "linked.cenv").wstring().c_str(), nullptr));
    PROCESS_INFORMATION holder = start(dir, {NativePath(SHOW_PROCESS_EXE), "hold", "linked.cenv", "held"});
    ASSERT_NE(holder.hProcess, nullptr);
    ASSERT_TRUE(waitFor([&] { return fs::exists(dir.path() / "held"); })) << "the holder did not start";
    auto r = tool({"-i", "in.env", "-o", "linked.cenv"});
    TerminateProcess(holder.hProcess, 0);
    WaitForSingleObject(holder.hProcess, 10000);
    CloseHandle(holder.hProcess);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.find(" open linked.cenv: ") != std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir / "linked.cenv"), "earlier");
    // Once it is free, both names see the new content.
    ASSERT_EQ(tool({"-i", "in.env", "-o", "linked.cenv"}).status, 0);
    EXPECT_EQ(decrypt("other-name"), "K=v\n\n");
}

namespace {

// Starts args in dir and kills the run once a temporary file of its that starts with
// prefix holds part of the text: whether one was seen, and the run's exit code.
std::pair<bool, DWORD> killWhenWriting(const TempDir& dir, const std::vector<std::string>& args,
                                       const std::string& prefix) {
    PROCESS_INFORMATION run = start(dir, args);
    if (run.hProcess == nullptr) return {false, 0};
    bool seen = waitFor([&] {
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with(prefix) && fs::file_size(e.path()) > 0) return true;
        return false;
    });
    TerminateProcess(run.hProcess, 9);
    WaitForSingleObject(run.hProcess, 10000);
    DWORD code = 0;
    GetExitCodeProcess(run.hProcess, &code);
    CloseHandle(run.hProcess);
    return {seen, code};
}

}  // namespace

TEST_F(E2E, KilledRunLeavesTheOldOutputWhole) {
    WriteFile(dir / "big.env", std::string(300u << 20, 'k'));
    const std::string old = "the old content";
    WriteFile(dir / "big.cenv", old);
    auto [seen, code] = killWhenWriting(dir, {NativePath(ENV_ENCRYPTOR_EXE), "-i", "big.env"}, ".env-encryptor-");
    ASSERT_TRUE(seen) << "no temporary file was seen";
    EXPECT_EQ(code, 9u) << "the run ended before it was killed";
    EXPECT_EQ(ReadFile(dir / "big.cenv"), old);
}

TEST_F(E2E, KilledDecryptorLeavesNoPlaintextFile) {
    // The new file is marked for deletion until it is complete: killed while it writes,
    // the run leaves neither the file nor a temporary one.
    encryptTo("big.cenv", std::string(300u << 20, 'p'));
    auto [seen, code] =
        killWhenWriting(dir, {NativePath(ENV_DECRYPTOR_EXE), "-i", "big.cenv", "-o", "big.env"}, ".env-decryptor-");
    ASSERT_TRUE(seen) << "no temporary file was seen";
    EXPECT_EQ(code, 9u) << "the run ended before it was killed";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"big.cenv"});
}
