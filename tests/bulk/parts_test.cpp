// A large text in parts at once: the printable rule's scans joined, the decryption and the
// decoding of parts, the whole file read in parts; each the same as on one thread, on
// either side of the parts' edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/bulk/decoding.hpp"
#include "common/bulk/workers.hpp"
#include "common/core/utils/base64.hpp"
#include "common/core/utils/cipher.hpp"
#include "common/core/utils/keys.hpp"
#include "common/core/utils/test_seams.hpp"
#include "common/envfile/encrypted_text.hpp"
#include "common/text/text.hpp"
#include "support/test_support.hpp"

using namespace testing_support;
using utils::SecureBytes;

namespace {

// A generator of the same bytes on every run.
struct Bytes {
    std::uint32_t x = 2463534242u;
    std::uint32_t Next() {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return x;
    }
};

// Text of valid characters of every width, with now and then a byte that breaks the rule
// (a control, a C1 control, a lone continuation, a cut character) where bad says.
std::string mixedText(Bytes& r, std::size_t n, bool bad) {
    static const std::string pieces[] = {"a", "Z=1\n", "\t", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", " "};
    static const std::string faults[] = {"\x01", "\xc2\x85", "\x80", "\xe2\x82", "\x7f", "\xff"};
    std::string s;
    while (s.size() < n) s += pieces[r.Next() % std::size(pieces)];
    if (bad) s.insert(r.Next() % (s.size() + 1), faults[r.Next() % std::size(faults)]);
    return s;
}

// Jobs run one after another on the caller's thread, each job once, in any order.
utils::Jobs inTurn(std::size_t workers) {
    return {workers, [](std::size_t n, const std::function<void(std::size_t)>& job) {
                for (std::size_t k = n; k-- > 0;) job(k);
            }};
}

utils::Cipher testCipher() { return std::move(*utils::NewCipherWithKeyMaterial(kMaterial, kMask)); }

}  // namespace

TEST(Parts, ScansJoinToTheWholeTextsScan) {
    // Seams anywhere: inside a character of two, three or four bytes, at a fault, next to
    // one; the joined scan gives the whole scan's offset (or the size), never another.
    Bytes r;
    for (int round = 0; round < 3000; ++round) {
        const std::string s = mixedText(r, 1 + r.Next() % 200, round % 3 == 0);
        std::vector<std::size_t> cuts = {0};
        for (std::size_t k = r.Next() % 6; k > 0; --k) cuts.push_back(r.Next() % (s.size() + 1));
        cuts.push_back(s.size());
        std::sort(cuts.begin(), cuts.end());
        std::vector<text::PartScan> parts;
        for (std::size_t k = 0; k + 1 < cuts.size(); ++k) parts.push_back(text::ScanPart(s, cuts[k], cuts[k + 1]));
        ASSERT_EQ(text::JoinScans(s, parts.data(), parts.size()), text::FirstNotPrintable(s))
            << text::Quote(s) << " cut " << cuts.size();
    }
}

TEST(Parts, DecryptionInPartsIsTheOneThreadDecryption) {
    // Around the parts' edges (at least 4096 blocks each), for several workers, on threads
    // and in turn: the same bytes, and the printable rule's offset.
    auto cipher = testCipher();
    const std::size_t part = 4096 * utils::kBlockSize;
    const utils::Jobs threads = bulk::OnCores(4);
    Bytes r;
    for (std::size_t n :
         {std::size_t{0}, std::size_t{15}, part - 1, part, 2 * part - 16, 2 * part + 1, 3 * part + 17, 5 * part + 31}) {
        for (bool printable : {true, false}) {
            // A printable text encrypted, or random bytes (a wrong key's text).
            SecureBytes encrypted;
            if (printable) {
                const std::string plain = mixedText(r, n, false).substr(0, n);
                auto e = cipher.EncryptAES(utils::AsBytes(plain));
                encrypted = *utils::Base64Decode(*e);
            } else {
                encrypted.resize(utils::kIvSize + n);
                for (auto& b : encrypted) b = static_cast<unsigned char>(r.Next() >> 24);
            }
            SecureBytes whole = encrypted;
            ASSERT_TRUE(cipher.DecryptRawInPlace(whole).has_value());
            const std::size_t want = text::FirstNotPrintable(utils::AsText(whole).substr(utils::kIvSize));
            for (const utils::Jobs& jobs : {inTurn(1), inTurn(3), inTurn(7), threads}) {
                SecureBytes parts = encrypted;
                std::size_t bad = 1234567;
                ASSERT_TRUE(cipher.DecryptRawInPlace(parts, jobs, bad).has_value());
                EXPECT_TRUE(parts == whole) << n << " workers " << jobs.workers;
                EXPECT_EQ(bad, want) << n << " workers " << jobs.workers;
            }
        }
    }
    SecureBytes shortBuffer(utils::kIvSize - 1);
    std::size_t bad = 0;
    EXPECT_EQ(cipher.DecryptRawInPlace(shortBuffer, threads, bad).error().message,
              "encrypted text shorter than its IV");
}

TEST(Parts, Format2InPartsIsTheOneThreadDecryption) {
    // Counter mode's parts around their edges, the tag first: the same text and offset as
    // one thread; a changed byte anywhere (or the tag) opens nothing, and the text is wiped.
    auto cipher = testCipher();
    const std::size_t part = 4096 * utils::kBlockSize;
    const utils::Jobs threads = bulk::OnCores(4);
    Bytes r;
    for (std::size_t n : {std::size_t{0}, std::size_t{17}, part - 1, part, 2 * part + 1, 5 * part + 31}) {
        for (bool printable : {true, false}) {
            std::string plain = mixedText(r, n, false).substr(0, n);
            if (!printable && n > 0) plain[n / 2] = '\x01';
            const std::string encrypted = *cipher.EncryptFormat2(utils::AsBytes(plain));
            const SecureBytes raw = *utils::Base64Decode(encrypted.substr(utils::kFormat2Prefix.size()));
            for (const utils::Jobs& jobs : {inTurn(1), inTurn(3), threads}) {
                SecureBytes parts = raw;
                std::size_t bad = 7654321;
                auto opened = cipher.DecryptFormat2InPlace(parts, jobs, bad);
                ASSERT_TRUE(opened.has_value() && *opened) << n;
                EXPECT_TRUE(utils::AsText(parts).substr(utils::kFormat2NonceSize) == plain) << n;
                EXPECT_EQ(bad, text::FirstNotPrintable(plain)) << n;
            }
            for (std::size_t at : {std::size_t{0}, raw.size() / 2, raw.size() - 1}) {
                SecureBytes changed = raw;
                changed[at] ^= 0x04;
                std::size_t bad = 0;
                auto opened = cipher.DecryptFormat2InPlace(changed, threads, bad);
                ASSERT_TRUE(opened.has_value());
                EXPECT_FALSE(*opened) << n << " at " << at;
                EXPECT_TRUE(std::all_of(changed.begin() + utils::kFormat2NonceSize,
                                        changed.begin() + static_cast<std::ptrdiff_t>(utils::kFormat2NonceSize + n),
                                        [](unsigned char c) { return c == 0; }))
                    << n;
            }
        }
    }
}

TEST(Parts, KeysReadATextInPartsUnderTheKeyTheyReadItWhole) {
    // The key rule with a previous key: the text of either key, in parts as whole.
    auto current = testCipher();
    auto previous = utils::NewCipherWithKeyMaterial(std::string(63, '1') + "2", kMask);
    const std::string plain = std::string(300000, 'v') + "\n";
    for (bool underPrevious : {false, true}) {
        const std::string encrypted = *(underPrevious ? *previous : current).EncryptAES(utils::AsBytes(plain));
        const std::string other = std::string(63, '1') + "2";
        const ScopedSetting m("ENV_ENCRYPTOR_KEY_MATERIAL", std::string(kMaterial).c_str()),
            k("ENV_ENCRYPTOR_KEY_MASK", "00"), pm("ENV_ENCRYPTOR_PREVIOUS_KEY_MATERIAL", other.c_str()),
            pk("ENV_ENCRYPTOR_PREVIOUS_KEY_MASK", "00");
        auto keys = utils::NewKeys();
        ASSERT_TRUE(keys.has_value()) << keys.error().message;
        SecureBytes buffer = *utils::Base64Decode(encrypted);
        const utils::Jobs jobs = bulk::OnCores(4);
        auto used = keys->DecryptRawInPlace(buffer, "x.cenv", {}, {}, &jobs);
        ASSERT_TRUE(used.has_value()) << used.error().message;
        EXPECT_EQ(*used, underPrevious ? utils::KeyUsed::Previous : utils::KeyUsed::Current);
        EXPECT_EQ(utils::AsText(buffer).substr(utils::kIvSize), plain);
    }
}

TEST(Parts, Base64PartsDecodeApartAsTheWhole) {
    // Each part on its own to its place, its vector steps within its own bytes (the bytes
    // after its place are another part's), the padding at the text's end.
    Bytes r;
    for (std::size_t n : {std::size_t{1}, std::size_t{11}, std::size_t{12}, std::size_t{13}, std::size_t{47},
                          std::size_t{48}, std::size_t{1000}, std::size_t{4097}}) {
        std::string raw(n, '\0');
        for (auto& c : raw) c = static_cast<char>(r.Next() >> 24);
        const std::string text = utils::Base64Encode(raw);
        for (std::size_t partChars : {std::size_t{4}, std::size_t{16}, std::size_t{20}, std::size_t{64}}) {
            std::vector<unsigned char> out(text.size() / 4 * 3 + 8, 0xAA);
            std::size_t got = 0;
            for (std::size_t at = 0; at < text.size(); at += partChars) {
                const std::size_t len = std::min(partChars, text.size() - at);
                // What follows the part's place holds a mark that must stay until its own part.
                std::vector<unsigned char> guard(out.begin() + static_cast<std::ptrdiff_t>(at / 4 * 3 + len / 4 * 3),
                                                 out.end());
                auto decoded = utils::Base64DecodeTo(reinterpret_cast<const unsigned char*>(text.data()) + at, len,
                                                     out.data() + at / 4 * 3);
                ASSERT_TRUE(decoded.has_value()) << n << " " << partChars << " at " << at;
                EXPECT_TRUE(std::equal(guard.begin(), guard.end(),
                                       out.begin() + static_cast<std::ptrdiff_t>(at / 4 * 3 + len / 4 * 3)))
                    << "a part wrote past its place: " << n << " " << partChars << " at " << at;
                got = at / 4 * 3 + *decoded;
            }
            EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got)), raw)
                << n << " " << partChars;
        }
    }
}

