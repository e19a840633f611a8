// Microbenchmarks of the cipher package: the CFB-128 layer, base64 encoding and the
// whole EncryptAES, in bytes per second at 1 KiB, 1 MiB and 64 MiB.
#include <benchmark/benchmark.h>

#include <string>

#include "common/core/utils/aes.hpp"
#include "common/core/utils/base64.hpp"
#include "common/core/utils/cfb.hpp"
#include "common/core/utils/cipher.hpp"

namespace {

constexpr char kBenchMaterial[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// Apply calls this once per benchmark. Each Arg becomes a separate run whose size the body reads
// as state.range(0): 1024, 1048576 and 67108864 bytes.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(1 << 10)->Arg(1 << 20)->Arg(64 << 20); }

// The block and the buffer are made before the loop, so the timing covers only CfbEncrypt. It
// works in place, so a pass encrypts what the last one left; the length, and so the amount of
// work, stays the same.
void BM_Cfb128Encrypt(benchmark::State& state) {
    unsigned char key[32] = {1, 2, 3};
    auto block = utils::AesBlock::Create(key);
    std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    unsigned char iv[16] = {};
    for (auto _ : state) {
        utils::CfbEncrypt(**block, iv, reinterpret_cast<unsigned char*>(data.data()), data.size());
        // Makes the buffer's address count as used, so that the compiler cannot drop work whose
        // result nobody reads.
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Cfb128Encrypt)->Apply(sizes);

void BM_Cfb128Decrypt(benchmark::State& state) {
    unsigned char key[32] = {1, 2, 3};
    auto block = utils::AesBlock::Create(key);
    std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    unsigned char iv[16] = {};
    for (auto _ : state) {
        utils::CfbDecrypt(**block, iv, reinterpret_cast<unsigned char*>(data.data()), data.size());
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Cfb128Decrypt)->Apply(sizes);

// Decoding overwrites its own input, so every pass needs the encoded text again; text keeps the
// master copy that buf is restored from.
void BM_Base64DecodeInPlace(benchmark::State& state) {
    const std::string text = utils::Base64Encode(std::string(static_cast<std::size_t>(state.range(0)), 'x'));
    std::string buf = text;
    for (auto _ : state) {
        auto n = utils::Base64DecodeInPlace(reinterpret_cast<unsigned char*>(buf.data()), buf.size());
        benchmark::DoNotOptimize(n);
        // The restoring copy is as long as the input and would distort the rate if it were timed.
        state.PauseTiming();
        buf = text;
        state.ResumeTiming();
    }
    // Counts the base64 characters read, not the decoded bytes, so this rate is not directly
    // comparable with those based on state.range(0).
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Base64DecodeInPlace)->Apply(sizes);

void BM_Base64EncodeInPlace(benchmark::State& state) {
    std::size_t n = static_cast<std::size_t>(state.range(0));
    // Sized for the encoded result, because the output grows inside the buffer that holds the n
    // input bytes at its start.
    std::string buf(utils::Base64EncodedLength(n), 'x');
    for (auto _ : state) {
        utils::Base64EncodeInPlace(reinterpret_cast<unsigned char*>(buf.data()), n);
        benchmark::DoNotOptimize(buf.data());
        state.PauseTiming();
        // Only the first n bytes are input to the next pass, so the rest of the buffer can keep
        // old output.
        std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), 'x');
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64EncodeInPlace)->Apply(sizes);

// Input and output are separate here, so nothing has to be restored and the timer never pauses.
void BM_Base64EncodeChunk(benchmark::State& state) {
    std::size_t n = static_cast<std::size_t>(state.range(0));
    std::string in(n, 'x'), out(utils::Base64EncodedLength(n), '\0');
    for (auto _ : state) {
        utils::Base64EncodeChunk(reinterpret_cast<const unsigned char*>(in.data()), n,
                                 reinterpret_cast<unsigned char*>(out.data()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64EncodeChunk)->Apply(sizes);

// The cipher is built once, outside the timing, while each pass makes a new result. The rate
// counts plaintext bytes, not the size of that result.
void BM_EncryptAES(benchmark::State& state) {
    auto cipher = utils::NewCipherWithKeyMaterial(kBenchMaterial, "00");
    std::string plain(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        auto out = cipher->EncryptAES(utils::AsBytes(plain));
        benchmark::DoNotOptimize(out->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptAES)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
