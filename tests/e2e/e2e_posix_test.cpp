// End-to-end cases that need POSIX: modes, FIFOs, /dev/full, symbolic links, openssl.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/core/utils/base64.hpp"
#include "e2e/e2e.hpp"

using namespace e2e;

TEST_F(E2E, ExistingOutputIsEmptiedAndKeepsItsMode) {
    WriteFile(dir / "in.env", "K=v\n");
    WriteFile(dir / "in.cenv", std::string(5000, 'x'));
    ::chmod((dir / "in.cenv").c_str(), 0600);
    ASSERT_EQ(tool({"-i", "in.env"}).status, 0);
    EXPECT_EQ(decrypt("in.cenv"), "K=v\n\n");
    struct stat st {};
    ::stat((dir / "in.cenv").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(E2E, WriteFailureIsReported) {
    WriteFile(dir / "app.env", "A=1\n");
    auto r = tool({"-i", "app.env", "-o", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "write /dev/full: no space left on device");
}

TEST_F(E2E, ReadsPipesAndFifosToTheirEnd) {
    std::string big(300000, 'p');
    ProcessOptions o;
    o.stdinData = "FROM=stdin\n" + big;
    auto r = tool({"-i", "/dev/stdin", "-o", "piped.cenv"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decrypt("piped.cenv"), "FROM=stdin\n" + big + "\n");

    std::string fifo = dir / "fifo.env";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string cmd = "printf 'F=1\\n' > '" + fifo + "' &";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto f = tool({"-i", "fifo.env", "-o", "fifo.cenv"});
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(decrypt("fifo.cenv"), "F=1\n\n");
}

TEST_F(E2E, LargeFileDecryptsWithOpenssl) {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
    std::string big(64u << 20, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < big.size(); ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        big[i] = static_cast<char>(x);
    }
    WriteFile(dir / "big.env", big);
    ASSERT_EQ(tool({"-i", "big.env"}).status, 0);
    // openssl reads the IV as hex and the rest as raw ciphertext, independently of our decoder.
    auto raw = utils::Base64Decode(ReadFile(dir / "big.cenv"));
    ASSERT_TRUE(raw.has_value());
    std::string bytes(utils::AsText(*raw));
    WriteFile(dir / "big.ct", std::string_view(bytes).substr(utils::kIvSize));
    std::string cmd = "openssl enc -d -aes-256-cfb -K " + std::string(kMaterial) + " -iv " +
                      ToHex(bytes.substr(0, utils::kIvSize)) + " -in " + (dir / "big.ct") + " -out " + (dir / "big.pt");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(ReadFile(dir / "big.pt") == big + "\n");
}

TEST_F(E2E, ProgramNameFromTheFirstArgument) {
    // Through a symbolic link: the screens show the name as invoked.
    fs::create_symlink(ENV_ENCRYPTOR_EXE, dir.path() / "my tool");
    auto r = RunProcess((dir / "my tool"), {"-h"}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("NAME:\n   my tool - A new cli application\n\nUSAGE:\n   my tool [global options]"))
        << r.out;
}

TEST_F(E2E, NewOutputGetsMode0644AndBlankNamesAreNames) {
    WriteFile(dir / "app.env", "A=1\n");
    ASSERT_EQ(tool({"-i", "app.env"}).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "app.cenv").c_str(), &st), 0);
    mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

    auto blank = tool({"-i", "  "});
    EXPECT_EQ(blank.status, 1);
    expectFailureLine(blank.err, "open   : no such file or directory (fileName:   )");
}

TEST_F(E2E, FileLargerThanMemoryIsAReadFailure) {
    // A sparse file that reports 8 TiB: no buffer of that size can be had.
    fs::path sparse = dir.path() / "huge.env";
    WriteFile(sparse, "");
    fs::resize_file(sparse, std::uintmax_t{8} << 40);
    auto r = tool({"-i", "huge.env"});
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "read huge.env: cannot allocate memory (fileName: huge.env)");
    EXPECT_FALSE(fs::exists(dir.path() / "huge.cenv"));
}

TEST_F(E2E, DerivedNameThroughASymbolicLinkIsRefused) {
    WriteFile(dir / "a.env", "SECRET=1\n");
    fs::create_symlink("a.env", dir.path() / "a.cenv");
    auto r = tool({"-i", "a.env"});
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "output filename not specified: derived name a.cenv is the input file");
    EXPECT_EQ(ReadFile(dir / "a.env"), "SECRET=1\n");
}

