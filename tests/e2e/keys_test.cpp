// Keys across a fleet: a key setting given as a command that prints it (a key store's),
// and the previous key that readers accept while the files are re-keyed.
#include <cstdlib>
#include <sstream>
#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>

#include "e2e/e2e.hpp"

using namespace e2e;

namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr const char* kPreviousMaterial = "1111111111111111111111111111111111111111111111111111111111111111";

// The settings with the key material given by command alone.
Env byCommand(const std::string& command) {
    return {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::nullopt}, {"ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND", command}};
}

// The settings of a rotation: current key the test's, previous key kPreviousMaterial.
Env withPrevious() {
    return {{"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", kPreviousMaterial}, {"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "00"}};
}

std::string underPrevious(std::string_view text) {
    return *utils::NewCipherWithKeyMaterial(kPreviousMaterial, "00")->EncryptAES(utils::AsBytes(text));
}

}  // namespace

// Each way a command fails is the decryptor's failure (status 1, nothing written), named
// by the setting and never showing what it printed.
TEST_F(E2E, KeyCommandFailuresNameTheSetting) {
    encryptTo("app.cenv", "A=1\n");
    WriteFile(dir / "material", std::string(kMaterial) + "\n");
    WriteFile(dir / "empty", "\r\n");
    WriteFile(dir / "big", std::string(70000, '0'));
    WriteFile(dir / "bad", "not hexadecimal\n");
    const std::string setting = "ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND";
    std::vector<std::pair<std::string, std::string>> cases = {
        {PrintFileCommand(dir / "empty"), setting + " printed nothing"},
        {PrintFileCommand(dir / "big"), setting + " printed more than 64 KiB"},
        {PrintFileCommand(dir / "bad"),
         "invalid key material: ENV_ENCRYPTOR_KEY_MATERIAL must hold 64 hexadecimal digits (printed by " + setting +
             ")"},
        {"no-such-key-store get", setting + " failed: program not found: no-such-key-store"},
        // A key pasted into the setting by mistake is never shown.
        {std::string(kMaterial), setting + " failed: program not found (the first word of " + setting + ")"},
        {"0x" + std::string(kMaterial.substr(0, 32)) + " x",
         setting + " failed: program not found (the first word of " + setting + ")"},
        {std::string(65, 'z'), setting + " failed: program not found (the first word of " + setting + ")"},
    };
    if (kWindows) {
        // A batch file runs through cmd.exe.
        WriteFile(dir / "store.cmd", "@echo off\r\nexit /b 3\r\n");
        cases.push_back({NativePath(dir / "store.cmd"), setting + " failed: exit status 3"});
    } else {
        cases.push_back({"exit 3", setting + " failed: exit status 3"});
        cases.push_back({"kill -TERM $$", setting + " failed: ended by signal 15"});
    }
    for (const auto& [command, message] : cases) {
        ProcessOptions o;
        o.env = byCommand(command);
        auto r = decryptor({"-i", "app.cenv", "-o", "out.env"}, o);
        EXPECT_EQ(r.status, 1) << command;
        // After whatever the command wrote to standard error itself.
        const auto last = r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
        expectFailureLine(last == std::string::npos ? r.err : r.err.substr(last + 1), message);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(dir / "out.env")) << command;
    }
    // The time limit's setting is a whole number of seconds, 0 for none.
    for (const char* right : {"0", "999999999"}) {
        ProcessOptions o;
        o.env = byCommand(PrintFileCommand(dir / "material"));
        o.env.push_back({"ENV_ENCRYPTOR_KEY_COMMAND_TIMEOUT", right});
        auto r = decryptor({"-i", "app.cenv", "-g", "A"}, o);
        EXPECT_EQ(r.status, 0) << right << ": " << r.err;
    }
    for (const char* wrong : {"abc", "-1", "1.5", "60s"}) {
        ProcessOptions o;
        o.env = byCommand(PrintFileCommand(dir / "material"));
        o.env.push_back({"ENV_ENCRYPTOR_KEY_COMMAND_TIMEOUT", wrong});
        auto r = decryptor({"-i", "app.cenv"}, o);
        EXPECT_EQ(r.status, 1) << wrong;
        expectFailureLine(r.err,
                          "ENV_ENCRYPTOR_KEY_COMMAND_TIMEOUT: not a whole number of seconds: " + std::string(wrong));
    }
    // Exactly 64 KiB is taken (and then judged as material).
    WriteFile(dir / "exact", std::string(64 * 1024, '0'));
    {
        ProcessOptions o;
        o.env = byCommand(PrintFileCommand(dir / "exact"));
        auto r = decryptor({"-i", "app.cenv"}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(
            r.err.find("invalid key material: ENV_ENCRYPTOR_KEY_MATERIAL must hold 64 hexadecimal digits (printed "
                       "by ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND)"),
            std::string::npos)
            << r.err;
    }
    // A good one, the other settings' forms beside it.
    ProcessOptions o;
    o.env = byCommand(PrintFileCommand(dir / "material"));
    EXPECT_EQ(decryptor({"-i", "app.cenv"}, o).out, "A=1\n");
    o.env.push_back({"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial)});
    auto twice = decryptor({"-i", "app.cenv"}, o);
    expectFailureLine(twice.err, "ENV_ENCRYPTOR_KEY_MATERIAL given twice: in the environment and as a command");
}

// The command runs once a run, when the key is first needed: a merge reads three files
// with one run; help and a usage error run none.
TEST_F(E2E, KeyCommandRunsOncePerRunAndOnlyWhenNeeded) {
    // Texts long enough to be told from a wrong key's output.
    encryptTo("base.cenv", "ALPHA=first-value\nBRAVO=first-value\n");
    encryptTo("ours.cenv", "ALPHA=second-value\nBRAVO=first-value\n");
    encryptTo("theirs.cenv", "ALPHA=first-value\nBRAVO=second-value\n");
    WriteFile(dir / "material", std::string(kMaterial) + "\n");
    std::string command;
    if (kWindows) {
        WriteFile(dir / "store.cmd", "@echo x>>\"%~dp0count\"\r\n@type \"%~dp0material\"\r\n");
        command = NativePath(dir / "store.cmd");
    } else {
        command = "echo x >> count; cat material";
    }
    ProcessOptions o;
    o.env = byCommand(command);
    ASSERT_EQ(decryptor({"-h"}, o).status, 0);
    ASSERT_NE(decryptor({"-i", "app.cenv", "-x"}, o).status, 0);
    EXPECT_FALSE(fs::exists(dir / "count"));
    auto merged = editor({"--merge", "base.cenv", "ours.cenv", "theirs.cenv"}, o);
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(decrypt("ours.cenv"), "ALPHA=second-value\nBRAVO=second-value\n");
    EXPECT_EQ(ReadFile(dir / "count"), kWindows ? "x\r\n" : "x\n");
}

#ifndef _WIN32
// The command's standard input is empty unless it is a terminal (-i - keeps its own), its
// environment holds no key setting, and it holds no descriptor beyond the standard three.
TEST_F(E2E, KeyCommandGetsNoInputNoKeySettingsNoDescriptors) {
    encryptTo("app.cenv", "A=1\n");
    WriteFile(dir / "material", std::string(kMaterial) + "\n");
    ProcessOptions o;
    o.env = byCommand("cat > input; env > environment; cat material; exec ls -l /proc/self/fd > descriptors");
    o.env.push_back({"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL_FILE", NativePath(dir / "material")});
    o.env.push_back({"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "00"});
    o.stdinData = ReadFile(dir / "app.cenv");
    auto r = decryptor({"-i", "-"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "A=1\n");
    EXPECT_EQ(ReadFile(dir / "input"), "");
    // Input that the run itself leaves unread (a program run's, say) stays unread too.
    o.stdinData = "typed ahead\n";
    ASSERT_EQ(decryptor({"-i", "app.cenv"}, o).status, 0);
    EXPECT_EQ(ReadFile(dir / "input"), "");
    EXPECT_EQ(ReadFile(dir / "environment").find("ENV_ENCRYPTOR_"), std::string::npos) << ReadFile(dir / "environment");
    // Each descriptor but the one ls reads its list through.
    std::istringstream listing(ReadFile(dir / "descriptors"));
    std::vector<std::string> open;
    for (std::string line; std::getline(listing, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos || line.find("/fd", arrow) != std::string::npos) continue;
        const auto name = line.rfind(' ', arrow - 1);
        open.push_back(line.substr(name + 1, arrow - name - 1));
    }
    EXPECT_EQ(open, (std::vector<std::string>{"0", "1", "2"})) << ReadFile(dir / "descriptors");
}

// Two real stores: pass (with a throwaway GnuPG key) and the kernel's keyring.
TEST_F(E2E, KeyFromRealStores) {
    encryptTo("app.cenv", "A=1\n");
    if (std::system("command -v pass >/dev/null && command -v gpg >/dev/null") != 0)
        GTEST_SKIP() << "pass and gpg are not installed (scripts/install-deps.sh all installs them)";
    const std::string home = dir / "gnupg", store = dir / "store";
    const std::string setup = "export GNUPGHOME='" + home + "' PASSWORD_STORE_DIR='" + store + "'; mkdir -m 700 '" +
                              home + "' && gpg --batch --passphrase '' --quick-gen-key " +
                              "test@example.invalid default default never >/dev/null 2>&1 && pass init " +
                              "test@example.invalid >/dev/null && printf '%s\\n' " + std::string(kMaterial) +
                              " | pass insert -e app/envkey >/dev/null";
    ASSERT_EQ(std::system(("sh -c \"" + setup + "\"").c_str()), 0);
    ProcessOptions o;
    o.env = byCommand("pass show app/envkey");
    o.env.push_back({"GNUPGHOME", home});
    o.env.push_back({"PASSWORD_STORE_DIR", store});
    auto fromPass = decryptor({"-i", "app.cenv", "-g", "A"}, o);
    EXPECT_EQ(fromPass.status, 0) << fromPass.err;
    EXPECT_EQ(fromPass.out, "1\n");
    // The agent that gpg started lives on: a second run is not asked for the passphrase again.
    EXPECT_EQ(std::system(("GNUPGHOME='" + home + "' gpg-connect-agent --no-autostart /bye >/dev/null 2>&1").c_str()),
              0)
        << "the store's agent was ended with the run";
    EXPECT_EQ(std::system(("gpgconf --homedir '" + home + "' --kill all >/dev/null 2>&1").c_str()), 0);

    const std::string key = "env-encryptor-test-" + std::to_string(::getpid());
    const std::string add = "keyctl add user " + key + " " + std::string(kMaterial) + " @u >/dev/null 2>&1";
    if (std::system("command -v keyctl >/dev/null") != 0 || std::system(add.c_str()) != 0 ||
        std::system(("keyctl pipe %user:" + key + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "the kernel keyring is not usable here (keyctl missing or refused in this container)";
    o.env = byCommand("keyctl pipe %user:" + key);
    auto fromKeyring = decryptor({"-i", "app.cenv", "-g", "A"}, o);
    EXPECT_EQ(std::system(("keyctl purge user " + key + " >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(fromKeyring.status, 0) << fromKeyring.err;
    EXPECT_EQ(fromKeyring.out, "1\n");
}
#endif

#ifndef _WIN32
namespace {

// Whether the process whose number the file at path holds has ended (waited for a while).
bool endedSoon(const std::string& path) {
    const pid_t pid = std::stoi(ReadFile(path));
    for (int i = 0; i < 300; ++i) {
        if (::kill(pid, 0) != 0) return true;
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const auto paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') return true;
        ::usleep(10'000);
    }
    return false;
}

}  // namespace

// A key command ends with the run and never holds it: what it leaves running with its
// output open gets a second, a command past the time limit is ended, and a signal that
// ends the run ends the command's whole group; a normal end kills nothing.
TEST_F(E2E, KeyCommandsEndWithTheRun) {
    encryptTo("app.cenv", "A=1\n");
    const std::string pid = dir / "pid";
    ProcessOptions o;
    o.env = byCommand("echo " + std::string(kMaterial) + "; sleep 30 2>/dev/null & echo $! > '" + pid + "'");
    const auto start = std::chrono::steady_clock::now();
    auto background = decryptor({"-i", "app.cenv", "-g", "A"}, o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the run waited for the job";
    EXPECT_EQ(background.status, 0) << background.err;
    EXPECT_EQ(background.out, "1\n");
    const pid_t job = std::stoi(ReadFile(pid));
    EXPECT_EQ(::kill(job, 0), 0) << "a normal end killed what the command left running";
    ::kill(job, SIGKILL);
    // A program run after it is the decryptor's process as it was: it reaps no orphans.
    WriteFile(dir / "material", std::string(kMaterial) + "\n");
    o.env = byCommand(PrintFileCommand(dir / "material"));
    auto program = decryptor({"-i", "app.cenv", "--", SHOW_PROCESS_EXE, "show"}, o);
    EXPECT_EQ(program.status, 0) << program.err;
    EXPECT_NE(program.out.find("\nsubreaper 0\n"), std::string::npos) << program.out;

    o.env = byCommand("echo " + std::string(kMaterial) + "; echo $$ > '" + pid + "'; exec sleep 1000");
    o.env.push_back({"ENV_ENCRYPTOR_KEY_COMMAND_TIMEOUT", "1"});
    auto limited = decryptor({"-i", "app.cenv", "-g", "A"}, o);
    EXPECT_EQ(limited.status, 1);
    expectFailureLine(limited.err, "ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND took more than 1 s: ended");
    EXPECT_EQ(limited.out, "");
    EXPECT_TRUE(endedSoon(pid)) << "the command outlived its time limit";

    // At a terminal the command's own group holds it while it runs (a store's passphrase
    // prompt reads it, Ctrl+C reaches the store).
    {
        int terminal = -1;
        const std::string groups = dir / "groups";
        const pid_t run = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        if (run == 0) {
            ::setenv("ENV_ENCRYPTOR_KEY_MASK", std::string(kMask).c_str(), 1);
            ::unsetenv("ENV_ENCRYPTOR_KEY_MATERIAL");
            ::setenv("ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND",
                     ("awk '{print $5, $8}' /proc/$$/stat > '" + groups + "'; echo " + std::string(kMaterial)).c_str(),
                     1);
            ::execl(ENV_DECRYPTOR_EXE, ENV_DECRYPTOR_EXE, "-i", (dir / "app.cenv").c_str(), "-g", "A", nullptr);
            ::_exit(121);
        }
        std::string shown;
        char buf[256];
        for (ssize_t n; (n = ::read(terminal, buf, sizeof buf)) > 0;) shown.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(run, &status, 0);
        ::close(terminal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
        EXPECT_NE(shown.find("1\r\n"), std::string::npos) << shown;
        std::istringstream got(ReadFile(groups));
        long group = 0, foreground = -1;
        got >> group >> foreground;
        EXPECT_EQ(group, foreground) << "the command's group did not hold the terminal";
        EXPECT_NE(group, static_cast<long>(run)) << "the command ran in the run's own group";
    }

    // Ended by a signal while the command runs: the command's group first.
    for (int sig : {SIGTERM, SIGUSR1}) {
        fs::remove(pid);
        const pid_t run = ::fork();
        if (run == 0) {
            ::setenv("ENV_ENCRYPTOR_KEY_MASK", std::string(kMask).c_str(), 1);
            ::unsetenv("ENV_ENCRYPTOR_KEY_MATERIAL");
            ::setenv("ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND",
                     ("sleep 37 & echo $! > '" + pid + ".tmp'; mv '" + pid + ".tmp' '" + pid + "'; wait").c_str(), 1);
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
            ::execl(ENV_DECRYPTOR_EXE, ENV_DECRYPTOR_EXE, "-i", (dir / "app.cenv").c_str(), "-g", "A", nullptr);
            ::_exit(121);
        }
        for (int i = 0; i < 500 && !fs::exists(pid); ++i) ::usleep(10'000);
        ASSERT_TRUE(fs::exists(pid)) << sig;
        ::kill(run, sig);
        int status = 0;
        ::waitpid(run, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << ": " << status;
        EXPECT_TRUE(endedSoon(pid)) << "the command outlived the run after signal " << sig;
    }
}
#endif

// A rotation window: readers accept the previous key, --which-key tells which key reads a
// file, and the editor's first change re-keys a file to the current key.
TEST_F(E2E, PreviousKeyWhileFilesAreReKeyed) {
    constexpr const char* kOld = "ALPHA=first-value\nBRAVO=first-value\n";
    WriteFile(dir / "old.cenv", underPrevious(kOld));
    encryptTo("new.cenv", kOld);
    ProcessOptions o;
    o.env = withPrevious();
    EXPECT_EQ(decryptor({"-i", "old.cenv", "-g", "ALPHA"}, o).out, "first-value\n");
    EXPECT_EQ(decryptor({"-i", "old.cenv", "--which-key"}, o).out, "previous\n");
    EXPECT_EQ(decryptor({"-i", "new.cenv", "--which-key"}, o).out, "current\n");
    auto withoutIt = decryptor({"-i", "old.cenv", "--which-key"});
    EXPECT_EQ(withoutIt.status, 1);
    EXPECT_NE(withoutIt.err.find("decrypted text is not printable at byte"), std::string::npos) << withoutIt.err;
    // Text under the previous key that breaks the grammar, and no text under the current
    // one: the current key's message, as for any file that no key reads.
    WriteFile(dir / "odd.cenv", underPrevious("ALPHA=first-value\nnot a line of an env text\n"));
    auto odd = decryptor({"-i", "odd.cenv", "-g", "ALPHA"}, o);
    EXPECT_EQ(odd.status, 1);
    EXPECT_EQ(odd.out, "");
    EXPECT_NE(odd.err.find(" decrypted text is not printable at byte "), std::string::npos) << odd.err;
    EXPECT_EQ(odd.err.find("env text line"), std::string::npos) << odd.err;
    // The same text has the same fingerprints under either key: the current key's.
    auto oldPrints = decryptor({"-i", "old.cenv", "--fingerprints"}, o);
    ASSERT_EQ(oldPrints.status, 0) << oldPrints.err;
    EXPECT_EQ(oldPrints.out, decryptor({"-i", "new.cenv", "--fingerprints"}, o).out);
    auto clash = decryptor({"-i", "old.cenv", "--which-key", "-l"}, o);
    expectFailureLine(clash.err, "-l and --which-key exclude each other");

    // An edit that changes nothing leaves the file; a change writes it under the current key.
    const std::string before = ReadFile(dir / "old.cenv");
    ProcessOptions same = o;
    same.env.push_back({"EDITOR", QuoteWindowsCommandLine({NativePath(SHOW_PROCESS_EXE), "show"})});
    ASSERT_EQ(editor({"-i", "old.cenv"}, same).status, 0);
    ASSERT_EQ(editor({"-i", "old.cenv", "-s", "ALPHA=first-value"}, o).status, 0);
    EXPECT_EQ(ReadFile(dir / "old.cenv"), before);
    auto set = editor({"-i", "old.cenv", "-s", "CHARLIE=3"}, o);
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(decrypt("old.cenv"), std::string(kOld) + "CHARLIE=3\n");

    // A merge whose result is their text, which was under the previous key.
    encryptTo("base.cenv", kOld);
    encryptTo("ours.cenv", kOld);
    WriteFile(dir / "theirs.cenv", underPrevious(std::string(kOld) + "DELTA=4\n"));
    auto merged = editor({"--merge", "base.cenv", "ours.cenv", "theirs.cenv"}, o);
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(decrypt("ours.cenv"), std::string(kOld) + "DELTA=4\n");

    // --rekey still changes to the new key alone.
    auto rekey = editor({"-i", "new.cenv", "--rekey"}, o);
    expectFailureLine(rekey.err,
                      "key material not configured: set ENV_ENCRYPTOR_NEW_KEY_MATERIAL and ENV_ENCRYPTOR_NEW_KEY_MASK");
}
