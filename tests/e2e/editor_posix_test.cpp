// The editor on POSIX: the private folder and what is left of it (nothing), the editor's
// environment, a change made meanwhile, a missing editor, a signal while it runs.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "common/core/utils/error_text.hpp"
#include "common/system/system.hpp"
#include "e2e/e2e.hpp"

using namespace e2e;

namespace {

// An editor that is a shell script in the scratch folder; $1 is the copy to edit.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace

// A folder in memory (below /dev/shm) for the tests that need XDG_RUNTIME_DIR there.
struct MemoryFolder {
    std::string path;
    MemoryFolder() {
        char name[] = "/dev/shm/env-editor-test-XXXXXX";
        if (::mkdtemp(name)) path = name;
    }
    ~MemoryFolder() {
        if (!path.empty()) fs::remove_all(path);
    }
};

bool inMemory(const std::string& path) {
    struct statfs st {};
    return ::statfs(path.c_str(), &st) == 0 && (st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC);
}

TEST_F(E2E, EditorsPrivateCopyLeavesNothing) {
    encryptTo("prod.cenv", "A=1\n");
    MemoryFolder runtime;
    ASSERT_FALSE(runtime.path.empty()) << "no folder in /dev/shm";
    // The editor records where its copy is, what its modes are and what it was given, and
    // leaves a swap file, a backup, a subfolder and a second name of the copy beside it.
    const std::string editorScript = script(dir, "ed.sh",
                                            "for f; do :; done; d=$(dirname \"$f\")\n"
                                            "echo \"$d\" > '" +
                                                (dir / "where") +
                                                "'\n"
                                                "stat -c %a \"$d\" \"$f\" > '" +
                                                (dir / "modes") +
                                                "'\n"
                                                "basename \"$f\" > '" +
                                                (dir / "name") +
                                                "'\n"
                                                "env > '" +
                                                (dir / "env") +
                                                "'\n"
                                                "cp \"$f\" \"$d/.swp\"; cp \"$f\" \"$f~\"; mkdir \"$d/sub\"; "
                                                "cp \"$f\" \"$d/sub/x\"; ln \"$f\" '" +
                                                runtime.path +
                                                "/second'\n"
                                                "echo B=2 >> \"$f\"\n");
    ProcessOptions o;
    o.env = {{"EDITOR", editorScript + " --flag"}, {"XDG_RUNTIME_DIR", runtime.path}};
    auto r = editor({"-i", "prod.cenv"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decrypt("prod.cenv"), "A=1\nB=2\n");
    const std::string where = ReadFile(dir / "where");
    EXPECT_TRUE(where.starts_with(runtime.path + "/.env-editor-")) << where;
    EXPECT_FALSE(fs::exists(where.substr(0, where.size() - 1))) << "the private folder is left";
    // The second name outside the folder holds only zeros now.
    const std::string second = ReadFile(runtime.path + "/second");
    EXPECT_EQ(second, std::string(second.size(), '\0'));
    EXPECT_FALSE(second.empty());
    fs::remove(runtime.path + "/second");
    EXPECT_TRUE(fs::is_empty(runtime.path));
    EXPECT_EQ(ReadFile(dir / "modes"), "700\n600\n");
    EXPECT_EQ(ReadFile(dir / "name"), "prod.env\n");
    EXPECT_EQ(ReadFile(dir / "env").find("ENV_ENCRYPTOR_KEY_"), std::string::npos) << "the editor saw the key";
}

// XDG_RUNTIME_DIR holds the copy only where it is in memory, the user's, and closed to
// others; otherwise the copy goes to /dev/shm.
TEST_F(E2E, EditorsCopyGoesOnlyToAPrivateMemoryFolder) {
    encryptTo("prod.cenv", "A=1\n");
    const std::string editorScript = script(dir, "ed.sh", "dirname \"$1\" > '" + (dir / "where") + "'\n");
    fs::create_directory(dir.path() / "disk");
    ::chmod((dir / "disk").c_str(), 0700);
    MemoryFolder open, others;
    ::chmod(open.path.c_str(), 0777);
    std::vector<std::pair<std::string, std::string>> cases = {{open.path, "open to others"}};
    if (!inMemory(dir / "disk")) cases.push_back({dir / "disk", "on a disk"});
    if (::geteuid() == 0 && ::chown(others.path.c_str(), 65534, 65534) == 0)
        cases.push_back({others.path, "another user's"});
    else
        std::printf("skipped: an XDG_RUNTIME_DIR of another user's needs root\n");
    for (const auto& [runtime, why] : cases) {
        ProcessOptions o;
        o.env = {{"EDITOR", editorScript}, {"XDG_RUNTIME_DIR", runtime}};
        ASSERT_EQ(editor({"-i", "prod.cenv"}, o).status, 0) << why;
        EXPECT_TRUE(ReadFile(dir / "where").starts_with("/dev/shm/.env-editor-"))
            << why << ": " << ReadFile(dir / "where");
    }
}

TEST_F(E2E, EditorKeepsAChangeMadeMeanwhile) {
    encryptTo("prod.cenv", "A=1\n");
    const std::string other = "changed by someone else";
    const std::string editorScript =
        script(dir, "ed.sh", "printf '" + other + "' > '" + (dir / "prod.cenv") + "'; echo B=2 >> \"$1\"\n");
    ProcessOptions o;
    o.env = {{"EDITOR", editorScript}};
    auto r = editor({"-i", "prod.cenv"}, o);
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "prod.cenv changed while it was being edited: nothing written");
    EXPECT_EQ(ReadFile(dir / "prod.cenv"), other);
}

TEST_F(E2E, EditorThatIsMissingOrEndedBySignal) {
    encryptTo("prod.cenv", "A=1\n");
    const std::string before = ReadFile(dir / "prod.cenv");
    ProcessOptions o;
    o.env = {{"EDITOR", "/nonexistent/editor"}};
    auto missing = editor({"-i", "prod.cenv"}, o);
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.ends_with(" editor failed: exit status 127\n")) << missing.err;
    // The shell that runs the editor is ended by a signal.
    o.env = {{"EDITOR", script(dir, "kill.sh", "kill -9 $PPID\n")}};
    auto killed = editor({"-i", "prod.cenv"}, o);
    EXPECT_EQ(killed.status, 1);
    expectFailureLine(killed.err, "editor failed: ended by signal 9");
    EXPECT_EQ(ReadFile(dir / "prod.cenv"), before);
}

