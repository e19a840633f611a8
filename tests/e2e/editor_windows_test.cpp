// The editor on Windows: a batch file as the editor, run through cmd.exe with every word
// kept whole, and a temporary folder that cmd.exe cannot carry refused before anything is
// decrypted.
#include "e2e/e2e.hpp"

using namespace e2e;

TEST_F(E2E, BatchEditorGetsThePathWhole) {
    encryptTo("prod.cenv", "A=1\n");
    // The batch editor appends a line to the file it is given.
    WriteFile(dir / "ed.cmd", "@echo B=2>>%1\r\n");
    std::filesystem::create_directory(dir.path() / "x&y^z");
    ProcessOptions o;
    o.env = {{"VISUAL", NativePath(dir / "ed.cmd")}, {"TMP", NativePath(dir / "x&y^z")}};
    auto r = editor({"-i", "prod.cenv"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decrypt("prod.cenv"), "A=1\nB=2\r\n");
    // A "%" would be expanded by cmd.exe: refused, naming the setting that gave the folder.
    std::filesystem::create_directory(dir.path() / "p%OS%q");
    const std::string encrypted = ReadFile(dir / "prod.cenv");
    o.env = {{"VISUAL", NativePath(dir / "ed.cmd")}, {"TMP", NativePath(dir / "p%OS%q")}};
    auto refused = editor({"-i", "prod.cenv"}, o);
    EXPECT_EQ(refused.status, 1);
    expectFailureLine(refused.err, "the temporary folder " + NativePath(dir / "p%OS%q") +
                                       " (from TMP) holds a character that cmd.exe changes: a batch file cannot be "
                                       "the editor");
    EXPECT_EQ(ReadFile(dir / "prod.cenv"), encrypted);
}
