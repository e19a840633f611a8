// The reading side on Windows (under wine): a new file only, created exclusively; a
// program run refuses batch files, reports what cannot start, and its child ends with it.
#include <windows.h>

#include <chrono>
#include <thread>

#include "e2e/e2e.hpp"

using namespace e2e;

// Runs the decryptor twice on one encrypted file: once to a name that is free, once to a name
// already taken, which must fail and leave the old content alone.
TEST_F(E2E, DecryptorCreatesItsFileExclusively) {
    encryptTo("app.cenv", "A=caf\xC3\xA9\n");
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the c
    // of crypt would be read as part of \xA9.
    auto r = decryptor({"-i", "app.cenv", "-o",
                        "d\xC3\xA9"
                        "crypt\xC3\xA9.env"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(Utf8Path(dir / "d\xC3\xA9"
                                      "crypt\xC3\xA9.env")),
              "A=caf\xC3\xA9\n");
    WriteFile(dir / "old.env", "keep me");
    auto exists = decryptor({"-i", "app.cenv", "-o", "old.env"});
    EXPECT_EQ(exists.status, 1);
    // The helper checks the time stamp by pattern, then compares everything from character 20 on:
    // 10 for the date, a space, 8 for the time, a space.
    expectFailureLine(exists.err, "open old.env: " + SystemTextFor(Fault::FileExists));
    EXPECT_EQ(ReadFile(dir / "old.env"), "keep me");
    // The three are app.cenv, the decrypted file and old.env; files() counts directories too, so
    // any leftover entry breaks the count.
    EXPECT_EQ(files().size(), 3u);  // no temporary file left
}

// A variable over Windows' limit for one is named, and the program is not started.
TEST_F(E2E, ProgramWhoseEnvironmentIsTooLarge) {
    encryptTo("big.cenv", "# one value too large\nBIG=" + std::string(32'764, 'x') + "\n");
    auto over = decryptor({"-i", "big.cenv", "--", NativePath(SHOW_PROCESS_EXE), "exit", "3"});
    EXPECT_EQ(over.status, 126);
    expectFailureLine(over.err, "cannot start " + NativePath(SHOW_PROCESS_EXE) +
                                    ": its environment is too large (BIG holds 32,768 characters; this system takes "
                                    "at most 32,767 for one variable)");
    encryptTo("fits.cenv", "# one value that fits\nBIG=" + std::string(32'763, 'x') + "\n");
    EXPECT_EQ(decryptor({"-i", "fits.cenv", "--", NativePath(SHOW_PROCESS_EXE), "exit", "3"}).status, 3);
}

// A key command past its time limit is ended with its job, and the run fails.
TEST_F(E2E, KeyCommandPastItsTimeLimitIsEnded) {
    encryptTo("app.cenv", "A=1\n");
    const std::string pidFile = NativePath(dir / "pid");
    ProcessOptions o;
    o.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::nullopt},
             {"ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND",
              QuoteWindowsCommandLine({NativePath(SHOW_PROCESS_EXE), "sleep", pidFile})},
             {"ENV_ENCRYPTOR_KEY_COMMAND_TIMEOUT", "1"}};
    auto r = decryptor({"-i", "app.cenv", "-g", "A"}, o);
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND took more than 1 s: ended");
    const DWORD childId = static_cast<DWORD>(std::stoul(ReadFile(dir / "pid")));
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, childId);
    if (child) {
        EXPECT_EQ(WaitForSingleObject(child, 10000), WAIT_OBJECT_0) << "the command outlived its time limit";
        CloseHandle(child);
    }
}

// A key command's standard input without a console is empty (NUL), never the run's own:
// the run's input is another reader's (-i -).
TEST_F(E2E, KeyCommandGetsNoInputWithoutAConsole) {
    encryptTo("app.cenv", "A=1\n");
    ProcessOptions o;
    o.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::nullopt},
             {"ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND", QuoteWindowsCommandLine({NativePath(SHOW_PROCESS_EXE), "cat"})}};
    o.stdinData = std::string(kMaterial) + "\n";
    auto r = decryptor({"-i", "app.cenv", "-g", "A"}, o);
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND printed nothing");
}