// The editor run in the background with the settings of the tests, on a terminal of its
// own (a pseudo-terminal whose other side the test holds) or on the test's streams.
struct Background {
    pid_t pid = -1;
    int terminal = -1;  // the other side of its terminal, if it has one
    ~Background() {
        if (terminal >= 0) ::close(terminal);
    }
    // What the terminal showed until text appears (or 10 s pass).
    std::string readUntil(const std::string& text) {
        std::string seen;
        for (int i = 0; i < 1000 && seen.find(text) == std::string::npos; ++i) {
            pollfd p{terminal, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                char buf[256];
                const ssize_t n = ::read(terminal, buf, sizeof buf);
                if (n <= 0) break;
                seen.append(buf, static_cast<std::size_t>(n));
            }
        }
        return seen;
    }
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }
};

Background startEditor(const TempDir& dir, const std::string& editorScript, const std::string& runtime, bool onTerminal,
                       std::vector<std::string> args = {"-i", "prod.cenv"}, bool hangupIgnored = false) {
    Background b;
    b.pid = onTerminal ? ::forkpty(&b.terminal, nullptr, nullptr, nullptr) : ::fork();
    if (b.pid == 0) {
        if (hangupIgnored) ::signal(SIGHUP, SIG_IGN);  // as nohup starts it
        ::setenv("ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial).c_str(), 1);
        ::setenv("ENV_ENCRYPTOR_KEY_MASK", std::string(kMask).c_str(), 1);
        ::setenv("EDITOR", editorScript.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        if (!onTerminal) {
            // Nothing of the test's output is held open by what is left behind.
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        }
        if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
        std::vector<char*> argv = {const_cast<char*>(ENV_EDITOR_EXE)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(ENV_EDITOR_EXE, argv.data());
        ::_exit(121);
    }
    return b;
}

bool waitForFile(const fs::path& p) {
    for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(p);
}

// Whether the process has ended (a zombie that no one reaps has ended too).
bool gone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (::kill(pid, 0) != 0) return true;
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const auto paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Every signal that ends a process, sent while the editor runs: the private folder goes
// before the run ends as that signal ends a process, and the editor (not only the shell
// in front of it) ends too: its group is asked to end and waited for (an editor that saves
// its state on SIGTERM gets to), then killed (one that ignores SIGTERM is).
TEST_F(E2E, EditorEndedBySignalCleansUp) {
    encryptTo("prod.cenv", "A=1\n");
    MemoryFolder runtime;
    const std::string before = ReadFile(dir / "prod.cenv");
    // The shell runs the editor as a child of its own and waits for it.
    const std::string record = "sleep 37 & echo $! > '" + (dir / "editor.tmp") + "'; mv '" + (dir / "editor.tmp") +
                               "' '" + (dir / "editor") + "'; wait; wait\n";
    const std::string saves = "trap 'sleep 1; echo saved > \"" + (dir / "saved") + "\"; exit 0' TERM; ";
    const struct {
        std::string prefix;
        std::vector<int> signals;
    } editors[] = {
        {"", {SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGXCPU, SIGSEGV, SIGRTMIN + 3}},
        {saves, {SIGUSR1, SIGTERM}},
        {"trap '' TERM; ", {SIGUSR1, SIGTERM}},
    };
    for (const auto& e : editors)
        for (int sig : e.signals) {
            const std::string editorScript = script(dir, "ed.sh", e.prefix + record);
            fs::remove(dir.path() / "editor");
            fs::remove(dir.path() / "saved");
            Background b = startEditor(dir, editorScript, runtime.path, false);
            ASSERT_TRUE(waitForFile(dir.path() / "editor")) << sig;
            const pid_t editorPid = std::stoi(ReadFile(dir / "editor"));
            ::kill(b.pid, sig);
            const int status = b.wait();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << ": " << status;
            EXPECT_TRUE(fs::is_empty(runtime.path)) << "the private folder is left after signal " << sig;
            EXPECT_TRUE(gone(editorPid)) << "the editor outlived the run after signal " << sig;
            EXPECT_EQ(ReadFile(dir / "prod.cenv"), before);
            if (e.prefix == saves) {
                EXPECT_EQ(ReadFile(dir / "saved"), "saved\n") << "the editor was not waited for: " << sig;
            }
        }
}

// At the "edit again?" prompt: Ctrl+C, and SIGTERM or SIGHUP, end the run with nothing
// written and the folder removed.
TEST_F(E2E, EditorEndedAtItsPromptCleansUp) {
    encryptTo("prod.cenv", "A=1\n");
    MemoryFolder runtime;
    const std::string before = ReadFile(dir / "prod.cenv");
    const std::string editorScript = script(dir, "ed.sh", "echo oops >> \"$1\"\n");
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        Background b = startEditor(dir, editorScript, runtime.path, true);
        const std::string seen = b.readUntil("edit again? [Y/n] ");
        ASSERT_NE(seen.find("edit again? [Y/n] "), std::string::npos) << seen;
        EXPECT_FALSE(fs::is_empty(runtime.path));
        if (sig == SIGINT)
            ASSERT_EQ(::write(b.terminal, "\x03", 1), 1);  // Ctrl+C at the terminal
        else
            ::kill(b.pid, sig);
        const int status = b.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << ": " << status;
        EXPECT_TRUE(fs::is_empty(runtime.path)) << "the private folder is left after signal " << sig;
        EXPECT_EQ(ReadFile(dir / "prod.cenv"), before);
    }
}

TEST_F(E2E, EditorAsksAgainAtATerminal) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "skipped: script is not installed";
    encryptTo("prod.cenv", "A=1\n");
    const std::string before = ReadFile(dir / "prod.cenv");
    // The first round leaves a line the grammar refuses; the second mends it.
    const std::string editorScript = script(dir, "ed.sh",
                                            "if [ -e '" + (dir / "once") +
                                                "' ]; then sed -i 's/^oops$/B=2/' \"$1\"; "
                                                "else touch '" +
                                                (dir / "once") + "'; echo oops >> \"$1\"; fi\n");
    auto atTerminal = [&](const std::string& answer) {
        fs::remove(dir.path() / "once");
        const std::string line = "env ENV_ENCRYPTOR_KEY_MATERIAL=" + std::string(kMaterial) +
                                 " ENV_ENCRYPTOR_KEY_MASK=" + std::string(kMask) + " EDITOR='" + editorScript + "' '" +
                                 ENV_EDITOR_EXE + "' -i prod.cenv";
        ProcessOptions o;
        o.cwd = dir.path();
        o.stdinData = answer;
        return RunProcess("/usr/bin/script", {"-qec", line, "/dev/null"}, o);
    };
    auto no = atTerminal("n\n");
    EXPECT_NE(no.out.find("env text line 2: missing \"=\"\r\nedit again? [Y/n] "), std::string::npos) << no.out;
    EXPECT_EQ(ReadFile(dir / "prod.cenv"), before);
    auto yes = atTerminal("\n");
    EXPECT_NE(yes.out.find("edit again? [Y/n] "), std::string::npos) << yes.out;
    EXPECT_EQ(decrypt("prod.cenv"), "A=1\nB=2\n");
}

// A key file that can be read once only (a pipe from a process substitution, a FIFO):
// every program and action reads its key settings once per run.
TEST_F(E2E, KeyFilesThatArePipesAreReadOnce) {
    encryptTo("prod.cenv", "URL=https://service.example.com/a\n");
    const std::string km = std::string(kMaterial), newMaterial(kMaterial.size(), 'b');
    const std::string editorScript = script(dir, "ed.sh", "echo B=2 >> \"$1\"\n");
    auto bash = [&](const std::string& line) {
        ProcessOptions o;
        o.cwd = dir.path();
        o.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::nullopt},
                 {"ENV_ENCRYPTOR_KEY_MASK", std::string(kMask)},
                 {"EDITOR", editorScript},
                 {"VISUAL", std::nullopt}};
        return RunProcess("/bin/bash", {"-c", line}, o);
    };
    const std::string pipe = "ENV_ENCRYPTOR_KEY_MATERIAL_FILE=<(echo " + km + ") ";
    const std::string editorExe = std::string("'") + ENV_EDITOR_EXE + "'";
    const std::string decryptorExe = std::string("'") + ENV_DECRYPTOR_EXE + "'";
    // bash sets a variable from a process substitution only through env.
    auto withPipe = [&](const std::string& rest) { return bash("env " + pipe + rest); };
    auto s = withPipe(editorExe + " -i prod.cenv -s C=3");
    ASSERT_EQ(s.status, 0) << s.err;
    auto e = withPipe(editorExe + " -i prod.cenv");
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(decrypt("prod.cenv"), "URL=https://service.example.com/a\nC=3\nB=2\n");
    auto run = withPipe(decryptorExe + " -i prod.cenv -- /bin/sh -c 'echo $C'");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "3\n");
    // The new key of a rotation from a FIFO too.
    ASSERT_EQ(::mkfifo((dir / "new.fifo").c_str(), 0600), 0);
    auto rekey = bash("(echo " + newMaterial + " > new.fifo 2>/dev/null &); env " + pipe +
                      "ENV_ENCRYPTOR_NEW_KEY_MATERIAL_FILE=new.fifo ENV_ENCRYPTOR_NEW_KEY_MASK=00 " + editorExe +
                      " -i prod.cenv --rekey");
    ASSERT_EQ(rekey.status, 0) << rekey.err;
    auto plain = utils::NewCipherWithKeyMaterial(newMaterial, "00")->DecryptAES(ReadFile(dir / "prod.cenv"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(utils::AsText(*plain), "URL=https://service.example.com/a\nC=3\nB=2\n");
}

// Descriptors: the editor gets the standard three only; a program run loses a key file's
// descriptor and keeps the others; a key file that is standard input is refused where
// standard input is read for something else.
TEST_F(E2E, KeyFileDescriptorsReachNoProgramOrEditor) {
    encryptTo("app.cenv", "URL=https://service.example.com/a\n");
    WriteFile(dir / "k.hex", std::string(kMaterial) + "\n");
    auto bash = [&](const std::string& line) {
        ProcessOptions o;
        o.cwd = dir.path();
        o.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::nullopt},
                 {"ENV_ENCRYPTOR_KEY_MASK", std::string(kMask)},
                 {"VISUAL", std::nullopt}};
        return RunProcess("/bin/bash", {"-c", line}, o);
    };
    const std::string editorExe = std::string("'") + ENV_EDITOR_EXE + "'";
    const std::string decryptorExe = std::string("'") + ENV_DECRYPTOR_EXE + "'";
    const std::string fromFd3 = "ENV_ENCRYPTOR_KEY_MATERIAL_FILE=/dev/fd/3 ";
    // Which of the descriptors 3 and 4 a shell was given (its own start at 10).
    const std::string which = "for n in 3 4; do [ -e /proc/$$/fd/$n ] && echo $n; done";
    WriteFile(dir / "fds.sh", which + " > fds; :\n");
    auto edit = bash(fromFd3 + "EDITOR='sh fds.sh' " + editorExe + " -i app.cenv 3<k.hex 4</dev/null");
    ASSERT_EQ(edit.status, 0) << edit.err;
    EXPECT_EQ(ReadFile(dir / "fds"), "");
    auto run = bash(fromFd3 + decryptorExe + " -i app.cenv -- sh -c '" + which + "; :' 3<k.hex 4</dev/null");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "4\n");
    const std::pair<std::string, std::string> conflicts[] = {
        {decryptorExe + " -i - < app.cenv", "-i -"},
        {editorExe + " -i app.cenv -s TOKEN < k.hex", "-s TOKEN"},
    };
    for (const auto& [line, reader] : conflicts)
        for (std::string path : {"/dev/stdin", "/dev/fd/0"}) {
            auto r = bash("ENV_ENCRYPTOR_KEY_MATERIAL_FILE=" + path + " " + line);
            EXPECT_EQ(r.status, 1) << line;
            expectFailureLine(r.err, "ENV_ENCRYPTOR_KEY_MATERIAL_FILE: " + path + " is standard input, which " +
                                         reader + " reads too");
        }
    EXPECT_EQ(decrypt("app.cenv"), "URL=https://service.example.com/a\n");
}

