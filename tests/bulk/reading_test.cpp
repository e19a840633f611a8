// The large-text path's reading: the same variables, or the same error, as the grammar's
// whole reading, however the text's decryption comes.
#include "common/bulk/reading.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/core/utils/test_seams.hpp"
#include "common/system/threads.hpp"
#include "support/plain_vars.hpp"
#include "support/test_support.hpp"

using envfile::ParseEnvText;
using namespace testing_support;
using testing_support::plain;
using testing_support::Vars;
using utils::Result;

namespace {

// Waits for a while without a sleep (a busy wait).
void pause(std::chrono::steady_clock::duration d) {
    for (const auto until = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < until;) {
    }
}

}  // namespace

TEST(EnvFile, ATextReadAsItIsDecryptedReadsAsTheWholeText) {
    // Its bytes given a few at a time by another thread: values and errors as the whole
    // text gives them, whatever a step cuts (a quoted value's lines, an escape, a CR LF, a
    // byte-order mark, a line that fails until the rest of its value is there).
    const std::string_view texts[] = {
        "",
        "A=1",
        "\xEF\xBB\xBF"
        "A=1\r\nB=2\r\n",
        "# c\nA=1 # note\n\nexport B = 'x\ny'\nA=\"q\\\"\\n\\\\ \" # c\nC=#x\n",
        "A='a\nb\nc\nd'\nB=\"1\n2\n3\" \nA=3\n  D.e-f = 4\n",
        "A=1\nB='x\n\nC=2\n",
        "A=1\nB=2\nsecret\n",
        "A='x\ny' tail\nB=1\n",
        "A=1\n<<<<<<< ours\nA=2\n",
        "A=\"x\\\ny\"\n",
    };
    const auto same = [](const Result<envfile::EnvVars>& got, const Result<envfile::EnvVars>& want) {
        if (!want) return !got && got.error().message == want.error().message;
        return got && plain(*got) == plain(*want) && got->ShellNames() == want->ShellNames();
    };
    for (const std::string_view text : texts)
        for (const std::size_t step : {1, 2, 3, 7, 64}) {
            sys::Progress decrypted;
            std::optional<Result<envfile::EnvVars>> got;
            {
                const sys::Alongside reader([&] { got.emplace(bulk::ParseDecryptingText(text, false, decrypted)); });
                ASSERT_TRUE(reader.Started());
                // A pause before each step, so that the reading meets most of them.
                pause(std::chrono::milliseconds(1));
                for (std::size_t n = step; n < text.size(); n += step) {
                    decrypted.RaiseTo(n);
                    pause(std::chrono::microseconds(50));
                }
                decrypted.RaiseTo(bulk::kAllDecrypted);
            }
            EXPECT_TRUE(same(*got, ParseEnvText(text))) << text << " in steps of " << step;
        }
    // A step that ends just after a quoted value's inner line end: the value reads whole.
    for (const std::string_view text : {"B=1\nA='x\ny'\nC=2\n", "B=1\nA=\"x\ny\"\n"}) {
        sys::Progress decrypted;
        std::optional<Result<envfile::EnvVars>> got;
        {
            const sys::Alongside reader([&] { got.emplace(bulk::ParseDecryptingText(text, false, decrypted)); });
            ASSERT_TRUE(reader.Started());
            decrypted.RaiseTo(text.find("x\n") + 2);
            pause(std::chrono::milliseconds(5));
            decrypted.RaiseTo(bulk::kAllDecrypted);
        }
        EXPECT_TRUE(same(*got, ParseEnvText(text))) << text;
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(plain(**got).at(1).second, "x\ny") << text;
    }
    // A text that will not be decrypted (a wrong key) ends the reading.
    sys::Progress decrypted;
    std::optional<Result<envfile::EnvVars>> got;
    {
        const std::string_view text = "A=1\nB=2\n";
        const sys::Alongside reader([&] { got.emplace(bulk::ParseDecryptingText(text, false, decrypted)); });
        ASSERT_TRUE(reader.Started());
        decrypted.RaiseTo(4);
        decrypted.RaiseTo(bulk::kNotDecrypted);
    }
    EXPECT_FALSE(got->has_value());
}

TEST(EncryptedText, ALargeTextsVariablesAreReadAsItIsDecrypted) {
    // Some steps of the decryption long, read on a second thread as it is decrypted:
    // quoted values over several lines wherever the steps fall, names set again; the same
    // as the whole text read after. Then with a line that fails near its end, and under
    // another key, which gives the printable rule's message.
    ScopedSetting material(utils::kKeyMaterialSetting, std::string(kMaterial).c_str()),
        mask(utils::kKeyMaskSetting, "00");
    std::string text;
    for (int i = 0; text.size() < 5 * utils::kDecryptionStep; ++i)
        text += i % 7 == 0 ? "Q_" + std::to_string(i) + "=\"first\nsecond \\\"x\\\"\n\" # c\n"
                           : "V_" + std::to_string(i % 50000) + "=value-" + std::to_string(i) + "\n";
    const auto read = [](const std::string& t, std::string_view key) -> utils::Result<std::string> {
        auto cipher = utils::NewCipherWithKeyMaterial(key, "00");
        auto content = cipher->EncryptAES(utils::AsBytes(t));
        utils::SecureBytes buffer(content->begin(), content->end());
        std::optional<utils::Keys> keys;
        auto vars = bulk::DecryptEnvVariables("big.cenv", buffer, keys, false);
        if (!vars) return std::unexpected(vars.error());
        std::string all;
        for (const auto& v : *vars) all += std::string(v.name) + "=" + std::string(utils::AsText(v.value)) + ";";
        return all;
    };
    auto whole = envfile::ParseEnvText(text);
    ASSERT_TRUE(whole.has_value());
    std::string want;
    for (const auto& v : *whole) want += std::string(v.name) + "=" + std::string(utils::AsText(v.value)) + ";";
    EXPECT_EQ(read(text, kMaterial), want);

    const std::string failing = text + "A=1\nsecret\n";
    EXPECT_EQ(read(failing, kMaterial).error().message, envfile::ParseEnvText(failing).error().message);
    const std::string other(64, '1');
    EXPECT_TRUE(read(text, other).error().message.starts_with("decrypted text is not printable at byte "));
}

// No memory for a key's trial while the variables are read beside the decryption: the
// reading is let go and the failure reaches the caller (the programs' "out of memory"),
// where the run would otherwise wait for the rest of the text for ever.
TEST(EncryptedText, AFailedAllocationInTheDecryptionEndsTheReadingBesideIt) {
    ScopedSetting material(utils::kKeyMaterialSetting, std::string(kMaterial).c_str()),
        mask(utils::kKeyMaskSetting, "00"),
        previous("ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", std::string(64, '1').c_str()),
        previousMask("ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "00");
    std::string text;
    while (text.size() < 5 * utils::kDecryptionStep) text += "V_" + std::to_string(text.size()) + "=value\n";
    auto cipher = utils::NewCipherWithKeyMaterial(kMaterial, "00");
    auto content = cipher->EncryptAES(utils::AsBytes(text));
    utils::SecureBytes buffer(content->begin(), content->end());
    std::optional<utils::Keys> keys;
    utils::keyTrialAllocationFails = [] { return true; };
    EXPECT_THROW((void)bulk::DecryptEnvVariables("big.cenv", buffer, keys, false), std::bad_alloc);
    utils::keyTrialAllocationFails = nullptr;
}