TEST(Parts, AFileReadInPartsIsDecodedAsTheWholeRead) {
    // Files about the smallest read in parts, of both formats, with blanks after the text
    // and each padding: the buffer and format of the whole read's decoding. What that
    // decoding refuses (or what is not a file of base64) is not read in parts: the whole
    // read then gives its message.
    const TempDir dir;
    const std::string name = dir / "big.cenv";
    Bytes r;
    std::optional<utils::Jobs> jobs = bulk::OnCores(4);
    for (std::size_t n : {bulk::kPartsFrom, bulk::kPartsFrom + 1, bulk::kPartsFrom + 2, 3 * bulk::kPartsFrom + 5}) {
        std::string raw(n / 4 * 3, '\0');
        for (auto& c : raw) c = static_cast<char>(r.Next() >> 24);
        for (const std::string& text :
             {utils::Base64Encode(raw) + "\n", "cenv2:" + utils::Base64Encode(raw) + " \r\n\t",
              utils::Base64Encode(raw + "x"), utils::Base64Encode(raw + "xy")}) {
            WriteFile(name, text);
            SecureBytes whole(text.begin(), text.end());
            auto wholeFormat = envfile::DecodeEncryptedText(name, whole);
            ASSERT_TRUE(wholeFormat.has_value());
            SecureBytes parts;
            auto format = bulk::ReadDecoded(*sys::FileAtOffsets::Open(name), parts, jobs);
            ASSERT_EQ(format, *wholeFormat) << n;
            EXPECT_TRUE(parts == whole) << n;
        }
        const std::string good = utils::Base64Encode(raw);
        std::string padded = good.substr(0, good.size() / 2 / 65536 * 65536 - 4) +
                             "AA==" + good.substr(good.size() / 2 / 65536 * 65536);  // padding that ends a piece
        std::string foreign = good;
        foreign[foreign.size() / 2 + 3] = '*';
        for (const std::string& text :
             {foreign, padded, good + "A", "<<<<<<< ours\n" + good, std::string(n, ' '), good.substr(0, 1000)}) {
            WriteFile(name, text);
            SecureBytes parts;
            EXPECT_EQ(bulk::ReadDecoded(*sys::FileAtOffsets::Open(name), parts, jobs), std::nullopt)
                << text.substr(0, 20);
            EXPECT_TRUE(parts.empty());
        }
    }
    // What is handed over for it: a regular file of that size, and nothing else.
    std::optional<sys::FileAtOffsets> large;
    SecureBytes none;
    EXPECT_FALSE(sys::ReadWholeFile(dir / "missing.cenv", none, bulk::kPartsFrom, large).has_value());
    EXPECT_FALSE(sys::ReadWholeFile(dir.path().string(), none, bulk::kPartsFrom, large).has_value());
    EXPECT_FALSE(large.has_value());
    WriteFile(name, std::string(bulk::kPartsFrom - 1, 'A'));
    ASSERT_TRUE(sys::ReadWholeFile(name, none, bulk::kPartsFrom, large).has_value());
    EXPECT_FALSE(large.has_value());
    EXPECT_EQ(none.size(), bulk::kPartsFrom - 1);
    WriteFile(name, std::string(bulk::kPartsFrom, 'A'));
    SecureBytes untouched;
    ASSERT_TRUE(sys::ReadWholeFile(name, untouched, bulk::kPartsFrom, large).has_value());
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(large->Size(), bulk::kPartsFrom);
    EXPECT_TRUE(untouched.empty());
}