// At a terminal: a hidden value is asked twice, and the end of input at "edit again?"
// ends the run without opening the editor again.
TEST_F(E2E, EditorPromptsAtATerminal) {
    encryptTo("prod.cenv", "URL=https://service.example.com/a\n");
    MemoryFolder runtime;
    const std::string before = ReadFile(dir / "prod.cenv");
    const std::pair<std::string, std::string> answers[] = {{"s3cr3t\r", "s3cr3t\r"}, {"s3cr3t\r", "other\r"}};
    for (const auto& [first, second] : answers) {
        Background b = startEditor(dir, "true", runtime.path, true, {"-i", "prod.cenv", "-s", "TOKEN"});
        ASSERT_NE(b.readUntil("value of TOKEN: ").find("value of TOKEN: "), std::string::npos);
        ASSERT_EQ(::write(b.terminal, first.data(), first.size()), static_cast<ssize_t>(first.size()));
        const std::string again = b.readUntil("value of TOKEN (again): ");
        ASSERT_NE(again.find("value of TOKEN (again): "), std::string::npos) << again;
        EXPECT_EQ(again.find("s3cr3t"), std::string::npos) << "the value was shown";
        ASSERT_EQ(::write(b.terminal, second.data(), second.size()), static_cast<ssize_t>(second.size()));
        const bool same = first == second;
        const std::string rest = b.readUntil(same ? "\n" : "nothing written");
        const int status = b.wait();
        if (same) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << rest;
            EXPECT_EQ(decrypt("prod.cenv"), "URL=https://service.example.com/a\nTOKEN=s3cr3t\n");
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_NE(rest.find("the two values of TOKEN differ: nothing written"), std::string::npos) << rest;
        }
    }
    // Started with SIGHUP ignored (nohup): a SIGHUP meanwhile changes nothing, the prompt
    // still takes its answer.
    {
        Background h = startEditor(dir, "true", runtime.path, true, {"-i", "prod.cenv", "-s", "TOKEN"}, true);
        ASSERT_NE(h.readUntil("value of TOKEN: ").find("value of TOKEN: "), std::string::npos);
        ::kill(h.pid, SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::write(h.terminal, "kept\r", 5), 5);
        ASSERT_NE(h.readUntil("value of TOKEN (again): ").find("(again)"), std::string::npos);
        ASSERT_EQ(::write(h.terminal, "kept\r", 5), 5);
        h.readUntil("\n");
        const int status = h.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(decrypt("prod.cenv"), "URL=https://service.example.com/a\nTOKEN=kept\n");
    }
    // A file another run is writing: at a terminal the run says what it waits for, and
    // goes on once the other run's turn ends.
    {
        auto turn = sys::TakeWriteTurn(dir / "prod.cenv", 0, {});
        ASSERT_TRUE(turn && turn->Held());
        Background w = startEditor(dir, "true", runtime.path, true, {"-i", "prod.cenv", "-s", "WAITED=1"});
        const std::string said = w.readUntil("waiting for another run that is changing prod.cenv\r\n");
        EXPECT_NE(said.find("waiting for another run that is changing prod.cenv"), std::string::npos) << said;
        turn.reset();
        const int status = w.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(decrypt("prod.cenv").ends_with("WAITED=1\n"));
    }
    // Ctrl+D at "edit again?": the reason, status 1, the editor not run again.
    encryptTo("prod.cenv", "URL=https://service.example.com/a\n");
    const std::string once = script(dir, "once.sh", "echo x >> '" + (dir / "runs") + "'; echo oops >> \"$1\"\n");
    Background b = startEditor(dir, once, runtime.path, true);
    ASSERT_NE(b.readUntil("edit again? [Y/n] ").find("edit again?"), std::string::npos);
    ASSERT_EQ(::write(b.terminal, "\x04", 1), 1);
    const std::string end = b.readUntil("missing");
    const int status = b.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(ReadFile(dir / "runs"), "x\n");
    EXPECT_TRUE(fs::is_empty(runtime.path));
}

