// The reading side on POSIX: a file made by openssl, owner-only new files, a full file
// system, and what a terminal receives.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/e2e.hpp"

using namespace e2e;

namespace {

const std::string kNotPrintable = "decrypted text is not printable: wrong key material or a damaged file";

// The command line as one shell word each.
std::string shellLine(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& w : words) {
        std::string q = "'";
        for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += (line.empty() ? "" : " ") + q + "'";
    }
    return line;
}

}  // namespace

TEST_F(E2E, DecryptorReadsAFileThatOpensslMade) {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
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
    const mode_t old = ::umask(0);
    auto r = decryptor({"-i", "app.cenv", "-o", "plain.env"});
    ::umask(old);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "plain.env").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A dangling symbolic link is a name that exists: nothing is written through it.
    ASSERT_EQ(::symlink("target.env", (dir / "link.env").c_str()), 0);
    auto link = decryptor({"-i", "app.cenv", "-o", "link.env"});
    EXPECT_EQ(link.status, 1);
    expectFailureLine(link.err, "open link.env: file exists");
    EXPECT_FALSE(fs::exists(dir.path() / "target.env"));
}

TEST_F(E2E, DecryptorOnAFullFileSystemLeavesNoFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "skipped: mounting a small tmpfs needs root";
    const std::string mnt = dir / "small";
    fs::create_directory(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "skipped: this machine refuses to mount a tmpfs";
    encryptTo("big.cenv", std::string(200000, 'x') + "\n");
    auto r = decryptor({"-i", "big.cenv", "-o", "small/plain.env"});
    EXPECT_EQ(r.status, 1);
    expectFailureLine(r.err, "write small/plain.env: no space left on device");
    EXPECT_TRUE(fs::is_empty(mnt));
    ::umount(mnt.c_str());
}

TEST_F(E2E, DecryptorAtATerminalShowsTextOnly) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script not installed";
    // Long enough that random bytes (a wrong key) never pass for text by chance.
    encryptTo("app.cenv", "A=caf\xC3\xA9\n" + std::string(100, '#') + "\n");
    encryptTo("esc.cenv", "A=\x1b]0;title\x07\n");
    const std::string wrongKey(kMaterial.size(), 'a');
    // Runs the decryptor on a pseudo-terminal and gives what the terminal received.
    auto atTerminal = [&](const std::vector<std::string>& args, const std::string& material) {
        std::vector<std::string> words = {"env", "ENV_ENCRYPTOR_KEY_MATERIAL=" + material,
                                          "ENV_ENCRYPTOR_KEY_MASK=" + std::string(kMask), ENV_DECRYPTOR_EXE};
        words.insert(words.end(), args.begin(), args.end());
        ProcessOptions o;
        o.cwd = dir.path();
        return RunProcess("/usr/bin/script", {"-qec", shellLine(words), "/dev/null"}, o);
    };
    auto right = atTerminal({"-i", "app.cenv"}, std::string(kMaterial));
    EXPECT_EQ(right.status, 0);
    EXPECT_EQ(right.out, "A=caf\xC3\xA9\r\n" + std::string(100, '#') + "\r\n");  // the terminal's own CR before LF

    for (const auto& [args, material] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{{{"-i", "app.cenv"}, wrongKey},
                                                                       {{"-i", "app.cenv", "-g", "A"}, wrongKey},
                                                                       {{"-i", "esc.cenv"}, std::string(kMaterial)}}) {
        auto wrong = atTerminal(args, material);
        EXPECT_EQ(wrong.status, 1);
        EXPECT_TRUE(wrong.out.ends_with(" " + kNotPrintable + "\r\n")) << wrong.out;
        // Only the failure line reached the terminal: its time stamp and the message.
        EXPECT_EQ(wrong.out.size(), 20 + kNotPrintable.size() + 2) << wrong.out;
    }
    // Into a pipe the bytes go out exactly, escape sequences and all.
    EXPECT_EQ(decryptor({"-i", "esc.cenv"}).out, "A=\x1b]0;title\x07\n");
}
