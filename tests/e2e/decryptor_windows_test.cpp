// The reading side on Windows (under wine): a new file only, created exclusively.
#include "e2e/e2e.hpp"

using namespace e2e;

TEST_F(E2E, DecryptorCreatesItsFileExclusively) {
    encryptTo("app.cenv", "A=caf\xC3\xA9\n");
    auto r = decryptor({"-i", "app.cenv", "-o",
                        "d\xC3\xA9"
                        "crypt\xC3\xA9.env"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(Utf8Path(dir / "d\xC3\xA9"
                                      "crypt\xC3\xA9.env")),
              "A=caf\xC3\xA9\n");
    WriteFile(dir / "old.env", "keep me");
    auto exists = decryptor({"-i", "app.cenv", "-o", "old.env"});
    EXPECT_EQ(exists.status, 1);
    expectFailureLine(exists.err, "open old.env: " + SystemTextFor(Fault::FileExists));
    EXPECT_EQ(ReadFile(dir / "old.env"), "keep me");
    EXPECT_EQ(files().size(), 3u);  // no temporary file left
}
