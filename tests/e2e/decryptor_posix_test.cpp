// The reading side on POSIX: a file made by openssl, owner-only new files, a full file
// system, and what a terminal receives.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "common/system/platform_rules.hpp"
#include "e2e/e2e.hpp"

using namespace e2e;

namespace {

// The command line as one shell word each.
std::string shellLine(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& w : words) {
        std::string q = "'";
        // An apostrophe cannot stand inside single quotes, so it closes the quotes, adds an
        // escaped one and opens them again: it's becomes 'it'\''s'. Everything else, $ and
        // backslash included, is literal to the shell between the quotes.
        for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        // An empty word still adds its two quotes, so it reaches the program as an empty argument,
        // and line is empty here for the first word alone.
        line += (line.empty() ? "" : " ") + q + "'";
    }
    return line;
}

}  // namespace

// The ciphertext comes from another implementation of the cipher, so a mistake made alike in
// writing and reading would show here. The -K option gets kMaterial as it is, so the test holds
// while the decryptor's settings yield exactly those key bytes.
TEST_F(E2E, DecryptorReadsAFileThatOpensslMade) {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
    // The same sixteen bytes stand again as octal escapes in the printf below; change both or
    // neither. The text is 12 bytes, less than one cipher block, so under CFB a differing IV would
    // garble all of it.
    const std::string iv = "000102030405060708090a0b0c0d0e0f";
    WriteFile(dir / "plain", "A=1\nB=caf\xC3\xA9\n");
    // The IV's bytes 00 to 0f, the ciphertext from openssl, then base64 in one line.
    const std::string cmd = "cd '" + dir.path().string() +
                            "' && printf '\\000\\001\\002\\003\\004\\005\\006\\007\\010\\011\\012\\013\\014\\015"
                            "\\016\\017' > raw && openssl enc -aes-256-cfb -K " +
                            std::string(kMaterial) + " -iv " + iv +
                            " -in plain >> raw && openssl base64 -A -in raw > x.cenv";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto r = decryptor({"-i", "x.cenv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "A=1\nB=caf\xC3\xA9\n");
}

TEST_F(E2E, DecryptorNewFileIsOwnerOnlyWhateverTheUmask) {
    encryptTo("app.cenv", "A=1\n");
    // The umask belongs to the process and is inherited by the decryptor. With 0 it takes no bits
    // away, so the 0600 found below has to come from the mode the decryptor itself asks for. It is
    // put back before the first ASSERT, which could leave the test.
    const mode_t old = ::umask(0);
    auto r = decryptor({"-i", "app.cenv", "-o", "plain.env"});
    ::umask(old);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "plain.env").c_str(), &st), 0);
    // The mask 07777 drops the file type and keeps the permissions with the set-uid, set-gid and
    // sticky bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A dangling symbolic link is a name that exists: nothing is written through it.
    ASSERT_EQ(::symlink("target.env", (dir / "link.env").c_str()), 0);
    auto link = decryptor({"-i", "app.cenv", "-o", "link.env"});
    EXPECT_EQ(link.status, 1);
    expectFailureLine(link.err, "open link.env: file exists");
    // The target is looked for by its own name, since exists() on the link would follow it and say
    // nothing about the link.
    EXPECT_FALSE(fs::exists(dir.path() / "target.env"));
}

TEST_F(E2E, DecryptorOnAFullFileSystemLeavesNoFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "skipped: mounting a small tmpfs needs root";
    const std::string mnt = dir / "small";
    fs::create_directory(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "skipped: this machine refuses to mount a tmpfs";
    // The encrypted file lies outside the small mount, so only the output meets the limit: 200001
    // bytes of text against 65536 bytes of room.
    encryptTo("big.cenv", std::string(200000, 'x') + "\n");
    auto r = decryptor({"-i", "big.cenv", "-o", "small/plain.env"});
    // EXPECT lets the test go on to the umount after a failure; an ASSERT here would return with
    // the tmpfs still mounted inside the test's folder.
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "write small/plain.env: no space left on device");
    EXPECT_TRUE(fs::is_empty(mnt));
    ::umount(mnt.c_str());
}

TEST_F(E2E, DecryptorReadsManyBlankLinesInLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "skipped: an address-space limit and the address sanitizer do not mix";
#else
    // 16 MB of line feeds set nothing: the reading needs room for what it finds, not a
    // variable's worth for every line.
    encryptTo("blank.cenv", std::string(16u << 20, '\n') + "A=1\n");
    // The limit is in units of 1024 bytes: 614,400,000 bytes for 16,777,216 line feeds is about 36
    // bytes a line, with the program, the ciphertext and the text to be paid from it too. The
    // subshell takes the limit and exec hands it to the decryptor, so the test process keeps its
    // own.
    const std::string cmd = "cd '" + dir.path().string() +
                            "' && (ulimit -v 600000; ENV_ENCRYPTOR_KEY_MATERIAL=" + std::string(kMaterial) +
                            " ENV_ENCRYPTOR_KEY_MASK=" + std::string(kMask) + " exec " +
                            shellLine({ENV_DECRYPTOR_EXE, "-i", "blank.cenv", "-l"}) + ") >out.txt 2>err.txt";
    const int status = std::system(cmd.c_str());
    // std::system gives a wait status, not an exit code, so it has to be taken apart before it is
    // compared.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir / "err.txt");
    EXPECT_EQ(ReadFile(dir / "out.txt"), "A\n");
#endif
}

