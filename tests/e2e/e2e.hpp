// The fixture of the end-to-end tests: the built tool run as a process in a scratch
// directory, the screens it prints, and reading its output back.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include "common/core/utils/base64.hpp"
#include "common/core/utils/cipher.hpp"
#include "support/process.hpp"
#include "support/screens.hpp"
#include "support/test_support.hpp"

namespace e2e {

using namespace testing_support;
namespace fs = std::filesystem;

// The program name the screens show for the built tool.
inline const std::string kToolName = testing_support::kWindows ? "env-encryptor.exe" : "env-encryptor";

// A screen written for the name env-encryptor, for the built tool.
inline std::string forTool(std::string screen) {
    for (std::size_t p = 0; (p = screen.find("env-encryptor", p)) != std::string::npos; p += kToolName.size())
        screen.replace(p, 13, kToolName);
    return screen;
}

inline const std::string kRoot = forTool(kRootScreen);
inline const std::string kDecryptorName = testing_support::kWindows ? "env-decryptor.exe" : "env-decryptor";
inline std::string forDecryptor(std::string screen) {
    for (std::size_t p = 0; (p = screen.find("env-decryptor", p)) != std::string::npos; p += kDecryptorName.size())
        screen.replace(p, 13, kDecryptorName);
    return screen;
}
inline const std::string kDecryptorRoot = forDecryptor(kDecryptorRootScreen);
inline const std::string kHelpShort = forTool(kHelpShortScreen);
inline const std::string kHelpFull = forTool(kHelpFullScreen);

class E2E : public ::testing::Test {
protected:
    // A built program run in the scratch directory with the test key, no debugging and
    // no format setting; the options' own settings come after these and win.
    ProcessResult run(const std::string& program, const std::vector<std::string>& args, ProcessOptions options,
                      std::vector<std::pair<std::string, std::optional<std::string>>> more = {}) {
        if (options.cwd.empty()) options.cwd = dir.path();
        more.insert(more.begin(), {{"ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial)},
                                   {"ENV_ENCRYPTOR_KEY_MASK", std::string(kMask)},
                                   {"ENV_ENCRYPTOR_DEBUG", std::nullopt},
                                   {"ENV_ENCRYPTOR_FORMAT", std::nullopt}});
        options.env.insert(options.env.begin(), more.begin(), more.end());
        return RunProcess(program, args, options);
    }

    ProcessResult tool(std::vector<std::string> args, ProcessOptions options = {}) {
        return run(ENV_ENCRYPTOR_EXE, args, std::move(options));
    }

    // The reading side, with the same settings.
    ProcessResult decryptor(std::vector<std::string> args, ProcessOptions options = {}) {
        return run(ENV_DECRYPTOR_EXE, args, std::move(options));
    }

    // The editor, with the same settings and no editor of the user's.
    ProcessResult editor(std::vector<std::string> args, ProcessOptions options = {}) {
        return run(ENV_EDITOR_EXE, args, std::move(options), {{"VISUAL", std::nullopt}, {"EDITOR", std::nullopt}});
    }

    // name encrypted by the test itself through the cipher package.
    void encryptTo(const std::string& name, std::string_view plain) {
        auto cipher = utils::NewCipherWithKeyMaterial(kMaterial, kMask);
        auto content = cipher->EncryptAES(utils::AsBytes(plain));
        ASSERT_TRUE(content.has_value());
        WriteFile(dir / name, *content);
    }

    // The same in format 2.
    void encryptFormat2To(const std::string& name, std::string_view plain) {
        auto cipher = utils::NewCipherWithKeyMaterial(kMaterial, kMask);
        auto content = cipher->EncryptFormat2(utils::AsBytes(plain));
        ASSERT_TRUE(content.has_value());
        WriteFile(dir / name, *content);
    }

    std::string decrypt(const std::string& name) {
        auto cipher = utils::NewCipherWithKeyMaterial(kMaterial, kMask);
        auto plain = cipher->DecryptAES(ReadFile(Utf8Path(dir / name)));
        EXPECT_TRUE(plain.has_value()) << name;
        return plain ? std::string(utils::AsText(*plain)) : "<not decrypted>";
    }

    // Every file in the scratch directory with its content.
    std::map<std::string, std::string> files() {
        std::map<std::string, std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            all[fs::relative(e.path(), dir.path()).string()] = e.is_regular_file() ? ReadFile(e.path()) : "<dir>";
        return all;
    }

    TempDir dir;
};

// The failure line: local date and time, one space, the message, one line feed.
inline void expectFailureLine(const std::string& err, const std::string& message) {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    ASSERT_TRUE(std::regex_search(err, stamp)) << err;
    std::string want = message.ends_with('\n') ? message : message + "\n";
    EXPECT_EQ(err.substr(20), want);
}

}  // namespace e2e