// What would stop the write, or the editor, is found before the editor starts.
TEST_F(E2E, EditorFindsWhatWouldStopItBeforeTheEdit) {
    encryptTo("prod.cenv", "A=1\n");
    const std::string editorScript = script(dir, "ed.sh", "touch '" + (dir / "started") + "'; echo B=2 >> \"$1\"\n");
    ProcessOptions o;
    o.env = {{"EDITOR", editorScript}};
    // No terminal and no editor named: the default editor would paint the text into a log.
    ProcessOptions none;
    auto noTerminal = editor({"-i", "prod.cenv"}, none);
    EXPECT_EQ(noTerminal.status, 1);
    expectFailureLine(noTerminal.err,
                      "no terminal for the editor: set VISUAL or EDITOR, or change values with -s and -u");
    // A file that cannot be written (as another user where the tests run as root).
    ::chmod((dir / "prod.cenv").c_str(), 0444);
    ProcessResult r;
    if (::geteuid() == 0) {
        ::chmod(dir.path().c_str(), 0777);
        ASSERT_EQ(::chown((dir / "prod.cenv").c_str(), 0, 0), 0);
        // A copy of the editor that the other user can reach, wherever the build is.
        fs::copy_file(ENV_EDITOR_EXE, dir.path() / "env-editor");
        ::chmod((dir / "env-editor").c_str(), 0755);
        const std::string line = "env ENV_ENCRYPTOR_KEY_MATERIAL=" + std::string(kMaterial) +
                                 " ENV_ENCRYPTOR_KEY_MASK=" + std::string(kMask) + " EDITOR='" + editorScript +
                                 "' ./env-editor -i prod.cenv";
        if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "skipped: setpriv is not installed";
        ProcessOptions as;
        as.cwd = dir.path();
        r = RunProcess("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", line}, as);
    } else {
        r = editor({"-i", "prod.cenv"}, o);
    }
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "open prod.cenv: permission denied");
    EXPECT_FALSE(fs::exists(dir.path() / "started")) << "the editor ran";
}