TEST_F(E2E, DecryptorAtATerminalShowsTextOnly) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script not installed";
    // Long enough that random bytes (a wrong key) never pass for text by chance.
    encryptTo("app.cenv", "A=caf\xC3\xA9\n" + std::string(100, '#') + "\n");
    // This text is valid UTF-8, but its escape sequence would set a terminal's window title. It is
    // read with the right key below, so it is the control characters that must be refused.
    encryptTo("esc.cenv", "A=\x1b]0;title\x07\n");
    // The length of the real material and hex digits throughout, so the key itself is accepted and
    // the run gets as far as judging the decrypted text.
    const std::string wrongKey(kMaterial.size(), 'a');
    // Runs the decryptor on a pseudo-terminal and gives what the terminal received.
    auto atTerminal = [&](const std::vector<std::string>& args, const std::string& material) {
        // The settings travel as words of the command, through env, because the decryptor is
        // started by script and not by RunProcess directly.
        std::vector<std::string> words = {"env", "ENV_ENCRYPTOR_KEY_MATERIAL=" + material,
                                          "ENV_ENCRYPTOR_KEY_MASK=" + std::string(kMask), ENV_DECRYPTOR_EXE};
        words.insert(words.end(), args.begin(), args.end());
        ProcessOptions o;
        o.cwd = dir.path();
        // With -q script adds no notes of its own, with -e it ends with the command's status, and
        // the record it keeps goes to /dev/null. shellLine makes one argument of the whole
        // command, which script hands to a shell.
        return RunProcess("/usr/bin/script", {"-qec", shellLine(words), "/dev/null"}, o);
    };
    auto right = atTerminal({"-i", "app.cenv"}, std::string(kMaterial));
    EXPECT_EQ(right.status, 0);
    EXPECT_EQ(right.out, "A=caf\xC3\xA9\r\n" + std::string(100, '#') + "\r\n");  // the terminal's own CR before LF

    for (const auto& [args, material] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{{{"-i", "app.cenv"}, wrongKey},
                                                                       {{"-i", "app.cenv", "-g", "A"}, wrongKey},
                                                                       {{"-i", "esc.cenv"}, std::string(kMaterial)}}) {
        // Standard output and standard error are the same terminal here, so the failure line
        // arrives in out, with a CR before its LF. The match below covers the whole output, so a
        // single byte of decrypted text before or after the line fails it.
        auto wrong = atTerminal(args, material);
        EXPECT_EQ(wrong.status, 1);
        // Only the failure line reached the terminal: its time stamp and the message.
        EXPECT_TRUE(
            std::regex_match(wrong.out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d decrypted text is not )"
                                                   R"(printable at byte \d+: wrong key material, a damaged file, )"
                                                   R"(or a text that is not UTF-8\r\n)")))
            << wrong.out;
    }
    // Into a pipe no more than to a terminal.
    auto piped = decryptor({"-i", "esc.cenv"});
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.out, "");
}

namespace {

// Starts the decryptor on args with its output in outFile, after setting up in the child
// the process state it is to hand on (run before the exec).
template <class Setup>
pid_t startDecryptor(const TempDir& dir, const std::vector<std::string>& args, const std::string& outFile,
                     Setup setup) {
    // Limits, ignored signals and the signal mask survive an exec, so they are set between fork
    // and exec, where they change the child and leave the test process alone.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial).c_str(), 1);
        ::setenv("ENV_ENCRYPTOR_KEY_MASK", std::string(kMask).c_str(), 1);
        // A sanitizer build would lower the core-file limit itself before the decryptor
        // could see the one it was given.
        const char* asan = std::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":disable_coredump=0").c_str(), 1);
        // The statuses 120, 121 and 122 tell which step failed before the decryptor ran. _exit is
        // used so that the child neither runs the test process's exit handlers nor flushes its
        // copied output buffers.
        if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
        int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(121);
        // The setup comes last, after the output is in place, so that the state it makes is what
        // the decryptor inherits.
        setup();
        std::vector<char*> argv = {const_cast<char*>(ENV_DECRYPTOR_EXE)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv takes no count: the null pointer ends the list. The other pointers refer to
        // strings in args, which stay alive until the exec.
        argv.push_back(nullptr);
        ::execv(ENV_DECRYPTOR_EXE, argv.data());
        ::_exit(122);
    }
    // Only the parent gets here, as the child ends in execv or _exit. The caller has to wait for
    // this pid.
    return pid;
}

std::string stateLine(const std::string& out, const std::string& key) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + " ")) return line.substr(key.size() + 1);
    return "<none>";
}

}  // namespace

