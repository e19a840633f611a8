// Base64: decoding garbage never fails badly; what decodes is canonical (it encodes
// back to the same text); encoding, whole or in pieces, decodes to the input; the
// vector decoder agrees with the byte-wise one on every input, at every offset from an
// aligned start, in a buffer of exactly the text's size (result, bytes and error offset).
#include <cstdlib>
#include <cstring>
#include <memory>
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

    // The input itself, and its encoding with one byte changed (so that the vector steps
    // run over long valid text before they meet a foreign byte).
    std::string changed = encoded;
    if (!changed.empty()) changed[size % changed.size()] = static_cast<char>(size > 0 ? data[0] : '!');
    for (std::string_view text : {in, std::string_view(encoded), std::string_view(changed)}) {
        std::unique_ptr<unsigned char[]> scalar(new unsigned char[text.size() + 1]);
        std::memcpy(scalar.get(), text.data(), text.size());
        utils::Base64Error scalarErr{};
        const auto want = utils::Base64DecodeInPlaceScalar(scalar.get(), text.size(), &scalarErr);
        for (std::size_t offset = 0; offset < 16; ++offset) {
            // Exactly offset + size bytes, so that a read past the text is caught.
            std::unique_ptr<unsigned char[]> buf(new unsigned char[offset + text.size() + (text.empty() ? 1 : 0)]);
            unsigned char* at = buf.get() + offset;
            std::memcpy(at, text.data(), text.size());
            utils::Base64Error vecErr{};
            const auto got = utils::Base64DecodeInPlace(at, text.size(), &vecErr);
            if (got != want) std::abort();
            if (!got && vecErr.offset != scalarErr.offset) std::abort();
            if (got && std::memcmp(at, scalar.get(), *got) != 0) std::abort();
            // The text offset bytes into the buffer, its bytes written from its start.
            std::memcpy(at, text.data(), text.size());
            utils::Base64Error skipErr{};
            const auto skipped = utils::Base64DecodeInPlace(buf.get(), offset, text.size(), &skipErr);
            if (skipped != want) std::abort();
            if (!skipped && skipErr.offset != scalarErr.offset) std::abort();
            if (skipped && std::memcmp(buf.get(), scalar.get(), *skipped) != 0) std::abort();
        }
    }
    return 0;
}