// vim and neovim, however they are reached (a link such as vi, a name such as vim.basic),
// are told to keep no swap file, viminfo, shada, undo or backup file; other editors get
// the file alone.
TEST_F(E2E, EditorTellsVimToKeepNoCopies) {
    encryptTo("prod.cenv", "A=1\n");
    fs::create_directory(dir.path() / "bin");
    const std::string record = "printf '%s\\n' \"$@\" > '" + (dir / "args") + "'\n";
    const struct {
        std::string program, link;
        bool vim;
    } cases[] = {{"vim.basic", "vi", true}, {"nvim", "nvim", true}, {"gvim", "gvim", true},
                 {"view", "view", true},    {"nvi", "vi", false},   {"busybox", "vi", false}};
    for (const auto& c : cases) {
        fs::remove_all(dir.path() / "bin");
        fs::create_directory(dir.path() / "bin");
        script(dir, "bin/" + c.program, record);
        if (c.link != c.program) fs::create_symlink(c.program, dir.path() / "bin" / c.link);
        ProcessOptions o;
        o.env = {{"EDITOR", c.link}, {"PATH", (dir / "bin") + ":/usr/bin:/bin"}};
        ASSERT_EQ(editor({"-i", "prod.cenv"}, o).status, 0) << c.program;
        const std::string args = ReadFile(dir / "args");
        const std::string expected = "-n\n-i\nNONE\n-c\nset noundofile nobackup nowritebackup\n";
        EXPECT_EQ(args.starts_with(expected), c.vim) << c.program << ": " << args;
        EXPECT_TRUE(args.ends_with("/prod.env\n")) << args;
    }
}

// Debian's vim and neovim themselves: a line deleted and yanked during an edit reaches no
// viminfo, shada, swap, undo or backup file outside the private folder.
TEST_F(E2E, VimKeepsNoCopyOfTheText) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "skipped: script is not installed";
    for (std::string vim : {"vim", "nvim"}) {
        if (std::system(("command -v " + vim + " >/dev/null 2>&1").c_str()) != 0) {
            std::printf("skipped: %s is not installed\n", vim.c_str());
            continue;
        }
        encryptTo("prod.cenv", "DB_PASSWORD=s3cr3t-hunter2\nA=1\n");
        const std::string line = "env HOME='" + dir.path().string() +
                                 "' ENV_ENCRYPTOR_KEY_MATERIAL=" + std::string(kMaterial) +
                                 " ENV_ENCRYPTOR_KEY_MASK=" + std::string(kMask) + " EDITOR=" + vim + " TERM=xterm '" +
                                 ENV_EDITOR_EXE + "' -i prod.cenv";
        ProcessOptions o;
        o.cwd = dir.path();
        o.stdinData = "yydd:wq\r";  // yank, delete, write
        auto r = RunProcess("/usr/bin/script", {"-qec", line, "/dev/null"}, o);
        EXPECT_EQ(decrypt("prod.cenv"), "A=1\n") << vim;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            if (e.is_regular_file() && e.path().filename() != "prod.cenv") {
                EXPECT_EQ(ReadFile(e.path()).find("hunter2"), std::string::npos) << vim << ": " << e.path();
            }
        }
    }
}

// The editor's write is durable: the new content flushed, then renamed over the file,
// then the folder flushed. The encryptor's output is not flushed (its input remains).
TEST_F(E2E, EditorWritesDurablyAndTheEncryptorDoesNot) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "skipped: strace is not installed";
    encryptTo("prod.cenv", "URL=https://service.example.com/a\n");
    WriteFile(dir / "app.env", "A=1\n");
    auto traced = [&](const std::string& program, std::vector<std::string> args) {
        std::vector<std::string> all = {"-f", "-qq",         "-e",   "trace=fsync,fdatasync,rename,renameat,renameat2",
                                        "-o", dir / "trace", program};
        all.insert(all.end(), args.begin(), args.end());
        ProcessOptions o;
        o.cwd = dir.path();
        // (LeakSanitizer, in the sanitizer build, does not run under ptrace.)
        o.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial)},
                 {"ENV_ENCRYPTOR_KEY_MASK", std::string(kMask)},
                 {"ASAN_OPTIONS", "detect_leaks=0"}};
        auto r = RunProcess("/usr/bin/strace", all, o);
        EXPECT_EQ(r.status, 0) << r.err;
        // The calls in order, by name.
        std::vector<std::string> calls;
        std::istringstream in(ReadFile(dir / "trace"));
        for (std::string line; std::getline(in, line);) {
            const auto paren = line.find('(');
            if (paren == std::string::npos) continue;
            std::string call = line.substr(0, paren);
            call = call.substr(call.find_last_of(' ') + 1);
            calls.push_back(call);
        }
        return calls;
    };
    const auto edit = traced(ENV_EDITOR_EXE, {"-i", "prod.cenv", "-s", "B=2"});
    EXPECT_EQ(edit, (std::vector<std::string>{"fdatasync", "renameat", "fsync"}));
    EXPECT_EQ(decrypt("prod.cenv"), "URL=https://service.example.com/a\nB=2\n");
    const auto encrypt = traced(ENV_ENCRYPTOR_EXE, {"-i", "app.env"});
    EXPECT_EQ(encrypt, (std::vector<std::string>{"renameat"}));
}

