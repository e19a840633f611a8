// Helpers shared by the tests: temporary directories, whole files, hex, the test key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

// A deployment key for tests only (never a real one), and the mask.
inline constexpr std::string_view kMaterial = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
inline constexpr std::string_view kMask = "0x00";

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The UTF-8 name of an entry of the directory.
    std::string operator/(std::string_view name) const;

private:
    std::filesystem::path path_;
};

// A path from a UTF-8 name, on every platform.
std::filesystem::path Utf8Path(std::string_view name);

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, std::string_view content);
std::string FromHex(std::string_view hex);
std::string ToHex(std::string_view bytes);

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// Faults whose system text differs between platforms.
enum class Fault { FileNotFound, PathNotFound, DiskFull, Io, FileExists };
// The tool's system text for fault on this platform.
std::string SystemTextFor(Fault fault);
// The tool's message for an input name that is a directory, without the file-name suffix.
std::string InputDirectoryMessage(const std::string& name);

// A path of the build tree as the built programs name it: on Windows under wine a POSIX
// path becomes Z:\ and backslashes; elsewhere the path as it is.
std::string NativePath(const std::string& path);

// A key setting's command line that prints the file at path (a path of the build tree):
// cat on POSIX, cmd.exe's type on Windows.
std::string PrintFileCommand(const std::string& path);

// Windows only: the owner, the DACL's protection and its entries of a security
// descriptor given in string form, as the system reads it ("" elsewhere).
std::string SecurityDescriptorSummary(const std::u16string& sddl);

// Sets a process setting for the scope and puts back the previous state.
class ScopedSetting {
public:
    ScopedSetting(const char* name, const char* value);  // value null: unset
    ~ScopedSetting();

private:
    std::string name_;
    bool had_;
    std::string old_;
};

}  // namespace testing_support
