// End-to-end cases that need POSIX: modes, FIFOs, /dev/full, symbolic links, openssl.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

TEST_F(E2E, NoLockIsEverWaitedFor) {
    WriteFile(dir / "small.env", "SMALL=1\n");
    const std::string earlier(100000, 'e');
    // Any lock another process holds, for as long as it holds it.
    auto runWhileLocked = [&](const std::string& output, int how) {
        int held = ::open((dir / output).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(held, 0);
        EXPECT_EQ(::flock(held, how), 0);
        ProcessResult r;
        std::atomic<bool> done = false;
        std::thread run([&] { r = tool({"-i", "small.env", "-o", output}), done = true; });
        for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool waited = !done;
        ::close(held);  // lets a run that waits finish, so that the test ends either way
        run.join();
        EXPECT_FALSE(waited) << output << ": the run waited for the lock";
        return r;
    };
    // A file that is replaced needs no lock: the run goes on and replaces it whole.
    WriteFile(dir / "out.cenv", earlier);
    auto replaced = runWhileLocked("out.cenv", LOCK_SH);
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(decrypt("out.cenv"), "SMALL=1\n\n");
    // A file written in place (it has a second name) is locked, and a held lock fails the run at once.
    WriteFile(dir / "linked.cenv", earlier);
    ASSERT_EQ(::link((dir / "linked.cenv").c_str(), (dir / "other-name").c_str()), 0);
    for (int how : {LOCK_SH, LOCK_EX}) {
        auto refused = runWhileLocked("linked.cenv", how);
        EXPECT_EQ(refused.status, 1);
        expectFailureLine(refused.err, "open linked.cenv: resource temporarily unavailable");
        EXPECT_EQ(ReadFile(dir / "linked.cenv"), earlier);
    }
}

TEST_F(E2E, ReplacingKeepsWhatTheFileIs) {
    WriteFile(dir / "in.env", "K=v\n");
    // Permission bits, and as root owner and group.
    WriteFile(dir / "kept.cenv", "old");
    ::chmod((dir / "kept.cenv").c_str(), 0640);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir / "kept.cenv").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(tool({"-i", "in.env", "-o", "kept.cenv"}).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "kept.cenv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(uid_t{65534}, gid_t{65534}));
    }
    EXPECT_EQ(decrypt("kept.cenv"), "K=v\n\n");

    // A symbolic link stays a link; the file it names gets the content, its folder the
    // temporary file.
    fs::create_directory(dir.path() / "real");
    WriteFile(dir / "real/target.cenv", "old");
    fs::create_symlink("real/target.cenv", dir.path() / "link.cenv");
    ASSERT_EQ(tool({"-i", "in.env", "-o", "link.cenv"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.cenv"));
    EXPECT_EQ(decrypt("real/target.cenv"), "K=v\n\n");
    // A dangling link: the file it names is made.
    fs::create_symlink("real/new.cenv", dir.path() / "dangling.cenv");
    ASSERT_EQ(tool({"-i", "in.env", "-o", "dangling.cenv"}).status, 0);
    EXPECT_EQ(decrypt("real/new.cenv"), "K=v\n\n");

    // Two hard links both see the new content, cut to its length.
    WriteFile(dir / "one.cenv", std::string(5000, 'o'));
    ASSERT_EQ(::link((dir / "one.cenv").c_str(), (dir / "two.cenv").c_str()), 0);
    ASSERT_EQ(tool({"-i", "in.env", "-o", "one.cenv"}).status, 0);
    EXPECT_EQ(decrypt("two.cenv"), "K=v\n\n");

    // A FIFO is written as it is, to its reader.
    ASSERT_EQ(::mkfifo((dir / "fifo.cenv").c_str(), 0644), 0);
    std::string read;
    std::thread reader([&] { read = ReadFile(dir / "fifo.cenv"); });
    ASSERT_EQ(tool({"-i", "in.env", "-o", "fifo.cenv"}).status, 0);
    reader.join();
    EXPECT_EQ(read.size(), utils::EncryptedLength(5));
    EXPECT_TRUE(fs::is_fifo(dir.path() / "fifo.cenv"));
    EXPECT_EQ(tool({"-i", "in.env", "-o", "/dev/null"}).status, 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    // Nothing else is left behind.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".env-encryptor-")) << e.path();
}

TEST_F(E2E, WritableOutputInAFolderThatIsNot) {
    // As root the folder's permission would not count: the run is made by an ordinary user.
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    const std::string folder = dir / "locked";
    fs::create_directory(folder);
    WriteFile(folder + "/out.cenv", "old");
    WriteFile(dir / "in.env", "K=v\n");
    ::chmod((dir / "in.env").c_str(), 0644);
    ::chmod(dir.path().c_str(), 0755);
    const std::string exe = dir / "env-encryptor";
    fs::copy_file(ENV_ENCRYPTOR_EXE, exe);
    fs::permissions(exe, fs::perms::all);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((folder + "/out.cenv").c_str(), user, user), 0);
    }
    ::chmod((folder + "/out.cenv").c_str(), 0644);
    ::chmod(folder.c_str(), 0555);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(120);
        ::setenv("ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial).c_str(), 1);
        ::setenv("ENV_ENCRYPTOR_KEY_MASK", std::string(kMask).c_str(), 1);
        ::execl(exe.c_str(), exe.c_str(), "-i", (dir / "in.env").c_str(), "-o", (folder + "/out.cenv").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(121);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod(folder.c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(decrypt("locked/out.cenv"), "K=v\n\n");
}

TEST_F(E2E, FullFileSystemLeavesTheOldOutputWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "skipped: mounting a small tmpfs needs root";
    // Replaced through a temporary file, and (with a second name) written in place, where
    // the space is known to be there before the first byte.
    for (bool linked : {false, true}) {
        const std::string mnt = dir / (linked ? "tiny-linked" : "tiny");
        fs::create_directory(mnt);
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "skipped: this machine refuses to mount a tmpfs";
        const std::string old(100000, 'o');
        WriteFile(mnt + "/old.cenv", old);
        const bool second = !linked || ::link((mnt + "/old.cenv").c_str(), (mnt + "/second").c_str()) == 0;
        WriteFile(dir / "big.env", std::string(400000, 'b'));
        const std::string output = fs::path(mnt).filename().string() + "/old.cenv";
        auto r = tool({"-i", "big.env", "-o", output});
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(mnt)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        const std::string now = ReadFile(mnt + "/old.cenv");
        ::umount(mnt.c_str());
        ASSERT_TRUE(second);
        EXPECT_EQ(r.status, 1) << linked;
        expectFailureLine(r.err, "write " + output + ": no space left on device");
        EXPECT_TRUE(now == old) << linked << ": the old output changed, " << now.size() << " bytes";
        const std::vector<std::string> want =
            linked ? std::vector<std::string>{"old.cenv", "second"} : std::vector<std::string>{"old.cenv"};
        EXPECT_EQ(left, want);
    }
}

TEST_F(E2E, FileSizeLimitLeavesAFileWrittenInPlaceWhole) {
    // The only copy of the settings, with a second name, encrypted in place past the
    // file-size limit of the shell that runs the tool.
    std::string settings;
    for (int i = 0; settings.size() < 150000; ++i) settings += "KEY_" + std::to_string(i) + "=value\n";
    WriteFile(dir / "only.env", settings);
    ASSERT_EQ(::link((dir / "only.env").c_str(), (dir / "l2").c_str()), 0);
    const std::string cmd = "cd '" + dir.path().string() +
                            "' && (trap '' XFSZ; ulimit -f 200; ENV_ENCRYPTOR_KEY_MATERIAL=" + std::string(kMaterial) +
                            " ENV_ENCRYPTOR_KEY_MASK=" + std::string(kMask) + " exec '" + ENV_ENCRYPTOR_EXE +
                            "' -i only.env -o only.env) 2>err.txt";
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    expectFailureLine(ReadFile(dir / "err.txt"), "write only.env: file too large");
    EXPECT_TRUE(ReadFile(dir / "only.env") == settings) << "the only copy of the settings is gone";
}

TEST_F(E2E, ALinkPlantedInAStickyFolderIsRefusedAsTheSystemRefusesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "skipped: a link of another user needs root";
    const char* knob = "/proc/sys/fs/protected_symlinks";
    const std::string was = ReadFile(knob);
    std::ofstream(knob) << "1\n";
    if (ReadFile(knob) != "1\n") GTEST_SKIP() << "skipped: fs.protected_symlinks cannot be set here";
    // Another user's link in a folder anyone may write to, pointing at a file of ours.
    fs::create_directory(dir.path() / "home");
    WriteFile(dir / "home/victim.conf", "precious");
    fs::create_directory(dir.path() / "sticky");
    ::chmod((dir / "sticky").c_str(), 01777);
    fs::create_symlink(dir.path() / "home/victim.conf", dir.path() / "sticky/out.cenv");
    EXPECT_EQ(::lchown((dir / "sticky/out.cenv").c_str(), 65534, 65534), 0);
    WriteFile(dir / "app.env", "A=1\n");
    auto r = tool({"-i", "app.env", "-o", "sticky/out.cenv"});
    std::ofstream(knob) << was;
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "open sticky/out.cenv: permission denied");
    EXPECT_EQ(ReadFile(dir / "home/victim.conf"), "precious");
}

TEST_F(E2E, BindMountedOutputIsWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "skipped: a bind mount needs root";
    WriteFile(dir / "in.env", "K=v\n");
    WriteFile(dir / "elsewhere.cenv", "old");
    WriteFile(dir / "out.cenv", "mount point");
    if (::mount((dir / "elsewhere.cenv").c_str(), (dir / "out.cenv").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "skipped: this machine refuses a bind mount";
    auto r = tool({"-i", "in.env", "-o", "out.cenv"});
    const std::string seen = decrypt("elsewhere.cenv");
    ::umount((dir / "out.cenv").c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(seen, "K=v\n\n");
}

TEST_F(E2E, KilledRunLeavesTheOldOutputWhole) {
    WriteFile(dir / "big.env", std::string(300u << 20, 'k'));
    const std::string old = "the old content";
    WriteFile(dir / "big.cenv", old);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial).c_str(), 1);
        ::setenv("ENV_ENCRYPTOR_KEY_MASK", std::string(kMask).c_str(), 1);
        if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
        ::execl(ENV_ENCRYPTOR_EXE, ENV_ENCRYPTOR_EXE, "-i", "big.env", static_cast<char*>(nullptr));
        ::_exit(121);
    }
    // Killed once its temporary file holds part of the text.
    std::string temp;
    for (int i = 0; i < 15000 && temp.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with(".env-encryptor-") && fs::file_size(e.path()) > 0)
                temp = e.path().string();
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_FALSE(temp.empty()) << "no temporary file was seen";
    EXPECT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed: " << status;
    EXPECT_EQ(ReadFile(dir / "big.cenv"), old);
    // What it leaves beside it holds ciphertext only: base64 text.
    if (fs::exists(temp)) {
        EXPECT_EQ(ReadFile(temp).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
    }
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
