// CFB-128 round trip: key (32 bytes) and IV (16) from the input's start, the rest as
// data; decryption gives the data back, and a prefix encrypts to a prefix.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/core/utils/aes.hpp"
#include "common/core/utils/cfb.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 48) return 0;
    auto block = utils::AesBlock::Create(std::span<const unsigned char>(data, 32));
    if (!block) std::abort();
    const unsigned char* iv = data + 32;
    std::string plain(reinterpret_cast<const char*>(data + 48), size - 48);
    std::string ct = plain;
    auto* p = reinterpret_cast<unsigned char*>(ct.data());
    utils::CfbEncrypt(**block, iv, p, ct.size());
    std::string half = plain.substr(0, plain.size() / 2);
    utils::CfbEncrypt(**block, iv, reinterpret_cast<unsigned char*>(half.data()), half.size());
    if (ct.compare(0, half.size(), half) != 0) std::abort();
    utils::CfbDecrypt(**block, iv, p, ct.size());
    if (ct != plain) std::abort();
    return 0;
}
