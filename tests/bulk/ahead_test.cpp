// Work on a second thread: an output's chunks made ahead, table pages mapped ahead, and
// the programs' small-block arena asked by two threads at once.
#include "common/bulk/ahead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "common/system/arena.hpp"
#include "support/test_support.hpp"

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>

#include <thread>
#endif

namespace {

// A chunk of size bytes of one value into buffer (grown to take it).
std::span<const unsigned char> fill(utils::SecureBytes& buffer, std::size_t size, unsigned char value) {
    if (buffer.size() < size) buffer.resize(size);
    std::memset(buffer.data(), value, size);
    return {buffer.data(), size};
}

}  // namespace

TEST(Alongside, ChunksComeInOrderEachWholeWhileTheNextIsMade) {
    // Chunk k is all the byte k (modulo 251); the caller reads each one whole while the
    // thread makes the next, and the last, larger than any before, grows its buffer. The
    // same when the caller makes them itself.
    for (const bool ahead : {true, false}) {
        constexpr unsigned kChunks = 300;
        unsigned made = 0;
        bulk::ChunksAhead chunks(
            [&made](utils::SecureBytes& buffer) -> std::span<const unsigned char> {
                if (made == kChunks) return {};
                const std::size_t size = made + 1 == kChunks ? std::size_t{1} << 20 : std::size_t{64} << 10;
                return fill(buffer, size, static_cast<unsigned char>(made++ % 251));
            },
            ahead);
        unsigned k = 0;
        for (auto chunk = chunks.Next(); !chunk.empty(); chunk = chunks.Next(), ++k) {
            ASSERT_LT(k, kChunks);
            const auto want = static_cast<unsigned char>(k % 251);
            ASSERT_TRUE(std::all_of(chunk.begin(), chunk.end(), [want](unsigned char b) { return b == want; })) << k;
            EXPECT_EQ(chunk.size(), k + 1 == kChunks ? std::size_t{1} << 20 : std::size_t{64} << 10);
        }
        EXPECT_EQ(k, kChunks) << ahead;
        EXPECT_TRUE(chunks.Next().empty());  // and stays at the end
    }
}

TEST(Alongside, ACallerThatLeavesEarlyEndsTheMaking) {
    // An output without end, of which the caller takes three chunks: the thread makes at
    // most the two after them, and leaving does not wait for more.
    std::atomic<unsigned> made = 0;
    {
        bulk::ChunksAhead chunks(
            [&made](utils::SecureBytes& buffer) { return fill(buffer, 16, static_cast<unsigned char>(made++)); });
        for (unsigned k = 0; k < 3; ++k) {
            const auto chunk = chunks.Next();
            ASSERT_EQ(chunk.size(), 16u);
            EXPECT_EQ(chunk[0], k);
        }
    }
    EXPECT_GE(made.load(), 3u);
    EXPECT_LE(made.load(), 4u);
}

#if !defined(_WIN32)
namespace {

// How many of the pages of a page-aligned range are mapped.
std::size_t pagesMapped(const unsigned char* p, std::size_t n) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((n + page - 1) / page);
    if (::mincore(const_cast<unsigned char*>(p), n, in.data()) != 0) return 0;
    return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}

struct Unmapped {
    explicit Unmapped(std::size_t n) : size(n), bytes(static_cast<unsigned char*>(utils::AllocateLarge(n, false))) {}
    ~Unmapped() { utils::FreeLarge(bytes, size); }
    std::size_t pages() const { return size / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
    std::size_t size;
    unsigned char* bytes;
};

}  // namespace

