// The cipher package's operating-system calls on POSIX: random bytes from getrandom(2),
// wiping with explicit_bzero, large allocations mapped whole, the process environment and
// the key files.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/utils/descriptor.hpp"
#include "common/core/utils/error_text.hpp"
#include "common/core/utils/key_files.hpp"
#include "common/core/utils/os.hpp"
#include "common/core/utils/settings.hpp"

#ifdef ENV_CIPHER_TEST_SEAMS
#include "common/core/utils/test_seams.hpp"
#endif

namespace utils {

Result<void> FillRandom(std::span<unsigned char> out) {
#ifdef ENV_CIPHER_TEST_SEAMS
    if (randomSourceOverride) return randomSourceOverride(out);
#endif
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

// The lines of a colon-separated account file (/etc/passwd, /etc/group) as fields.
template <class F>
void forEachAccountLine(const char* file, F f) {
    int fd;
    do fd = ::open(file, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    const Fd closer(fd);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        all.append(buf, static_cast<std::size_t>(n));
    }
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\n', at), all.size());
        std::vector<std::string_view> fields;
        const std::string_view line(all.data() + at, end - at);
        for (std::size_t from = 0;;) {
            const std::size_t colon = line.find(':', from);
            fields.push_back(line.substr(from, colon == std::string_view::npos ? line.npos : colon - from));
            if (colon == std::string_view::npos) break;
            from = colon + 1;
        }
        f(fields);
        at = end + 1;
    }
}

// Whether the group gid may hold a user other than owner: a member of it in /etc/group, a
// user whose own group it is in /etc/passwd, or a group that /etc/group does not list
// (the accounts' other sources are not read: such a group is taken to have others). A
// user-private group (the owner's alone, Debian's default) holds no one else.
bool groupHoldsOthers(gid_t gid, uid_t owner) {
    std::string ownerName;
    bool othersByPasswd = false;
    forEachAccountLine("/etc/passwd", [&](const std::vector<std::string_view>& f) {
        if (f.size() < 4) return;
        const std::string uid(f[2]), group(f[3]);
        if (uid == std::to_string(owner))
            ownerName = f[0];
        else if (group == std::to_string(gid))
            othersByPasswd = true;
    });
    if (othersByPasswd) return true;
    bool listed = false, others = false;
    forEachAccountLine("/etc/group", [&](const std::vector<std::string_view>& f) {
        if (f.size() < 4 || std::string(f[2]) != std::to_string(gid)) return;
        listed = true;
        for (std::size_t from = 0; from <= f[3].size();) {
            const std::size_t comma = std::min(f[3].find(',', from), f[3].size());
            const std::string_view member = f[3].substr(from, comma - from);
            if (!member.empty() && member != ownerName) others = true;
            from = comma + 1;
        }
    });
    return !listed || others;
}

// Why someone other than the caller (and root) may change what a key file holds, or
// nothing: its mode, its owner, or a folder on its path (links followed) that someone
// else owns or may change without the sticky bit. A file on a read-only mount passes (a
// secret bind-mounted into a container keeps the host's owner); a pipe is judged by its
// own mode alone.
std::optional<std::string> changeableByOthers(const std::string& path, int fd, const struct stat& st) {
    const uid_t me = ::geteuid();
    if (!S_ISREG(st.st_mode) || path.starts_with("/dev/fd/") || path.starts_with("/proc/")) {
        if ((st.st_mode & S_IWOTH) != 0) return "others may write it";
        return std::nullopt;
    }
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) return std::nullopt;
    if ((st.st_mode & S_IWOTH) != 0) return "others may write it";
    if (st.st_uid != me && st.st_uid != 0) return "owned by uid " + std::to_string(st.st_uid);
    if ((st.st_mode & S_IWGRP) != 0 && groupHoldsOthers(st.st_gid, st.st_uid)) return "its group may write it";
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;  // the file was read by this name: nothing more to find
    std::string folder(real);
    std::free(real);
    while (folder.size() > 1) {
        folder.resize(std::max<std::size_t>(folder.rfind('/'), 1));
        struct stat d {};
        if (::stat(folder.c_str(), &d) != 0) break;
        if (d.st_uid != me && d.st_uid != 0) return "folder " + folder + " is owned by uid " + std::to_string(d.st_uid);
        const bool othersWrite =
            (d.st_mode & S_IWOTH) != 0 || ((d.st_mode & S_IWGRP) != 0 && groupHoldsOthers(d.st_gid, d.st_uid));
        if (othersWrite && (d.st_mode & S_ISVTX) == 0) return "folder " + folder + " is writable by others";
    }
    return std::nullopt;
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
    if (auto why = changeableByOthers(path, fd, st))
        return Fail(path + " may be changed by other users (" + *why + ")");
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

void Wipe(void* p, std::size_t n) noexcept {
    explicit_bzero(p, n);
#ifdef ENV_CIPHER_TEST_SEAMS
    if (wipeObserver) wipeObserver(p, n);
#endif
}

namespace {
thread_local bool largePagesAsked = false;
}  // namespace

LargePages::LargePages() noexcept : was_(std::exchange(largePagesAsked, true)) {}
LargePages::~LargePages() { largePagesAsked = was_; }

void* AllocateLarge(std::size_t n, bool mapNow) {
#if defined(MADV_HUGEPAGE)
    if (largePagesAsked) {
        // Whole large pages (2 MiB) where the system makes them for the asking: the mapping
        // cut to start at one (a fault and a clearing of 2 MiB where small pages take 512).
        constexpr std::size_t kLarge = std::size_t{2} << 20;
        const std::size_t length = (n + 4095) & ~std::size_t{4095};
        void* whole = ::mmap(nullptr, length + kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (whole == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(whole);
        const auto aligned = (start + kLarge - 1) & ~std::uintptr_t{kLarge - 1};
        if (aligned > start) ::munmap(whole, aligned - start);
        if (const std::size_t after = start + length + kLarge - (aligned + length); after > 0)
            ::munmap(reinterpret_cast<void*>(aligned + length), after);
        void* p = reinterpret_cast<void*>(aligned);
        ::madvise(p, length, MADV_HUGEPAGE);
        (void)mapNow;  // (each is mapped where it is first written: by the threads that fill it, at once)
        return p;
    }
#endif
    // Populated at once: the whole buffer is about to be filled, and one call costs
    // less than a page fault per page. (Large pages are asked for only where they were
    // measured to help: compaction stalls made them slower for the writers' buffers.)
    void* p =
        ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (mapNow ? MAP_POPULATE : 0), -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

void FreeLarge(void* p, std::size_t n) noexcept { ::munmap(p, n); }

}  // namespace utils