TEST_F(E2E, SecondWriterWaitsAndLeavesItsWholeFile) {
    WriteFile(dir / "small.env", "SMALL=1\n");
    // Another writer holds the output: the tool waits for it, and empties the file only
    // once it is its turn.
    const std::string earlier(100000, 'e');
    WriteFile(dir / "small.cenv", earlier);
    int held = ::open((dir / "small.cenv").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ProcessResult r;
    std::thread second([&] { r = tool({"-i", "small.env"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ReadFile(dir / "small.cenv"), earlier) << "emptied while another writer held it";
    ::close(held);
    second.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decrypt("small.cenv"), "SMALL=1\n\n");
}

TEST_F(E2E, ConcurrentRunsLeaveOneIntactFile) {
    // A large input and a small one written to the same output at once: whichever
    // writes last, the file is one complete encrypted file, never a mix.
    const std::string big(64u << 20, 'b');
    WriteFile(dir / "big.env", big);
    WriteFile(dir / "small.env", "SMALL=1\n");
    ProcessResult first, second;
    std::thread one([&] { first = tool({"-i", "big.env", "-o", "out.cenv"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    second = tool({"-i", "small.env", "-o", "out.cenv"});
    one.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    const std::string got = decrypt("out.cenv");
    EXPECT_TRUE(got == "SMALL=1\n\n" || got == big + "\n") << got.size() << " bytes";
}

namespace {

// In a child process: becomes user uid when this process is root, or ends it.
void becomeUser(uid_t uid) {
    if (::geteuid() == 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
}

// Starts program with args as user uid (as this process when not root).
pid_t startAs(uid_t uid, const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        becomeUser(uid);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Whether a process of user uid can open /proc/PID/environ of pid.
bool environReadableBy(uid_t uid, pid_t pid) {
    pid_t reader = ::fork();
    if (reader == 0) {
        becomeUser(uid);
        int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY);
        ::_exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 2);
    }
    int status = 0;
    ::waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string coreLimitLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Max core file size")) return line;
    return "";
}

}  // namespace

TEST_F(E2E, RunningToolLeavesNoCoreAndHidesItsEnvironment) {
    // As root, the tool and its sibling run as an ordinary user: root may read anything.
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    ::chmod(dir.path().c_str(), 0777);
    const std::string fifo = dir / "in.env";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ScopedSetting material("ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial).c_str());
    ScopedSetting mask("ENV_ENCRYPTOR_KEY_MASK", std::string(kMask).c_str());

    // A process of the same user without the protection: its environment is readable,
    // so the check below can tell the two apart.
    pid_t plain = startAs(user, {"/bin/sleep", "30"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(environReadableBy(user, plain));
    ::kill(plain, SIGKILL);
    ::waitpid(plain, nullptr, 0);

    // The tool waits for its FIFO input to be opened.
    // A copy in the scratch folder, which the ordinary user can reach (the build tree may
    // sit in a folder only its owner can enter).
    const std::string exe = dir / "env-encryptor";
    fs::copy_file(ENV_ENCRYPTOR_EXE, exe);
    fs::permissions(exe, fs::perms::all);
    pid_t tool = startAs(user, {exe, "-i", fifo, "-o", dir / "out.cenv"});
    std::string limit;
    bool ended = false;
    for (int i = 0; i < 100 && !ended && !std::regex_search(limit, std::regex(R"(size\s+0\s)")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        limit = coreLimitLine(tool);
        int early = 0;
        ended = ::waitpid(tool, &early, WNOHANG) == tool;
        ASSERT_FALSE(ended) << "the tool ended before its input was written: " << early;
    }
    EXPECT_TRUE(std::regex_search(limit, std::regex(R"(^Max core file size\s+0\s)"))) << limit;
    EXPECT_FALSE(environReadableBy(user, tool)) << "a sibling process reads the key material";

    // Not blocking: a tool that is not reading the FIFO fails the test instead of hanging it.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w < 0) ::kill(tool, SIGKILL);
    ASSERT_GE(w, 0) << "the tool is not waiting on its input";
    ASSERT_EQ(::write(w, "A=1\n", 4), 4);
    ::close(w);
    int status = 0;
    ::waitpid(tool, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(decrypt("out.cenv"), "A=1\n\n");
}