// A name as long as the file system takes gives a copy whose name is cut to fit, with
// room for the names editors make beside it.
TEST_F(E2E, EditorsCopyOfALongNameIsCutToFit) {
    const std::string name = std::string(248, 'n') + ".cenv";  // 253 characters
    encryptTo(name, "A=1\n");
    const std::string editorScript = script(dir, "ed.sh",
                                            "basename \"$1\" > '" + (dir / "copy") +
                                                "'; touch \"$1.swp\" \"$1~\"; "
                                                "echo B=2 >> \"$1\"\n");
    ProcessOptions o;
    o.env = {{"EDITOR", editorScript}};
    auto r = editor({"-i", name}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "copy"), std::string(200, 'n') + ".env\n");
    EXPECT_EQ(decrypt(name), "A=1\nB=2\n");
}

// git runs the editor as its merge driver for merges, rebases and cherry-picks: changes to
// different variables on two branches merge cleanly, a conflict is git's conflict.
TEST_F(E2E, GitMergesEncryptedFilesByVariable) {
    if (!std::filesystem::exists("/usr/bin/git")) GTEST_SKIP() << "skipped: no git on this machine";
    const std::string base = "# db\nDB_HOST=db\nDB_PORT=5432\n\n# api\nAPI_TOKEN=abc\n";
    encryptTo("app.cenv", base);
    auto git = [&](const std::string& script) {
        ProcessOptions o;
        o.cwd = dir.path();
        o.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial)},
                 {"ENV_ENCRYPTOR_KEY_MASK", std::string(kMask)},
                 {"HOME", dir.path().string()},
                 {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"E", ENV_EDITOR_EXE},
                 {"GIT_AUTHOR_NAME", "t"},
                 {"GIT_AUTHOR_EMAIL", "t@example.com"},
                 {"GIT_COMMITTER_NAME", "t"},
                 {"GIT_COMMITTER_EMAIL", "t@example.com"}};
        return RunProcess("/bin/sh", {"-c", "set -e\n" + script}, o);
    };
    auto r =
        git("git init -q -b main . && printf '*.cenv merge=cenv\\n' > .gitattributes\n"
            "git config merge.cenv.name 'encrypted env files, merged by variable'\n"
            "git config merge.cenv.driver \"$E --merge %O %A %B %L %P\"\n"
            "git add . && git commit -qm base && git checkout -qb feature\n"
            "$E -i app.cenv -s DB_PORT=6543 -s FEATURE=1 && git commit -qam feature\n"
            "git checkout -q main && $E -i app.cenv -s API_TOKEN=xyz -s MAIN=1 && git commit -qam main\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string merged = "# db\nDB_HOST=db\nDB_PORT=6543\n\n# api\nAPI_TOKEN=xyz\nMAIN=1\nFEATURE=1\n";
    r = git("git merge -q --no-edit feature");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decrypt("app.cenv"), merged);
    // A rebase and a cherry-pick go through the driver too (ours: the branch rebased onto).
    r =
        git("git checkout -q -b rebased feature~0 && git rebase -q main~1 2>&1 || true\n"
            "git checkout -q -b picked main~1 && git cherry-pick feature >/dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decrypt("app.cenv"), "# db\nDB_HOST=db\nDB_PORT=6543\n\n# api\nAPI_TOKEN=xyz\nMAIN=1\nFEATURE=1\n");
    r = git("git checkout -q rebased && git rebase -q main");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decrypt("app.cenv"), merged);

    // A conflict: git reports it, the file holds the markers.
    r =
        git("git checkout -q -b one main && $E -i app.cenv -s DB_HOST=one && git commit -qam one\n"
            "git checkout -q -b two main && $E -i app.cenv -s DB_HOST=two && git commit -qam two\n"
            "git merge -q --no-edit one > ../merge.out 2>&1 || true\ngit status --porcelain");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "UU app.cenv\n");
    EXPECT_NE(decrypt("app.cenv").find("<<<<<<< ours\nDB_HOST=two\n=======\nDB_HOST=one\n>>>>>>> theirs\n"),
              std::string::npos);
    // A file added on both branches.
    r = git("git merge --abort && git checkout -q -b add1 main && " + std::string("cp app.cenv new.cenv") +
            " && git add new.cenv && git commit -qm add1\n"
            "git checkout -q -b add2 main && $E -i app.cenv -s OTHER=1 && cp app.cenv new.cenv && git add new.cenv\n"
            "git commit -qam add2 && git merge -q --no-edit add1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decrypt("new.cenv"), merged + "OTHER=1\n");
}

