// The cipher package's operating-system calls on POSIX: random bytes from getrandom(2),
// wiping with explicit_bzero, large allocations mapped whole, the process environment and
// the key files.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/core/utils/descriptor.hpp"
#include "common/core/utils/error_text.hpp"
#include "common/core/utils/os.hpp"
#include "common/core/utils/settings.hpp"

namespace utils {

Result<void> systemRandom(std::span<unsigned char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t r = getrandom(out.data() + got, out.size() - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Fail("random source: " + ErrnoText(errno));
        }
        got += static_cast<std::size_t>(r);
    }
    return {};
}

std::string ErrnoText(int err) {
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

namespace {

KeyFileIdentity keyFiles[16];
std::size_t keyFileCount = 0;

void remember(const struct stat& st) noexcept {
    for (std::size_t i = 0; i < keyFileCount; ++i)
        if (keyFiles[i].device == st.st_dev && keyFiles[i].inode == st.st_ino) return;
    if (keyFileCount < std::size(keyFiles)) keyFiles[keyFileCount++] = {st.st_dev, st.st_ino};
}

}  // namespace

std::span<const KeyFileIdentity> KeyFilesRead() noexcept { return {keyFiles, keyFileCount}; }

Result<SecureBytes> ReadSettingFile(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
    const Fd closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail("read " + path + ": " + ErrnoText(errno));
    // A device (/dev/zero) or a folder would be read without end or not at all.
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return Fail(path + " is not a regular file");
    // Whoever may change the file may choose the key that the next encryption uses.
    if ((st.st_mode & S_IWOTH) != 0) return Fail(path + " may be changed by other users");
    remember(st);
    SecureBytes out;
    out.reserve(4096);  // a key file is small; a larger one grows in wiping storage
    unsigned char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            explicit_bzero(buf, sizeof buf);
            return Fail("read " + path + ": " + ErrnoText(err));
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > kKeyFileLimit) {
            explicit_bzero(buf, sizeof buf);
            return Fail(path + " is larger than 64 KiB");
        }
        out.insert(out.end(), buf, buf + n);
    }
    explicit_bzero(buf, sizeof buf);
    return out;
}

std::optional<SecureBytes> ReadSetting(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return SecureBytes(v, v + std::strlen(v));
}

extern "C" char** environ;

void ReadSettings(std::span<const std::string_view> names, std::span<std::optional<SecureBytes>> values) {
    // One pass; most entries are passed over on their first byte, the rest on their length.
    bool firsts[256] = {};
    for (std::string_view name : names)
        if (!name.empty()) firsts[static_cast<unsigned char>(name[0])] = true;
    for (char** e = environ; e && *e; ++e) {
        const char* entry = *e;
        if (!firsts[static_cast<unsigned char>(entry[0])]) continue;
        const char* eq = std::strchr(entry, '=');
        if (!eq) continue;
        const std::string_view name(entry, static_cast<std::size_t>(eq - entry));
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) {
                if (!values[i]) values[i].emplace(eq + 1, eq + 1 + std::strlen(eq + 1));
                break;
            }
    }
}

void wipeMemory(void* p, std::size_t n) noexcept { explicit_bzero(p, n); }

void* AllocateLarge(std::size_t n, bool mapNow) {
    // Populated at once: the whole buffer is about to be filled, and one call costs
    // less than a page fault per page. (Large pages were measured too: compaction
    // stalls made them slower on average.)
    void* p =
        ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (mapNow ? MAP_POPULATE : 0), -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

void FreeLarge(void* p, std::size_t n) noexcept { ::munmap(p, n); }

}  // namespace utils