TEST_F(E2E, ProgramRunIsTheSameProcessAndSignalsReachIt) {
    encryptTo("app.cenv", "A=1\n");
    const std::string pidFile = dir / "pid";
    pid_t pid = startDecryptor(dir, {"-i", "app.cenv", "--", SHOW_PROCESS_EXE, "sleep", pidFile}, dir / "out", [] {});
    std::string shown;
    // Waits up to 200 times 20 ms, four seconds, for the program to write its file. A file that
    // exists but is still empty leaves shown empty, so the loop goes on.
    for (int i = 0; i < 200 && shown.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shown = fs::exists(pidFile) ? ReadFile(pidFile) : "";
    }
    // The program reports the pid that fork gave for the decryptor, so it took the decryptor's
    // place and was not started as its child. That is why the signal below can go to this pid.
    EXPECT_EQ(shown, std::to_string(pid) + "\n");
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The status has to show an end by the signal itself; a plain exit with 143, as a shell would
    // report it, does not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST_F(E2E, ProgramRunGetsTheProcessStateOfTheDecryptorsParent) {
    encryptTo("app.cenv", "A=1\n");
    // Both states are tried, since a decryptor that always handed on the same one would pass one
    // round and fail the other.
    for (bool ignorePipe : {false, true}) {
        pid_t pid = startDecryptor(dir, {"-i", "app.cenv", "--", SHOW_PROCESS_EXE, "show"}, dir / "out", [ignorePipe] {
            // The soft and the hard limit differ, so both are seen to be handed on. Raising a hard
            // limit takes privileges, so unless the tests run as root they need to start with one
            // of at least 8192.
            const rlimit core{4096, 8192};
            ::setrlimit(RLIMIT_CORE, &core);
            ::signal(SIGPIPE, ignorePipe ? SIG_IGN : SIG_DFL);
            sigset_t mask;
            // A sigset_t has to be emptied before signals are added to it. SIG_SETMASK then
            // replaces the whole mask, so nothing the test process had blocked appears in the
            // program's list.
            sigemptyset(&mask);
            sigaddset(&mask, SIGUSR1);
            sigaddset(&mask, SIGTERM);
            ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        });
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A failed step in the child's own preparation ends here with 120 to 122, before its
        // output is read.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string out = ReadFile(dir / "out");
        EXPECT_EQ(stateLine(out, "core"), "4096 8192");
        EXPECT_EQ(stateLine(out, "pipe"), ignorePipe ? "ignored" : "default");
        // The list is expected in rising order of the signal numbers, "10 15" with the usual Linux
        // ones.
        EXPECT_EQ(stateLine(out, "blocked"), std::to_string(SIGUSR1) + " " + std::to_string(SIGTERM));
    }
}

TEST_F(E2E, ProgramThatCannotBeStarted) {
    encryptTo("app.cenv", "A=1\n");
    // With mode 0644 no execute bit is set for anyone, so the system refuses to start it even for
    // root.
    WriteFile(dir / "plain-file", "not a program\n");
    ::chmod((dir / "plain-file").c_str(), 0644);
    auto direct = decryptor({"-i", "app.cenv", "--", "./plain-file"});
    // As in shells, 126 means that the program was found but could not be started, and 127 that it
    // was not found.
    EXPECT_EQ(direct.status, 126);
    expectFailureLine(direct.err, "cannot start ./plain-file: permission denied");
    // Refused on the way through PATH, as shells report it; an empty entry is not the
    // current folder.
    ProcessOptions o;
    o.env = {{"PATH", "::" + dir.path().string() + ":/nonexistent"}};
    auto searched = decryptor({"-i", "app.cenv", "--", "plain-file"}, o);
    EXPECT_EQ(searched.status, 126);
    expectFailureLine(searched.err, "cannot start plain-file: permission denied");
    fs::copy_file(SHOW_PROCESS_EXE, dir.path() / "show-here");
    // An empty PATH is one empty entry. A runnable copy lies in the current folder, so 127 shows
    // that this folder was not searched.
    o.env = {{"PATH", ""}};
    auto empty = decryptor({"-i", "app.cenv", "--", "show-here", "exit", "3"}, o);
    EXPECT_EQ(empty.status, 127);
    o.env = {{"PATH", std::nullopt}};
    EXPECT_EQ(decryptor({"-i", "app.cenv", "--", "show-here", "exit", "3"}, o).status, 127);
    // A name with a slash is not looked up in PATH. The program's own status 3 proves that the
    // copy runs, so both 127s above come from the search and not from the file.
    EXPECT_EQ(decryptor({"-i", "app.cenv", "--", "./show-here", "exit", "3"}, o).status, 3);
}

