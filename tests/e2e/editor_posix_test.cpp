// The editor on POSIX: the private folder and what is left of it (nothing), the editor's
// environment, a change made meanwhile, a missing editor, a signal while it runs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

TEST_F(E2E, EditorsPrivateCopyLeavesNothing) {
    encryptTo("prod.cenv", "A=1\n");
    fs::create_directory(dir.path() / "runtime");
    ::chmod((dir / "runtime").c_str(), 0700);
    // The editor records where its copy is, what its modes are and what it was given, and
    // leaves a swap file and a backup beside it, as editors do.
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
                                                "cp \"$f\" \"$d/.swp\"; cp \"$f\" \"$f~\"\n"
                                                "echo B=2 >> \"$f\"\n");
    ProcessOptions o;
    o.env = {{"EDITOR", editorScript + " --flag"}, {"XDG_RUNTIME_DIR", dir / "runtime"}};
    auto r = editor({"-i", "prod.cenv"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decrypt("prod.cenv"), "A=1\nB=2\n");
    const std::string where = ReadFile(dir / "where");
    EXPECT_TRUE(where.starts_with((dir / "runtime") + "/.env-editor-")) << where;
    EXPECT_FALSE(fs::exists(where.substr(0, where.size() - 1))) << "the private folder is left";
    EXPECT_TRUE(fs::is_empty(dir.path() / "runtime"));
    EXPECT_EQ(ReadFile(dir / "modes"), "700\n600\n");
    EXPECT_EQ(ReadFile(dir / "name"), "prod.env\n");
    EXPECT_EQ(ReadFile(dir / "env").find("ENV_ENCRYPTOR_KEY_"), std::string::npos) << "the editor saw the key";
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

TEST_F(E2E, EditorEndedBySigtermCleansUp) {
    encryptTo("prod.cenv", "A=1\n");
    fs::create_directory(dir.path() / "runtime");
    ::chmod((dir / "runtime").c_str(), 0700);
    const std::string editorScript = script(dir, "ed.sh",
                                            "echo \"$1\" > '" + (dir / "where") + ".tmp'; mv '" + (dir / "where") +
                                                ".tmp' '" + (dir / "where") + "'; exec sleep 30\n");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial).c_str(), 1);
        ::setenv("ENV_ENCRYPTOR_KEY_MASK", std::string(kMask).c_str(), 1);
        ::setenv("EDITOR", editorScript.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
        if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
        ::execl(ENV_EDITOR_EXE, ENV_EDITOR_EXE, "-i", "prod.cenv", static_cast<char*>(nullptr));
        ::_exit(121);
    }
    for (int i = 0; i < 500 && !fs::exists(dir.path() / "where"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(dir.path() / "where"));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(fs::is_empty(dir.path() / "runtime")) << "the private folder is left";
}

TEST_F(E2E, EditorAsksAgainAtATerminal) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "skipped: script is not installed";
    encryptTo("prod.cenv", "A=1\n");
    const std::string before = ReadFile(dir / "prod.cenv");
    // The first round leaves a line the grammar refuses; the second mends it.
    const std::string editorScript = script(dir, "ed.sh",
                                            "if [ -e '" + (dir / "once") + "' ]; then sed -i 's/^oops$/B=2/' \"$1\"; "
                                            "else touch '" + (dir / "once") + "'; echo oops >> \"$1\"; fi\n");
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
