// Base64: decoding garbage never fails badly; what decodes is canonical (it encodes
// back to the same text); encoding, whole or in pieces, decodes to the input.
#include <cstdlib>
#include <string>

#include "common/core/utils/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    utils::Base64Error err{};
    if (auto decoded = utils::Base64Decode(in, &err)) {
        if (utils::Base64Encode(utils::AsText(*decoded)) != in) std::abort();
    } else if (err.offset > in.size()) {
        std::abort();
    }
    std::string encoded = utils::Base64Encode(in);
    auto back = utils::Base64Decode(encoded);
    if (!back || utils::AsText(*back) != in) std::abort();
    std::string chunked(encoded.size(), '\0');
    utils::Base64EncodeChunk(data, size, reinterpret_cast<unsigned char*>(chunked.data()));
    if (chunked != encoded) std::abort();
    return 0;
}