TEST(Alongside, PagesAreMappedWithoutTheirBytesChanging) {
    Unmapped fresh(1 << 20), written(1 << 20);
    ASSERT_EQ(pagesMapped(fresh.bytes, fresh.size), 0u);
    std::memset(written.bytes, 0xA5, written.size);
    ASSERT_TRUE(sys::MapPages(fresh.bytes, fresh.size));
    ASSERT_TRUE(sys::MapPages(written.bytes, written.size));
    EXPECT_EQ(pagesMapped(fresh.bytes, fresh.size), fresh.pages());
    EXPECT_TRUE(std::all_of(fresh.bytes, fresh.bytes + fresh.size, [](unsigned char b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(written.bytes, written.bytes + written.size, [](unsigned char b) { return b == 0xA5; }));
    // Only the whole pages inside a range: none for a range inside one page.
    Unmapped small(1 << 16);
    ASSERT_TRUE(sys::MapPages(small.bytes + 1, 100));
    EXPECT_EQ(pagesMapped(small.bytes, small.size), 0u);
}

TEST(Alongside, EveryPageOfEachTableIsMappedAhead) {
    // Two tables of sizes that are no multiple of a step, one starting off a page: every
    // whole page of each gets mapped while the caller does nothing (waited for up to a
    // minute: the mapping, not its speed, is what is tested).
    Unmapped large((std::size_t{9} << 20) + 4096 * 3), small((std::size_t{1} << 20) + 4096 * 5);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::span<unsigned char> tables[] = {{large.bytes, large.size}, {small.bytes + 100, small.size - 100}};
    bulk::PagesAhead ahead(tables);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while ((pagesMapped(large.bytes, large.size) < large.pages() ||
            pagesMapped(small.bytes + page, small.size - page) < small.pages() - 1) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pagesMapped(large.bytes, large.size), large.pages());
    EXPECT_EQ(pagesMapped(small.bytes + page, small.size - page), small.pages() - 1);
}
#endif

TEST(Alongside, TheWorkAfterTheMappingRunsUntilTheCallerLetsItEnd) {
    // On the mapping's thread once it is done; the object waits for it when it goes.
    std::vector<unsigned char> table(std::size_t{1} << 20);
    const std::span<unsigned char> tables[] = {table};
    sys::Progress let;
    std::atomic<bool> ran = false, ended = false;
    {
        bulk::PagesAhead ahead(tables, [&] {
            ran = true;
            let.WaitFor(1);
            ended = true;
        });
        ASSERT_TRUE(ahead.Started());
        let.RaiseTo(1);
    }
    EXPECT_TRUE(ran);
    EXPECT_TRUE(ended);
    // Tables of less than two steps take no thread: the work does not run.
    const std::span<unsigned char> small[] = {std::span<unsigned char>(table).first(4096)};
    bulk::PagesAhead none(small, [&] { ran = false; });
    EXPECT_FALSE(none.Started());
    EXPECT_TRUE(ran);
}

TEST(SmallBlocks, TwoThreadsNeverGetTheSameRoom) {
    constexpr std::size_t kAlign = sys::BumpArena::kAlign, kBlocks = 1 << 16;
    std::vector<unsigned char> storage(kBlocks * kAlign + kAlign);
    auto* const buffer = reinterpret_cast<unsigned char*>(
        (reinterpret_cast<std::uintptr_t>(storage.data()) + kAlign - 1) & ~std::uintptr_t{kAlign - 1});
    // Each thread asks for more blocks than the arena holds, both at once: between them
    // they get every block once, and nothing more (a few rounds, a race being a chance).
    for (int round = 0; round < 8; ++round) {
        sys::BumpArena arena(buffer, kBlocks * kAlign, kAlign);
        std::vector<void*> mine, theirs;
        mine.reserve(kBlocks);
        theirs.reserve(kBlocks);
        std::atomic<int> ready = 0;
        const auto take = [&](std::vector<void*>& got) {
            ++ready;
            while (ready.load() < 2) {
            }
            for (std::size_t i = 0; i < kBlocks; ++i)
                if (void* p = arena.Allocate(i % 2 ? kAlign : 1)) got.push_back(p);
        };
        {
            sys::Alongside other([&] { take(theirs); });
            ASSERT_TRUE(other.Started());
            take(mine);
        }
        std::set<void*> all(mine.begin(), mine.end());
        all.insert(theirs.begin(), theirs.end());
        ASSERT_EQ(mine.size() + theirs.size(), kBlocks) << round;
        ASSERT_EQ(all.size(), kBlocks) << round;
        for (void* p : all) ASSERT_TRUE(arena.Owns(p));
    }
}