// The pre-commit hook in a real repository: a table of staged files and whether the commit
// goes through, each refusal naming the file.
TEST_F(E2E, PreCommitHookStopsPlaintextEnvFiles) {
    if (!std::filesystem::exists("/usr/bin/git")) GTEST_SKIP() << "skipped: no git on this machine";
    encryptTo("good.cenv", "A=1\n");
    const std::string good = ReadFile(dir / "good.cenv");
    encryptFormat2To("good2.cenv", "A=1\n");
    const std::string good2 = ReadFile(dir / "good2.cenv");
    const std::string repo = dir / "repo";
    // git run as a person runs it, the hook by git (with /bin/sh, dash on Debian).
    auto git = [&](std::vector<std::string> args) {
        ProcessOptions o;
        o.cwd = dir.path();
        o.env = {{"HOME", dir.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_AUTHOR_NAME", "t"},      {"GIT_AUTHOR_EMAIL", "t@example.com"},
                 {"GIT_COMMITTER_NAME", "t"},   {"GIT_COMMITTER_EMAIL", "t@example.com"}};
        args.insert(args.begin(), {"-C", repo});
        return RunProcess("/usr/bin/git", args, o);
    };
    ASSERT_EQ(RunProcess("/usr/bin/git", {"init", "-q", repo}, {}).status, 0);
    fs::copy_file(std::string(PROJECT_SOURCE_DIR) + "/examples/git/pre-commit", repo + "/.git/hooks/pre-commit");
    const struct {
        std::string path, content;
        bool refused;
        std::string says;
    } cases[] = {
        {".env", "A=1\n", true,
         "pre-commit: .env is a plaintext env file: encrypt it (env-encryptor -i '.env' -o '.cenv')"},
        {"app.env", "A=1\n", true, "encrypt it (env-encryptor -i 'app.env' -o 'app.cenv')"},
        {"config/.env.production", "A=1\n", true,
         "encrypt it (env-encryptor -i 'config/.env.production' -o 'config/.cenv.production')"},
        {".env.local", "", true, "encrypt it (env-encryptor -i '.env.local' -o '.cenv.local')"},
        {"app.env.production", "A=1\n", true,
         "encrypt it (env-encryptor -i 'app.env.production' -o 'app.cenv.production')"},
        {".ENV", "A=1\n", true, ".ENV is a plaintext env file"},
        {"Prod.Env", "A=1\n", true, "Prod.Env is a plaintext env file"},
        // Names git quotes: shown as git shows them, never raw.
        {"a\nb.env", "A=1\n", true, "pre-commit: \"a\\nb.env\" is a plaintext env file"},
        {"t\tab.env", "A=1\n", true, "pre-commit: \"t\\tab.env\" is a plaintext env file"},
        {"q\"uote.env", "A=1\n", true, "pre-commit: \"q\\\"uote.env\" is a plaintext env file"},
        {"back\\slash.env", "A=1\n", true, "pre-commit: \"back\\\\slash.env\" is a plaintext env file"},
        {"evil\x1b]0;owned\a.env", "A=1\n", true, "pre-commit: \"evil\\033]0;owned\\a.env\" is a plaintext"},
        {"it's.env", "A=1\n", true, "-i 'it'\\''s.env'"},
        {".env.example", "A=\n", false, ""},
        {"config/app.env.sample", "A=\n", false, ""},
        {".env.template", "A=\n", false, ""},
        {"environment.txt", "A=1\n", false, ""},
        {"app.cenv", good, false, ""},
        {"config/.cenv.production", good + "\n", false, ""},
        {"app.cenv.production", good, false, ""},
        {"saved.cenv", "A=1\n", true, "pre-commit: saved.cenv is not an encrypted env file"},
        {"app.cenv.staging", "SECRET=plain\n", true, "app.cenv.staging is not an encrypted env file"},
        {".cenv.staging", "QUJD\n", true, ".cenv.staging is not an encrypted env file"},
        {"x.cenv", "AAAAAAAAAAAAAAAA\n", true, "x.cenv is not an encrypted env file"},  // 12 bytes
        {"two.cenv", good + "\n" + good, true, "two.cenv is not an encrypted env file"},
        {"format2.cenv", good2, false, ""},
        {"format2.cenv.staging", good2 + "\r\n", false, ""},
        // 27 bytes after the prefix: shorter than the nonce and the tag.
        {"short2.cenv", "cenv2:" + utils::Base64Encode(std::string(27, 'x')), true,
         "short2.cenv is not an encrypted env file"},
        {"prefix.cenv", "cenv2:", true, "prefix.cenv is not an encrypted env file"},
        {"other2.cenv", "cenv3:" + good2.substr(6), true, "other2.cenv is not an encrypted env file"},
        {"empty.cenv", "", true, "empty.cenv is not an encrypted env file"},
    };
    for (const auto& c : cases) {
        const auto path = fs::path(repo) / Utf8Path(c.path);
        std::filesystem::create_directories(path.parent_path());
        WriteFile(path, c.content);
        ASSERT_EQ(git({"add", "-f", "--", c.path}).status, 0) << c.path;
        auto r = git({"commit", "-qm", "a file"});
        EXPECT_EQ(r.status, c.refused ? 1 : 0) << c.path << ": " << r.err;
        if (c.refused) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_TRUE(r.err.ends_with("pre-commit: commit refused\n")) << r.err;
            // No raw control character: every line is one of the hook's.
            std::istringstream lines(r.err);
            for (std::string line; std::getline(lines, line);) {
                EXPECT_TRUE(line.starts_with("pre-commit: ")) << "a raw line end: " << r.err;
                EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char ch) { return ch >= 0 && ch < 32; }))
                    << "a raw control character: " << r.err;
            }
            ASSERT_EQ(git({"rm", "-q", "--cached", "--", c.path}).status, 0);
        }
    }
    // A rename to an env file's name, and a link that becomes a plaintext file, bring one.
    WriteFile(fs::path(repo) / "notes.txt", "A=1\n");
    ASSERT_EQ(git({"add", "notes.txt"}).status, 0);
    ASSERT_EQ(git({"commit", "-qm", "notes"}).status, 0);
    ASSERT_EQ(git({"mv", "notes.txt", "app2.env"}).status, 0);
    EXPECT_EQ(git({"commit", "-qm", "renamed"}).status, 1);
    ASSERT_EQ(git({"mv", "app2.env", "notes.txt"}).status, 0);
    fs::create_symlink(".env.example", fs::path(repo) / "link.env");
    ASSERT_EQ(git({"add", "link.env"}).status, 0);
    ASSERT_EQ(git({"commit", "-q", "--no-verify", "-m", "a link"}).status, 0);
    fs::remove(fs::path(repo) / "link.env");
    WriteFile(fs::path(repo) / "link.env", "SECRET=plain\n");
    ASSERT_EQ(git({"add", "link.env"}).status, 0);
    auto typeChanged = git({"commit", "-qm", "a file"});
    EXPECT_EQ(typeChanged.status, 1);
    EXPECT_NE(typeChanged.err.find("link.env is a plaintext env file"), std::string::npos) << typeChanged.err;
    // A deleted env file may be committed: its removal is the fix.
    ASSERT_EQ(git({"commit", "-q", "--no-verify", "-m", "file"}).status, 0);
    ASSERT_EQ(git({"rm", "-q", "link.env"}).status, 0);
    auto removed = git({"commit", "-qm", "rm"});
    EXPECT_EQ(removed.status, 0) << removed.err;
}