TEST_F(E2E, ProgramRunRefusesBatchFilesAndWhatIsNoProgram) {
    encryptTo("app.cenv", "A=1\n");
    WriteFile(dir / "run.bat", "@echo off\r\necho ran\r\n");
    WriteFile(dir / "fake.exe", "not a program\r\n");
    // A batch file that is found is refused as one; a name that finds nothing is not
    // found, whatever its extension.
    ProcessOptions onPath;
    // With the scratch directory as PATH, the bare name run.bat can be found; without it the first
    // two names would give 127 instead of 126.
    onPath.env = {{"PATH", NativePath(dir.path().string())}};
    // Windows ignores letter case and drops trailing dots, so all three spellings reach the same
    // run.bat.
    for (std::string name : {"run.bat", "RUN.BAT", ".\\run.bat."}) {
        auto r = decryptor({"-i", "app.cenv", "--", name, "x"}, onPath);
        EXPECT_EQ(r.status, 126) << name;
        EXPECT_EQ(r.out, "") << name;
        expectFailureLine(r.err, "cannot run a batch file: " + name);
    }
    // Trimmed of its trailing spaces and dot, the second name is run.cmd, which does not exist
    // beside run.bat.
    for (std::string name : {"zzznothere.cmd", "run.cmd  .", ".\\zzznothere.bat"}) {
        auto r = decryptor({"-i", "app.cenv", "--", name, "x"}, onPath);
        EXPECT_EQ(r.status, 127) << name;
        expectFailureLine(r.err, "program not found: " + name);
    }
    auto fake = decryptor({"-i", "app.cenv", "--", ".\\fake.exe"});
    EXPECT_EQ(fake.status, 126);
    EXPECT_TRUE(fake.err.find(" cannot start .\\fake.exe: ") != std::string::npos) << fake.err;
}

TEST_F(E2E, ProgramRunEndsWhenTheDecryptorIsEnded) {
    encryptTo("app.cenv", "A=1\n");
    // This test starts the decryptor itself instead of through run(), and CreateProcessW gets no
    // environment block, so the key must be in this process's own environment to be inherited.
    ScopedSetting material("ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial).c_str());
    ScopedSetting mask("ENV_ENCRYPTOR_KEY_MASK", std::string(kMask).c_str());
    const std::string pidFile = NativePath((dir / "pid"));
    const std::string line = QuoteWindowsCommandLine(
        {NativePath(ENV_DECRYPTOR_EXE), "-i", "app.cenv", "--", NativePath(SHOW_PROCESS_EXE), "sleep", pidFile});
    // CreateProcessW may write into its command line, so it needs a mutable buffer.
    std::wstring wline = Utf8Path(line).wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, wline.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               Utf8Path(NativePath(dir.path().string())).wstring().c_str(), &si, &pi));
    CloseHandle(pi.hThread);
    std::string shown;
    // Waits for content, not mere existence, since the file can appear before the id is written;
    // 500 rounds of 20 ms give about 10 seconds.
    for (int i = 0; i < 500 && shown.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shown = fs::exists(dir.path() / "pid") ? ReadFile(dir.path() / "pid") : "";
    }
    ASSERT_FALSE(shown.empty()) << "the program did not start";
    const DWORD childId = static_cast<DWORD>(std::stoul(shown));
    // Opened while the child still runs: the handle keeps the process object, so later waits
    // cannot hit another process that reused the id.
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, childId);
    ASSERT_NE(child, nullptr);
    // A timeout is the wanted result: it shows the child alive before the kill, or the last wait
    // would also pass for a child that ended by itself.
    EXPECT_EQ(WaitForSingleObject(child, 200), static_cast<DWORD>(WAIT_TIMEOUT)) << "the program ended early";
    // The decryptor gets no chance to run cleanup code, so the child's end cannot depend on any.
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(WaitForSingleObject(child, 10000), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the program outlived the decryptor";
    CloseHandle(child);
}

TEST_F(E2E, ProgramRunMessagesAndBatchFilesFoundByPath) {
    encryptTo("app.cenv", "A=1\n");
    // The system's message with the program's name where its placeholder stands.
    WriteFile(dir / "app.exe", "not a program\r\n");
    auto bad = decryptor({"-i", "app.cenv", "--", ".\\app.exe"});
    EXPECT_EQ(bad.status, 126);
    EXPECT_TRUE(bad.err.find(" cannot start .\\app.exe: ") != std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("%1"), std::string::npos) << bad.err;
    // A bare name that finds only a batch file on the PATH is refused as one.
    fs::create_directory(dir.path() / "bin");
    WriteFile(dir / "bin/tool.cmd", "@echo ran\r\n");
    ProcessOptions o;
    // Only bin is searched, so tool can match nothing but tool.cmd, while other matches nothing
    // and gives 127.
    o.env = {{"PATH", NativePath((dir / "bin"))}};
    auto batch = decryptor({"-i", "app.cenv", "--", "tool"}, o);
    EXPECT_EQ(batch.status, 126);
    // The message carries the name as typed, without the .cmd that was found.
    expectFailureLine(batch.err, "cannot run a batch file: tool");
    auto none = decryptor({"-i", "app.cenv", "--", "other"}, o);
    EXPECT_EQ(none.status, 127);
}
