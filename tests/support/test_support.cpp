/*
 * Gives tests scratch directories, whole-file reads and writes, and hex conversion. A TempDir
 * makes its directory when constructed and deletes it when destroyed, so names built from it are
 * useful only while it lives. Names are UTF-8 in both directions; file contents are raw bytes,
 * with no line-end translation.
 */
#include "support/test_support.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/system/fault_plan.hpp"
#include "common/system/platform_rules.hpp"
#include "common/system/system.hpp"
#include "support/process.hpp"

namespace testing_support {

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("env-encryptor-test-" + std::to_string(rd()));
        // False means the name is already taken: another number is tried, so the destructor never
        // deletes a directory made by someone else.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Removing entries needs owner rights that a test may have taken away; the error code keeps
    // the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path Utf8Path(std::string_view name) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size()));
}

std::string TempDir::operator/(std::string_view name) const {
    std::u8string s = (path_ / Utf8Path(name)).u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    // A file that could not be opened gives an empty string, just as an empty file does.
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::filesystem::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string FromHex(std::string_view hex) {
    std::string out;
    // An odd last digit is dropped: "603" gives the one byte 0x60.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

std::string ToHex(std::string_view bytes) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that 0xa5 indexes 10 and 5; a negative char would index before the table.
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string QuoteWindowsCommandLine(const std::vector<std::string>& args) { return sys::QuoteCommandLine(args); }

}  // namespace testing_support