// An environment that the system refuses names what is too large: one variable, or the
// whole with the arguments.
TEST_F(E2E, ProgramWhoseEnvironmentIsTooLarge) {
    encryptTo("big.cenv", "# one value too large\nBIG=" + std::string(199'995, 'x') + "\n");
    auto one = decryptor({"-i", "big.cenv", "--", "sh", "-c", "true"});
    EXPECT_EQ(one.status, 126);
    const std::string limit = sys::WithThousands(32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    expectFailureLine(one.err,
                      "cannot start sh: its environment is too large (BIG holds 200,000 bytes; this system "
                      "takes at most " +
                          limit + " for one variable)");
    std::string many = "# many values, too large together\n";
    const long argMax = ::sysconf(_SC_ARG_MAX);
    for (long i = 0; i * 100'000 < argMax + 100'000; ++i)
        many += "V" + std::to_string(i) + "=" + std::string(100'000, 'y') + "\n";
    encryptTo("many.cenv", many);
    auto all = decryptor({"-i", "many.cenv", "--", "sh", "-c", "true"});
    EXPECT_EQ(all.status, 126);
    const std::regex whole(
        "cannot start sh: its environment is too large \\([0-9,]+ bytes with the arguments; this "
        "system takes at most " +
        sys::WithThousands(static_cast<std::size_t>(argMax)) + "\\)\n");
    EXPECT_TRUE(std::regex_match(all.err.substr(std::min<std::size_t>(20, all.err.size())), whole)) << all.err;
}

TEST_F(E2E, ProgramStartsAsAShellStartsIt) {
    encryptTo("app.cenv", "A=from-file\n");
    // Mode 0755 makes each file executable, so what differs between the cases below is the content
    // alone.
    auto script = [&](const std::string& name, const std::string& text) {
        WriteFile(dir / name, text);
        ::chmod((dir / name).c_str(), 0755);
    };
    // No "#!" line: through /bin/sh with the same arguments, as env runs it.
    script("noexec.sh", "echo \"ran $1 $A\"\n");
    auto plain = decryptor({"-i", "app.cenv", "--", "./noexec.sh", "one"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "ran one from-file\n");
    // A program for another machine (a NUL in its first line) is not a shell script.
    script("foreign", std::string("\x7f"
                                  "ELF\x02\x01\x01\0\0\0junk\n",
                                  15));
    // The length 15 is given above because a string made from a bare pointer would end at the
    // first NUL: 4 bytes with the ELF name, 3 more, 3 NULs, then "junk" and the line feed. The
    // literal is split after \x7f because E is a hex digit and would join the escape.
    auto foreign = decryptor({"-i", "app.cenv", "--", "./foreign"});
    EXPECT_EQ(foreign.status, 126);
    expectFailureLine(foreign.err, "cannot start ./foreign: exec format error");
    // A missing interpreter is named, with the script it belongs to.
    script("b.sh", "#!/nonexistent/interp -x\necho no\n");
    auto interp = decryptor({"-i", "app.cenv", "--", "./b.sh"});
    // The system reports a missing interpreter with the same error as a missing program, though
    // the script is there. The message therefore names the path from the "#!" line, without its
    // option -x.
    EXPECT_EQ(interp.status, 127);
    expectFailureLine(interp.err, "interpreter not found: /nonexistent/interp (of ./b.sh)");
    // On a PATH search the first candidate that is there ends it, whatever its start gives.
    fs::create_directories(dir.path() / "first");
    fs::create_directories(dir.path() / "second");
    WriteFile(dir / "first/tool", "not runnable\n");
    ::chmod((dir / "first/tool").c_str(), 0644);
    script("second/tool", "echo second\n");
    ProcessOptions o;
    o.env = {{"PATH", (dir / "first") + ":" + (dir / "second")}};
    auto first = decryptor({"-i", "app.cenv", "--", "tool"}, o);
    // A runnable tool waits in the second folder, so 126 shows that the search stopped at the
    // first one instead of passing over it.
    EXPECT_EQ(first.status, 126);
    expectFailureLine(first.err, "cannot start tool: permission denied");
    o.env = {{"PATH", (dir / "missing") + ":" + (dir / "second")}};
    // A folder without the name, here one that does not exist, does not end the search.
    EXPECT_EQ(decryptor({"-i", "app.cenv", "--", "tool"}, o).out, "second\n");
}

TEST_F(E2E, AReaderThatStopsEarlyEndsTheRunAsItEndsCat) {
    // More than a megabyte does not fit in a pipe's buffer, so the decryptor is still writing when
    // head has gone. A short text could be written whole before that, and the run would end with
    // 0.
    encryptTo("big.cenv", "A=1\n" + std::string(1 << 20, 'x') + "=1\n");
    const std::string run = "ENV_ENCRYPTOR_KEY_MATERIAL=" + std::string(kMaterial) +
                            " ENV_ENCRYPTOR_KEY_MASK=" + std::string(kMask) + " " +
                            shellLine({ENV_DECRYPTOR_EXE, "-i", "big.cenv"});
    // A shell started with SIGPIPE as it is by default (this test's process may ignore it).
    auto statusOf = [&](const std::string& before) {
        // PIPESTATUS is bash's own and gives the decryptor's status, where the plain status of the
        // pipeline would be head's. A signal ignored by the trap in before stays ignored in the
        // programs that bash starts.
        const std::string cmd = "cd '" + dir.path().string() + "' && " + before + run +
                                " 2>err.txt | head -c 10 >/dev/null; exit ${PIPESTATUS[0]}";
        // Forked by hand so that SIGPIPE can be put back to its default in the child; an ignored
        // signal would stay ignored through the exec, and a shell cannot undo that for its
        // commands.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGPIPE, SIG_DFL);
            ::execl("/bin/bash", "bash", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(120);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The -1 stands for a bash that was itself ended by a signal and equals neither status
        // expected below.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // Ended by SIGPIPE, as cat is (141 in a shell), with nothing to say.
    EXPECT_EQ(statusOf(""), 141);
    EXPECT_EQ(ReadFile(dir / "err.txt"), "");
    // Started with SIGPIPE ignored: the error is reported, as cat reports it.
    EXPECT_EQ(statusOf("trap '' PIPE; "), 1);
    expectFailureLine(ReadFile(dir / "err.txt"), "write stdout: broken pipe");
}

TEST_F(E2E, StandardInputAtATerminalIsRefusedAndAProgramGetsItAtItsEnd) {
    encryptTo("app.cenv", "A=1\n");
    // Without script only this half is left out; the half below needs no terminal and still runs.
    if (std::system("command -v script >/dev/null 2>&1") == 0) {
        const std::string line =
            shellLine({"env", "ENV_ENCRYPTOR_KEY_MATERIAL=" + std::string(kMaterial),
                       "ENV_ENCRYPTOR_KEY_MASK=" + std::string(kMask), ENV_DECRYPTOR_EXE, "-i", "-", "-l"});
        ProcessOptions t;
        t.cwd = dir.path();
        auto tty = RunProcess("/usr/bin/script", {"-qec", line, "/dev/null"}, t);
        // Only the end is compared, since the line starts with a time stamp that changes from run
        // to run.
        EXPECT_TRUE(tty.out.ends_with(" -i -: standard input is a terminal\r\n")) << tty.out;
    }
    ProcessOptions o;
    o.stdinData = ReadFile(dir / "app.cenv");
    // The decryptor has read standard input to its end before the program starts, so cat finds
    // nothing left and prints nothing. The $A is expanded by the started shell, from the file's
    // variable.
    auto r = decryptor({"-i", "-", "--", "/bin/sh", "-c", "cat; echo \"end $A\""}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "end 1\n");
}

TEST_F(E2E, ANameThatEndsInASlashGetsTheSystemsOwnAnswer) {
    WriteFile(dir / "app.env", "A=1\n");
    ASSERT_EQ(tool({"-i", "app.env"}).status, 0);
    WriteFile(dir / "file", "x");
    const std::pair<std::string, std::string> cases[] = {
        {"newdir/", "is a directory"}, {"file/", "is a directory"}, {"missing/newdir/", "no such file or directory"}};
    // Each name goes to both programs, so the encryptor and the decryptor are held to the same
    // answer.
    for (const auto& [name, text] : cases) {
        auto enc = tool({"-i", "app.env", "-o", name});
        EXPECT_EQ(enc.status, 1) << name;
        expectFailureLine(enc.err, "open " + name + ": " + text);
        auto dec = decryptor({"-i", "app.cenv", "-o", name});
        EXPECT_EQ(dec.status, 1) << name;
        expectFailureLine(dec.err, "open " + name + ": " + text);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "newdir"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    // A directory iterator promises no order, so the names are sorted first. Comparing the full
    // list also finds a temporary file left by a failed run.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"app.cenv", "app.env", "file"}));
}

TEST_F(E2E, GitShowsEncryptedFilesAsTextThroughTheRecipe) {
    if (std::system("command -v git >/dev/null 2>&1") != 0) GTEST_SKIP() << "skipped: git is not installed";
    // The README's recipe in a real repository: .gitattributes and textconv.
    WriteFile(dir / "prod.env", "A=1\n");
    ASSERT_EQ(tool({"-i", "prod.env"}).status, 0);
    WriteFile(dir / ".gitattributes", "*.cenv diff=cenv\n");
    // The key settings are there because git runs the textconv command as its child, which
    // inherits them. The two GIT_CONFIG settings keep the machine's own configuration from
    // changing the result. Such a prefix holds for one command, so it is repeated before each git
    // call.
    const std::string env = "ENV_ENCRYPTOR_KEY_MATERIAL=" + std::string(kMaterial) +
                            " ENV_ENCRYPTOR_KEY_MASK=" + std::string(kMask) +
                            " GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 ";
    const std::string git = "cd '" + dir.path().string() + "' && " + env + "git -c user.name=t -c user.email=t@t ";
    // shellLine gets the program and its -i as a single word, because git config takes one value.
    // Git later adds the name of the file to show, which makes it the argument of -i.
    ASSERT_EQ(std::system((git + "init -q . && " + env + "git config diff.cenv.textconv " +
                           shellLine({std::string(ENV_DECRYPTOR_EXE) + " -i"}) + " && " + env +
                           "git add prod.cenv .gitattributes && " + git + "commit -qm one")
                              .c_str()),
              0);
    WriteFile(dir / "prod.env", "A=2\n");
    ASSERT_EQ(tool({"-i", "prod.env"}).status, 0);
    ASSERT_EQ(std::system((git + "diff --no-color prod.cenv > diff.txt").c_str()), 0);
    const std::string diff = ReadFile(dir / "diff.txt");
    // The line feed before the sign ties the match to the start of a line of the diff, so the text
    // is the decrypted line and not part of another.
    EXPECT_NE(diff.find("\n-A=1\n"), std::string::npos) << diff;
    EXPECT_NE(diff.find("\n+A=2\n"), std::string::npos) << diff;
}

TEST_F(E2E, TheReadmesSystemdUnitVerifies) {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "skipped: systemd-analyze is not installed (the hand-over itself is tested without it)";
    WriteFile(dir / "envkey", std::string(kMaterial) + "\n");
    encryptTo("app.cenv", "A=1\n");
    WriteFile(dir / "app.service",
              "[Unit]\nDescription=app\n\n[Service]\nLoadCredential=envkey:" + (dir / "envkey") +
                  "\nEnvironment=ENV_ENCRYPTOR_KEY_MATERIAL_FILE=%d/envkey ENV_ENCRYPTOR_KEY_MASK=0x5a\n"
                  "ExecStart=" +
                  std::string(ENV_DECRYPTOR_EXE) + " -i " + (dir / "app.cenv") +
                  " -- /bin/true\n\n[Install]\nWantedBy=multi-user.target\n");
    // The verify command loads and checks the unit without starting the service, so a pass says
    // nothing about the decryption itself. Its output is kept in a file to be shown on failure.
    const std::string cmd =
        "systemd-analyze verify '" + (dir / "app.service") + "' > '" + (dir / "verify.txt") + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(dir / "verify.txt");
}

// "-o -" is standard output, as "-i -" is standard input; a folder as the program is said
// to be one.
TEST_F(E2E, DecryptorDashAndFolderAsTheyAreMeant) {
    encryptTo("app.cenv", "A=1\n");
    auto out = decryptor({"-i", "app.cenv", "-o", "-"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "A=1\n");
    // A file named "-" would mean that the dash had been taken for a name.
    EXPECT_FALSE(fs::exists(dir.path() / "-"));
    auto folder = decryptor({"-i", "app.cenv", "--", "./"});
    // The system answers an attempt to execute a folder with "permission denied", so the message
    // expected here needs a check of its own.
    EXPECT_EQ(folder.status, 126);
    expectFailureLine(folder.err, "cannot start ./: is a directory");
}

// --format sh read back by the shells themselves, --format json by python's json and jq.
TEST_F(E2E, DecryptorFormsReadByTheirTools) {
    const std::string values[] = {"plain", "it's \"q\" $HOME `x` \\n", "line\nbreak", "", "caf\xC3\xA9 \t tab"};
    std::string text;
    // Text in single quotes cannot hold an apostrophe, so V1 gets "x" in place of values[1], which
    // follows below as Q in double quotes.
    for (std::size_t i = 0; i < std::size(values); ++i)
        text += "V" + std::to_string(i) + "='" + (values[i].find('\'') == std::string::npos ? values[i] : "x") + "'\n";
    // In the file the quotes are written \" and the backslash is doubled, so Q ends in a backslash
    // and an n and not in a line feed. $HOME and the backticks must come back as they are,
    // expanded neither by the decryptor nor by a shell.
    text += "Q=\"it's \\\"q\\\" $HOME `x` \\\\n\"\n";
    encryptTo("app.cenv", text);
    const std::string decryptorExe = std::string("'") + ENV_DECRYPTOR_EXE + "'";
    std::vector<std::string> want;
    for (std::size_t i = 0; i < std::size(values); ++i)
        want.push_back(values[i].find('\'') == std::string::npos ? values[i] : "x");
    // The order is that of the file, V0 to V4 and then Q, because the results are compared as
    // lists.
    want.push_back(values[1]);
    std::string names;
    // Each name is put in double quotes, so the shell neither splits its value at blanks nor drops
    // the empty V3.
    for (std::size_t i = 0; i < std::size(values); ++i) names += " \"$V" + std::to_string(i) + "\"";
    names += " \"$Q\"";
    ProcessOptions o;
    o.cwd = dir.path();
    o.env = {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial)}, {"ENV_ENCRYPTOR_KEY_MASK", std::string(kMask)}};
    for (std::string shell : {"bash", "dash", "zsh"}) {
        if (std::system(("command -v " + shell + " >/dev/null").c_str()) != 0) {
            std::printf("skipped: %s is not installed\n", shell.c_str());
            // Goes on with the next shell; GTEST_SKIP would end the whole test, the JSON part
            // included.
            continue;
        }
        // printf repeats its format for each argument, so every value comes back ended by a NUL,
        // the one byte that no variable can hold; a line feed would not do, as V2 contains one.
        // The double quotes around $(...) keep the line feeds in the text that eval reads.
        auto r = RunProcess(
            "/usr/bin/env",
            {shell, "-c", "eval \"$(" + decryptorExe + " -i app.cenv --format sh)\"; printf '%s\\0'" + names}, o);
        std::vector<std::string> got;
        // Two NULs in a row give an empty string, which is how V3 arrives. Bytes after the last
        // NUL are not counted as a value.
        for (std::size_t from = 0, nul; (nul = r.out.find('\0', from)) != std::string::npos; from = nul + 1)
            got.push_back(r.out.substr(from, nul - from));
        EXPECT_EQ(got, want) << shell << ": " << r.err;
    }
    // The script stands in double quotes for the shell, so it may contain no double quote, dollar
    // sign or backtick. Python keeps the order of the object's names, so the values compare with
    // the same list as above.
    const std::string python =
        "import json,sys; d=json.load(sys.stdin); sys.stdout.write('\\0'.join(d.values())+'\\0')";
    auto py =
        RunProcess("/bin/sh", {"-c", decryptorExe + " -i app.cenv --format json | python3 -c \"" + python + "\""}, o);
    std::vector<std::string> got;
    for (std::size_t from = 0, nul; (nul = py.out.find('\0', from)) != std::string::npos; from = nul + 1)
        got.push_back(py.out.substr(from, nul - from));
    EXPECT_EQ(got, want) << py.err;
    if (std::system("command -v jq >/dev/null") == 0) {
        // With -j jq prints the string raw and adds no line feed, so the output can equal the
        // value exactly.
        auto jq = RunProcess("/bin/sh", {"-c", decryptorExe + " -i app.cenv --format json | jq -j '.Q'"}, o);
        EXPECT_EQ(jq.out, values[1]) << jq.err;
    } else {
        std::printf("skipped: jq is not installed\n");
    }
}

// The shell completions, driven in real bash (COMP_WORDS, COMP_CWORD) and fish: flags,
// --format's names, file names, and the variables' names only where the key is at hand
// without a prompt; nothing printed on any failure.
TEST_F(E2E, ShellCompletionsOfTheThreePrograms) {
    encryptTo("app.cenv", "DB_URL=x\nTOKEN=y\n");
    WriteFile(dir / "app.env", "A=1\n");
    const std::string completions = std::string(PROJECT_SOURCE_DIR) + "/packaging/completions/";
    const std::string path = fs::path(ENV_DECRYPTOR_EXE).parent_path().string() + ":/usr/bin:/bin";
    auto bash = [&](const std::vector<std::string>& words,
                    std::vector<std::pair<std::string, std::optional<std::string>>> env) {
        std::string line = "source '" + completions + "env-tools.bash'; COMP_WORDS=(";
        for (const auto& w : words) {
            std::string quoted;  // each word in single quotes, as the shell holds it in COMP_WORDS
            for (char c : w) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            line += "'" + quoted + "' ";
        }
        line +=
            "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; _env_tools; printf '%s\\n' \"${COMPREPLY[@]}\"";
        ProcessOptions o;
        o.cwd = dir.path();
        o.env = {{"PATH", path}};
        o.env.insert(o.env.end(), env.begin(), env.end());
        auto r = RunProcess("/bin/bash", {"-c", line}, o);
        EXPECT_EQ(r.err, "") << line;
        return r.out;
    };
    const std::vector<std::pair<std::string, std::optional<std::string>>> key = {
        {"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial)}, {"ENV_ENCRYPTOR_KEY_MASK", std::string(kMask)}};
    const std::vector<std::pair<std::string, std::optional<std::string>>> noKey = {
        {"ENV_ENCRYPTOR_KEY_MATERIAL", std::nullopt}, {"ENV_ENCRYPTOR_KEY_MASK", std::nullopt}};
    EXPECT_EQ(bash({"env-decryptor", "--fo"}, key), "--format\n");
    EXPECT_EQ(bash({"env-decryptor", "-i", "app.cenv", "--format", "j"}, key), "json\n");
    EXPECT_EQ(bash({"env-editor", "--re"}, key), "--rekey\n");
    EXPECT_EQ(bash({"env-encryptor", "--inp"}, key), "--input-file\n");
    EXPECT_EQ(bash({"env-decryptor", "-i", "app"}, key), "app.cenv\napp.env\n");
    EXPECT_EQ(bash({"env-encryptor", "-i", "app"}, key), "app.env\napp.cenv\n");
    EXPECT_EQ(bash({"env-decryptor", "-i", "app.cenv", "-g", ""}, key), "DB_URL\nTOKEN\n");
    EXPECT_EQ(bash({"env-editor", "-i", "app.cenv", "-u", "T"}, key), "TOKEN\n");
    EXPECT_EQ(bash({"env-editor", "-i", "app.cenv", "-s", ""}, key), "DB_URL\nTOKEN\n");
    EXPECT_EQ(bash({"env-editor", "-i", "app.cenv", "--take", "t"}, key), "theirs\n");
    // The files of --check, with or without "--" before them.
    EXPECT_EQ(bash({"env-decryptor", "--check", "app"}, key), "app.cenv\napp.env\n");
    EXPECT_EQ(bash({"env-decryptor", "--check", "--", "app"}, key), "app.cenv\napp.env\n");
    // No key, a key from a command, standard input, a file that is not there: nothing.
    auto withCommand = key;
    withCommand.push_back({"ENV_ENCRYPTOR_KEY_MATERIAL_COMMAND", "pass show envkey"});
    EXPECT_EQ(bash({"env-decryptor", "-i", "app.cenv", "-g", ""}, noKey), "\n");
    EXPECT_EQ(bash({"env-decryptor", "-i", "app.cenv", "-g", ""}, withCommand), "\n");
    EXPECT_EQ(bash({"env-decryptor", "-i", "-", "-g", ""}, key), "\n");
    EXPECT_EQ(bash({"env-decryptor", "-i", "missing.cenv", "-g", ""}, key), "\n");
    EXPECT_EQ(bash({"env-decryptor", "-i", "app.env", "-g", ""}, key), "\n");  // not encrypted: silent
    // A previous key given as a command: completing names runs nothing at all.
    auto previousCommand = key;
    previousCommand.push_back({"ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL_COMMAND", "touch RAN"});
    previousCommand.push_back({"ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "00"});
    EXPECT_EQ(bash({"env-decryptor", "-i", "app.cenv", "-g", ""}, previousCommand), "\n");
    EXPECT_FALSE(fs::exists(dir / "RAN")) << "a key command ran for a completion";
    // The file's word as people type it: ~, a backslash or quotes, --input-file=FILE (which
    // bash splits at the "=", or not); nothing in it is evaluated.
    WriteFile(dir / "sp ace.cenv", ReadFile(dir / "app.cenv"));
    auto home = key;
    home.push_back({"HOME", dir.path().string()});
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"env-decryptor", "-i", "~/app.cenv", "-g", "D"},
          {"env-decryptor", "-i", "sp\\ ace.cenv", "-g", "D"},
          {"env-decryptor", "-i", "\"sp ace.cenv\"", "-g", "D"},
          {"env-decryptor", "-i", "'sp ace.cenv'", "-g", "D"},
          {"env-decryptor", "--input-file", "=", "app.cenv", "-g", "D"},
          {"env-decryptor", "--input-file=app.cenv", "-g", "D"}}) {
        std::string line;
        for (const auto& w : words) line += w + " ";
        EXPECT_EQ(bash(words, home), "DB_URL\n") << line;
    }
    EXPECT_EQ(bash({"env-decryptor", "--input-file", "=", "app.c"}, key), "app.cenv\n");
    EXPECT_EQ(bash({"env-decryptor", "-i", "$(touch PWNED)", "-g", ""}, key), "\n");
    EXPECT_EQ(bash({"env-decryptor", "-i", "`touch PWNED`", "-g", ""}, key), "\n");
    EXPECT_FALSE(fs::exists(dir / "PWNED")) << "a word was evaluated";
    // After "--": the shell's own completion of a command (bash-completion's), else nothing.
    EXPECT_EQ(bash({"env-decryptor", "-i", "app.cenv", "--", "ech"}, key), "\n");
    if (!fs::exists("/usr/share/bash-completion/bash_completion")) {
        std::printf("skipped: bash-completion is not installed\n");
    } else {
        ProcessOptions o;
        o.cwd = dir.path();
        o.env = {{"PATH", path}};
        auto r = RunProcess("/bin/bash",
                            {"-c", "source /usr/share/bash-completion/bash_completion; source '" + completions +
                                       "env-tools.bash'; COMP_WORDS=(env-decryptor -i app.cenv -- ech); COMP_CWORD=4; "
                                       "COMP_LINE='env-decryptor -i app.cenv -- ech'; COMP_POINT=${#COMP_LINE}; "
                                       "_env_tools 2>/dev/null; printf '%s\\n' \"${COMPREPLY[@]}\""},
                            o);
        EXPECT_NE(("\n" + r.out).find("\necho\n"), std::string::npos) << r.out << r.err;
    }

    if (std::system("command -v fish >/dev/null") != 0) {
        std::printf("skipped: fish is not installed\n");
    } else {
        ProcessOptions o;
        o.cwd = dir.path();
        o.env = {{"PATH", path}, key[0], key[1]};
        o.env.push_back({"HOME", dir.path().string()});
        auto r = RunProcess("/usr/bin/fish",
                            {"-c", "source '" + completions +
                                       "env-tools.fish'; complete -C 'env-decryptor --fo'; "
                                       "complete -C 'env-editor -i app.cenv -u '; echo; "
                                       "complete -C 'env-decryptor -i ~/app.cenv -g D'; "
                                       "complete -C 'env-decryptor -i sp\\ ace.cenv -g D'; "
                                       "complete -C 'env-decryptor -i \"sp ace.cenv\" -g D'; "
                                       "complete -C 'env-decryptor --input-file=app.cenv -g D'; "
                                       "complete -C 'env-decryptor -i \"$(touch PWNED)\" -g D'; echo; "
                                       "complete -C 'env-decryptor -i app.cenv -- ech'; echo; "
                                       "complete -C 'env-editor -i app.cenv --take th'; "
                                       "complete -C 'env-decryptor --check -- app.c'"},
                            o);
        std::string names;
        for (int i = 0; i < 4; ++i) names += "DB_URL\tprint one value\n";
        EXPECT_TRUE(r.out.starts_with(
            "--format\tthe form of the output\nDB_URL\tremove a variable\nTOKEN\tremove a variable\n\n" + names + "\n"))
            << r.out << r.err;
        EXPECT_NE(r.out.find("\n\necho\t"), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("\ntheirs\tresolve conflicts by taking a side\napp.cenv\n")) << r.out;
        EXPECT_FALSE(fs::exists(dir / "PWNED")) << "a word was evaluated";
        // A wrong key prints nothing; a previous key as a command runs nothing.
        o.env.push_back({"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial.size(), 'a')});
        r = RunProcess(
            "/usr/bin/fish",
            {"-c", "source '" + completions + "env-tools.fish'; complete -C 'env-decryptor -i app.cenv -g '"}, o);
        EXPECT_EQ(r.out + r.err, "");
        o.env.insert(o.env.end(), previousCommand.begin() + 2, previousCommand.end());
        o.env.push_back(key[0]);
        r = RunProcess(
            "/usr/bin/fish",
            {"-c", "source '" + completions + "env-tools.fish'; complete -C 'env-decryptor -i app.cenv -g '"}, o);
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_FALSE(fs::exists(dir / "RAN")) << "a key command ran for a completion";
    }
    // zsh: its completion system on a pty, a line typed with a Tab.
    if (std::system("command -v zsh >/dev/null") != 0) {
        std::printf("skipped: zsh is not installed\n");
    } else {
        EXPECT_EQ(std::system(("zsh -n '" + completions + "_env-tools'").c_str()), 0);
        ProcessOptions o;
        o.cwd = dir.path();
        o.env = {{"PATH", path}, key[0], key[1], {"HOME", dir.path().string()}};
        const std::string out = dir / "zsh.out";
        auto r = RunProcess(
            "/usr/bin/zsh",
            {"-f", std::string(PROJECT_SOURCE_DIR) + "/tests/support/zsh_complete.zsh", out, completions,
             "env-decryptor -i app.cenv -g ", "env-decryptor -i ~/app.cenv -g D", "env-decryptor -i sp\\ ace.cenv -g D",
             "env-decryptor -i 'sp ace.cenv' -g D", "env-decryptor --input-file=app.cenv -g D",
             "env-decryptor -i \"$(touch PWNED)\" -g D", "env-decryptor -i app.cenv -- ech"},
            o);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string got = ReadFile(out);
        EXPECT_TRUE(
            got.starts_with("---\nDB_URL\nTOKEN\n---\nDB_URL\n---\nDB_URL\n---\nDB_URL\n---\nDB_URL\n---\n---\n"))
            << got;
        EXPECT_NE(got.find("---\necho\n"), std::string::npos) << got;
        fs::remove(out);
        r = RunProcess(
            "/usr/bin/zsh",
            {"-f", std::string(PROJECT_SOURCE_DIR) + "/tests/support/zsh_complete.zsh", out, completions,
             "env-editor -i app.cenv --take th", "env-decryptor --check app.c", "env-decryptor --check -- app.c"},
            o);
        // (zsh's file completion offers a match once for each of its tries.)
        const std::string files = ReadFile(out);
        EXPECT_TRUE(files.starts_with("---\ntheirs\n---\napp.cenv\n")) << files;
        EXPECT_EQ(std::count(files.begin(), files.end(), '-'), 9) << files;
        EXPECT_EQ(files.find("app.env"), std::string::npos) << files;
        EXPECT_FALSE(fs::exists(dir / "PWNED")) << "a word was evaluated";
        // A previous key as a command: nothing runs, nothing is offered.
        fs::remove(out);
        o.env.insert(o.env.end(), previousCommand.begin() + 2, previousCommand.end());
        r = RunProcess("/usr/bin/zsh",
                       {"-f", std::string(PROJECT_SOURCE_DIR) + "/tests/support/zsh_complete.zsh", out, completions,
                        "env-decryptor -i app.cenv -g "},
                       o);
        EXPECT_EQ(ReadFile(out), "---\n");
        EXPECT_FALSE(fs::exists(dir / "RAN")) << "a key command ran for a completion";
    }
    // PowerShell (none here): the completer's registration for the three programs.
    const std::string ps = ReadFile(completions + "env-tools.ps1");
    EXPECT_NE(ps.find("Register-ArgumentCompleter -Native -CommandName env-encryptor, env-decryptor, env-editor"),
              std::string::npos);
    EXPECT_EQ(std::count(ps.begin(), ps.end(), '{'), std::count(ps.begin(), ps.end(), '}'));
}