TEST(Parts, TheCoresRunEachJobOnceInEveryRun) {
    // One set of threads over many runs of every size, some jobs slow (a thread late from
    // a run must take none of the next): each job of each run once, all before it returns.
    const utils::Jobs jobs = bulk::OnCores(6);
    for (std::size_t run = 0; run < 300; ++run) {
        const std::size_t n = run % 37;
        std::vector<std::atomic<int>> ran(n);
        jobs.run(n, [&](std::size_t k) {
            if (k % 7 == run % 7) std::this_thread::sleep_for(std::chrono::microseconds(50));
            ran[k].fetch_add(1);
        });
        for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(ran[k].load(), 1) << "run " << run << " job " << k;
    }
}

TEST(Parts, ALargeBufferIsWipedOnceInPartsBeforeItGoes) {
    // Every byte wiped by the parts, and the allocator does not wipe it again.
    static std::mutex seen;
    static std::vector<std::pair<const unsigned char*, std::size_t>> wiped;
    utils::wipeObserver = [](const void* p, std::size_t n) {
        const std::lock_guard lock(seen);
        wiped.emplace_back(static_cast<const unsigned char*>(p), n);
    };
    SecureBytes buffer(utils::kLargeAllocation * 3 + 5, 's');
    const unsigned char* const start = buffer.data();
    const std::size_t size = buffer.capacity();
    bulk::WipeAndRelease(buffer, bulk::OnCores(3));
    utils::wipeObserver = nullptr;
    EXPECT_TRUE(buffer.empty());
    std::set<std::pair<const unsigned char*, std::size_t>> parts(wiped.begin(), wiped.end());
    std::size_t covered = 0;
    for (const auto& [p, n] : parts) {
        EXPECT_EQ(p, start + covered);
        covered += n;
    }
    EXPECT_EQ(covered, size);
    EXPECT_EQ(parts.size(), wiped.size()) << "a byte wiped twice";
    // Any other large buffer is still wiped as it goes, by the allocator.
    utils::wipeObserver = [](const void* p, std::size_t n) {
        const std::lock_guard lock(seen);
        wiped.emplace_back(static_cast<const unsigned char*>(p), n);
    };
    wiped.clear();
    const unsigned char* other = nullptr;
    std::size_t otherSize = 0;
    {
        SecureBytes secret(utils::kLargeAllocation + 1, 's');
        other = secret.data();
        otherSize = secret.capacity();
    }
    utils::wipeObserver = nullptr;
    EXPECT_EQ(wiped, (std::vector<std::pair<const unsigned char*, std::size_t>>{{other, otherSize}}));
}
