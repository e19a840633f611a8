// The programs in real git repositories, as a team's clones and its server use them.
#include <sys/stat.h>

#include "e2e/e2e.hpp"

using namespace e2e;

namespace {

// git run as a person runs it, in a folder of the scratch directory, with no settings of
// the machine's or the user's.
class Git {
public:
    explicit Git(const TempDir& dir) : home_(dir.path()) {}
    ProcessResult operator()(const std::string& in, std::vector<std::string> args, ProcessOptions o = {}) const {
        o.cwd = home_;
        o.env.insert(o.env.end(), {{"HOME", home_.string()},
                                   {"GIT_CONFIG_NOSYSTEM", "1"},
                                   {"GIT_AUTHOR_NAME", "t"},
                                   {"GIT_AUTHOR_EMAIL", "t@example.com"},
                                   {"GIT_COMMITTER_NAME", "t"},
                                   {"GIT_COMMITTER_EMAIL", "t@example.com"}});
        args.insert(args.begin(), {"-C", in});
        return RunProcess("/usr/bin/git", args, o);
    }

private:
    fs::path home_;
};

void copyExecutable(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

}  // namespace

// The server's hook: every pushed commit's files checked without a key.
TEST_F(E2E, PreReceiveHookChecksEveryPushedCommit) {
    if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "skipped: no git on this machine";
    const Git git(dir);
    const std::string server = dir / "server.git", clone = dir / "clone";
    ASSERT_EQ(git(dir.path(), {"init", "-q", "--bare", server}).status, 0);
    copyExecutable(std::string(PROJECT_SOURCE_DIR) + "/examples/git/pre-commit", server + "/hooks/cenv-pre-commit");
    copyExecutable(std::string(PROJECT_SOURCE_DIR) + "/examples/git/pre-receive", server + "/hooks/pre-receive");
    ASSERT_EQ(git(dir.path(), {"clone", "-q", server, clone}).status, 0);
    encryptTo("clone/prod.cenv", "A=1\n");
    ASSERT_EQ(git(clone, {"add", "prod.cenv"}).status, 0);
    ASSERT_EQ(git(clone, {"commit", "-qm", "one"}).status, 0);
    auto r = git(clone, {"push", "-q", "origin", "HEAD:main"});
    EXPECT_EQ(r.status, 0) << r.err;

    // A plaintext file committed and removed again in the same push is refused.
    WriteFile(dir / "clone/.env", "A=secret\n");
    ASSERT_EQ(git(clone, {"add", "-f", ".env"}).status, 0);
    ASSERT_EQ(git(clone, {"commit", "-qm", "oops"}).status, 0);
    ASSERT_EQ(git(clone, {"rm", "-q", "--cached", ".env"}).status, 0);
    ASSERT_EQ(git(clone, {"commit", "-qm", "removed"}).status, 0);
    r = git(clone, {"push", "-q", "origin", "HEAD:main"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("pre-commit: .env is a plaintext env file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pre-receive: refs/heads/main: commit "), std::string::npos) << r.err;
    ASSERT_EQ(git(clone, {"reset", "-q", "--hard", "origin/main"}).status, 0);

    // An encrypted file saved from an editor, on a new branch.
    WriteFile(dir / "clone/prod.cenv", "A=1\n");
    ASSERT_EQ(git(clone, {"commit", "-qam", "saved"}).status, 0);
    r = git(clone, {"push", "-q", "origin", "HEAD:feature"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("prod.cenv is not an encrypted env file"), std::string::npos) << r.err;
    EXPECT_NE(git(server, {"rev-parse", "-q", "--verify", "refs/heads/feature"}).status, 0);
    // A good change goes through, and a deleted branch needs no check.
    ASSERT_EQ(git(clone, {"reset", "-q", "--hard", "origin/main"}).status, 0);
    encryptTo("clone/prod.cenv", "A=2\n");
    ASSERT_EQ(git(clone, {"commit", "-qam", "good"}).status, 0);
    r = git(clone, {"push", "-q", "origin", "HEAD:feature"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = git(clone, {"push", "-q", "origin", ":feature"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A fresh clone set up in one command, then merges of encrypted files and their diff.
TEST_F(E2E, GitSetupMakesAFreshCloneMergeByVariable) {
    if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "skipped: no git on this machine";
    // The programs installed on PATH, as a user has them.
    const std::string bin = dir / "bin";
    fs::create_directory(bin);
    for (const char* program : {ENV_EDITOR_EXE, ENV_DECRYPTOR_EXE})
        copyExecutable(program, bin + "/" + fs::path(program).filename().string());
    ProcessOptions onPath;
    onPath.env = {{"PATH", bin + ":/usr/bin:/bin"}};
    const Git git(dir);
    const auto gitOnPath = [&](const std::string& in, std::vector<std::string> args) {
        ProcessOptions o = onPath;
        o.env.push_back({"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial)});
        o.env.push_back({"ENV_ENCRYPTOR_KEY_MASK", std::string(kMask)});
        return git(in, std::move(args), o);
    };
    const std::string origin = dir / "origin", clone = dir / "clone";
    ASSERT_EQ(git(dir.path(), {"init", "-q", "-b", "main", origin}).status, 0);
    const std::string text = "A=1\nB=1\n" + std::string(40, '#') + "\n";
    encryptTo("origin/prod.cenv", text);
    ASSERT_EQ(git(origin, {"add", "prod.cenv"}).status, 0);
    ASSERT_EQ(git(origin, {"commit", "-qm", "one"}).status, 0);
    ASSERT_EQ(git(dir.path(), {"clone", "-q", origin, clone}).status, 0);

    ProcessOptions inClone = onPath;
    inClone.cwd = clone;
    const std::string installed = bin + "/" + fs::path(ENV_EDITOR_EXE).filename().string();
    auto r = run(installed, {"--git-setup"}, inClone);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "added .gitattributes: *.cenv merge=cenv diff=cenv\nadded .gitattributes: *.cenv.* merge=cenv "
              "diff=cenv\nset merge.cenv.name\nset merge.cenv.driver\nset diff.cenv.textconv\n"
              "installed .git/hooks/pre-commit\n");
    EXPECT_EQ(git(clone, {"config", "merge.cenv.driver"}).out, "env-editor --merge %O %A %B %L %P\n");
    EXPECT_EQ(git(clone, {"config", "diff.cenv.textconv"}).out, "env-decryptor --fingerprints -i\n");
    EXPECT_EQ(ReadFile(fs::path(clone) / ".git/hooks/pre-commit"),
              ReadFile(fs::path(PROJECT_SOURCE_DIR) / "examples/git/pre-commit"));
    EXPECT_EQ(git(clone, {"check-attr", "merge", "diff", "--", "a/prod.cenv.staging"}).out,
              "a/prod.cenv.staging: merge: cenv\na/prod.cenv.staging: diff: cenv\n");
    r = run(installed, {"--git-setup"}, inClone);
    EXPECT_EQ(r.out, "already set up\n");
    ASSERT_EQ(git(clone, {"add", ".gitattributes"}).status, 0);
    ASSERT_EQ(gitOnPath(clone, {"commit", "-qm", "attributes"}).status, 0);

    // Two branches that change different variables merge cleanly.
    ASSERT_EQ(git(clone, {"checkout", "-q", "-b", "feature"}).status, 0);
    ASSERT_EQ(editor({"-i", "prod.cenv", "-s", "A=2"}, inClone).status, 0);
    ASSERT_EQ(gitOnPath(clone, {"commit", "-qam", "A"}).status, 0);
    ASSERT_EQ(git(clone, {"checkout", "-q", "main"}).status, 0);
    ASSERT_EQ(editor({"-i", "prod.cenv", "-s", "B=2"}, inClone).status, 0);
    // The diff shows fingerprints, never values.
    r = gitOnPath(clone, {"diff", "--no-color"});
    EXPECT_NE(r.out.find("-B "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("B=2"), std::string::npos) << r.out;
    ASSERT_EQ(gitOnPath(clone, {"commit", "-qam", "B"}).status, 0);
    r = gitOnPath(clone, {"merge", "-q", "--no-edit", "feature"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decryptor({"-i", "prod.cenv"}, inClone).out, "A=2\nB=2\n" + std::string(40, '#') + "\n");

    // The same variable changed on both: the conflict is inside the encrypted text, and a
    // script resolves it.
    ASSERT_EQ(git(clone, {"checkout", "-q", "feature"}).status, 0);
    ASSERT_EQ(editor({"-i", "prod.cenv", "-s", "A=theirs"}, inClone).status, 0);
    ASSERT_EQ(gitOnPath(clone, {"commit", "-qam", "A theirs"}).status, 0);
    ASSERT_EQ(git(clone, {"checkout", "-q", "main"}).status, 0);
    ASSERT_EQ(editor({"-i", "prod.cenv", "-s", "A=ours"}, inClone).status, 0);
    ASSERT_EQ(gitOnPath(clone, {"commit", "-qam", "A ours"}).status, 0);
    r = gitOnPath(clone, {"merge", "-q", "--no-edit", "feature"});
    EXPECT_NE(r.status, 0);
    const std::string merged = ReadFile(fs::path(clone) / "prod.cenv");
    EXPECT_FALSE(merged.starts_with("<<<<<<<")) << merged;
    EXPECT_NE(decryptor({"-i", "prod.cenv"}, inClone).out.find("<<<<<<< ours\nA=ours\n=======\nA=theirs\n"),
              std::string::npos);
    r = editor({"-i", "prod.cenv", "--take", "theirs"}, inClone);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "no conflict left in prod.cenv: git add prod.cenv\n");
    EXPECT_EQ(decryptor({"-i", "prod.cenv", "-g", "A"}, inClone).out, "theirs\n");
}

TEST_F(E2E, GitSetupLeavesWhatIsThereAndSaysWhere) {
    if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "skipped: no git on this machine";
    const Git git(dir);
    const std::string repo = dir / "repo";
    ASSERT_EQ(git(dir.path(), {"init", "-q", repo}).status, 0);
    WriteFile(fs::path(repo) / ".git/hooks/pre-commit", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(git(repo, {"config", "merge.cenv.driver", "my-driver %O %A %B"}).status, 0);
    WriteFile(fs::path(repo) / ".gitattributes", "*.cenv merge=cenv diff=cenv");  // no line end
    fs::create_directory(fs::path(repo) / "sub");
    // A file called git that cannot be run, first on PATH, is passed over as a shell passes it.
    fs::create_directory(dir / "notgit");
    WriteFile(dir / "notgit/git", "#!/bin/sh\nexit 9\n");
    ProcessOptions o;
    o.cwd = fs::path(repo) / "sub";
    o.env = {{"PATH", dir / "notgit" + ":/usr/bin:/bin"}};
    auto r = editor({"--git-setup"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "added .gitattributes: *.cenv.* merge=cenv diff=cenv\nset merge.cenv.name\n"
              "left merge.cenv.driver as it is: it is set to another value\nset diff.cenv.textconv\n"
              "installed .git/hooks/pre-commit-cenv beside the pre-commit hook there: add to that hook the line\n"
              "    .git/hooks/pre-commit-cenv || exit 1\n");
    EXPECT_EQ(ReadFile(fs::path(repo) / ".gitattributes"),
              "*.cenv merge=cenv diff=cenv\n*.cenv.* merge=cenv diff=cenv\n");
    EXPECT_EQ(ReadFile(fs::path(repo) / ".git/hooks/pre-commit"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(git(repo, {"config", "merge.cenv.driver"}).out, "my-driver %O %A %B\n");
    // Not on PATH: the programs by their absolute paths.
    const std::string folder = fs::path(ENV_EDITOR_EXE).parent_path().string();
    EXPECT_EQ(git(repo, {"config", "diff.cenv.textconv"}).out, "\"" + folder + "/env-decryptor\" --fingerprints -i\n");
    struct stat st {};
    ASSERT_EQ(::stat((repo + "/.git/hooks/pre-commit-cenv").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // The hook that the line calls refuses a plaintext file.
    WriteFile(fs::path(repo) / "sub/.env", "A=1\n");
    ASSERT_EQ(git(repo, {"add", "-f", "sub/.env"}).status, 0);
    ProcessOptions atTop;
    atTop.cwd = repo;
    r = RunProcess("/bin/sh", {"-c", ".git/hooks/pre-commit-cenv || exit 1"}, atTop);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("sub/.env is a plaintext env file"), std::string::npos) << r.err;

    const std::pair<fs::path, std::pair<std::vector<std::pair<std::string, std::optional<std::string>>>, std::string>>
        refused[] = {
            {dir.path(), {{{"PATH", "/usr/bin:/bin"}}, "not in a git work tree: run it in the repository"}},
            {repo, {{{"PATH", dir / "nowhere"}}, "git not found on PATH"}},
        };
    for (const auto& [cwd, how] : refused) {
        ProcessOptions p;
        p.cwd = cwd;
        p.env = how.first;
        r = editor({"--git-setup"}, p);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        expectFailureLine(r.err, how.second);
    }
    r = editor({"--git-setup", "-i", "x.cenv"});
    expectFailureLine(r.err, "--git-setup and -i exclude each other");
}