// A file that changed while it was edited, at a terminal: the edit merged with its new
// content and written when the person says so; a conflict opens the editor again on the
// merged text with its markers; a file removed meanwhile may be written anew.
TEST_F(E2E, EditorMergesAnEditWithTheFilesNewContent) {
    MemoryFolder runtime;
    encryptTo("new.cenv", "A=1\nB=2\n");
    encryptTo("prod.cenv", "A=1\nB=1\n");
    const std::string other =
        script(dir, "other.sh", "cp '" + (dir / "new.cenv") + "' '" + (dir / "prod.cenv") + "'; echo C=3 >> \"$1\"\n");
    Background b = startEditor(dir, other, runtime.path, true);
    const std::string asked = b.readUntil("write? [Y/n] ");
    ASSERT_NE(
        asked.find("prod.cenv changed while you edited it; your changes merged with the new content: write? [Y/n] "),
        std::string::npos)
        << asked;
    ASSERT_EQ(::write(b.terminal, "\r", 1), 1);
    b.readUntil("\n");
    int status = b.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(decrypt("prod.cenv"), "A=1\nB=2\nC=3\n");

    // Changed meanwhile to the very text the edit makes: nothing to ask, nothing to write.
    encryptTo("new.cenv", "A=1\nB=2\n");
    encryptTo("prod.cenv", "A=1\nB=1\n");
    const std::string newBytes = ReadFile(dir / "new.cenv");
    const std::string same =
        script(dir, "same.sh",
               "cp '" + (dir / "new.cenv") + "' '" + (dir / "prod.cenv") + "'; printf 'A=1\\nB=2\\n' > \"$1\"\n");
    Background e = startEditor(dir, same, runtime.path, true);
    const std::string quiet = e.readUntil("never shown");
    status = e.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << quiet;
    EXPECT_EQ(quiet.find("write?"), std::string::npos) << quiet;
    EXPECT_EQ(ReadFile(dir / "prod.cenv"), newBytes);

    // A second change while the person is asked: compared with the first change (the text
    // the merge was made over), merged again, asked again.
    encryptTo("new.cenv", "A=1\nB=2\n");
    encryptTo("newer.cenv", "A=1\nB=2\nD=4\n");
    encryptTo("prod.cenv", "A=1\nB=1\n");
    Background f = startEditor(dir, other, runtime.path, true);
    f.readUntil("write? [Y/n] ");
    fs::copy_file(dir / "newer.cenv", dir / "prod.cenv", fs::copy_options::overwrite_existing);
    ASSERT_EQ(::write(f.terminal, "\r", 1), 1);
    const std::string again = f.readUntil("write? [Y/n] ");
    ASSERT_NE(again.find("prod.cenv changed while you edited it"), std::string::npos) << again;
    ASSERT_EQ(::write(f.terminal, "\r", 1), 1);
    f.readUntil("\n");
    status = f.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(decrypt("prod.cenv"), "A=1\nB=2\nC=3\nD=4\n");

    // The same name changed on both sides: the editor again, on the markers.
    encryptTo("new.cenv", "A=2\nB=1\n");
    encryptTo("prod.cenv", "A=1\nB=1\n");
    const std::string runs = dir / "runs";
    const std::string twice =
        script(dir, "twice.sh",
               "if [ -e '" + runs + "' ]; then grep -c '^<<<<<<< ours$' \"$1\" >> '" + runs +
                   "'; printf 'A=9\\nB=1\\n' > \"$1\"; else echo first > '" + runs + "'; cp '" + (dir / "new.cenv") +
                   "' '" + (dir / "prod.cenv") + "'; sed -i 's/A=1/A=9/' \"$1\"; fi\n");
    Background c = startEditor(dir, twice, runtime.path, true);
    c.readUntil("never shown");
    status = c.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(dir / "runs"), "first\n1\n");
    EXPECT_EQ(decrypt("prod.cenv"), "A=9\nB=1\n");

    // Removed meanwhile: written anew when asked to, else nothing.
    for (const char* answer : {"y\r", "\r"}) {
        encryptTo("prod.cenv", "A=1\n");
        const std::string gone = script(dir, "gone.sh", "rm '" + (dir / "prod.cenv") + "'; echo C=3 >> \"$1\"\n");
        Background d = startEditor(dir, gone, runtime.path, true);
        const std::string q = d.readUntil("[y/N] ");
        ASSERT_NE(q.find("prod.cenv was removed while you edited it: write your text as a new file? [y/N] "),
                  std::string::npos)
            << q;
        ASSERT_EQ(::write(d.terminal, answer, std::strlen(answer)), static_cast<ssize_t>(std::strlen(answer)));
        const std::string end = d.readUntil(answer[0] == 'y' ? "\n" : "nothing written");
        status = d.wait();
        if (answer[0] == 'y') {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << end;
            EXPECT_EQ(decrypt("prod.cenv"), "A=1\nC=3\n");
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_NE(end.find("prod.cenv was removed while it was being edited: nothing written"), std::string::npos)
                << end;
            EXPECT_FALSE(fs::exists(dir / "prod.cenv"));
        }
    }
    EXPECT_TRUE(fs::is_empty(runtime.path));
}
