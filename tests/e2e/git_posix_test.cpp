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
