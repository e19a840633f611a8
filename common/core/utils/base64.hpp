// Base64 (RFC 4648, standard alphabet, "=" padding): encode and strict decode.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/utils/secure_bytes.hpp"

namespace utils {

constexpr std::size_t Base64EncodedLength(std::size_t n) { return (n + 2) / 3 * 4; }

// Encodes buf[0, n) in place; buf must have room for Base64EncodedLength(n) bytes.
void Base64EncodeInPlace(unsigned char* buf, std::size_t n) noexcept;

// Encodes in[0, n) to out, which has room for Base64EncodedLength(n) bytes. Chunks
// of a longer text, all but the last a multiple of 3 bytes long, encode to pieces
// that join to the text's encoding.
void Base64EncodeChunk(const unsigned char* in, std::size_t n, unsigned char* out) noexcept;

std::string Base64Encode(std::string_view bytes);

// Strict: length a multiple of 4, padding only at the end, unused bits zero.
// On failure gives the offset of the first offending character.
struct Base64Error {
    std::size_t offset;
};
std::optional<SecureBytes> Base64Decode(std::string_view text, Base64Error* error = nullptr);
// The same in place: buf[0, n) holds the text and afterwards the bytes, whose number
// is given back.
std::optional<std::size_t> Base64DecodeInPlace(unsigned char* buf, std::size_t n,
                                               Base64Error* error = nullptr) noexcept;
// The same for a text that starts skip bytes into buf: buf[skip, skip + n) holds the text,
// and afterwards buf[0, ...) the bytes (offsets of errors count from the text's start).
std::optional<std::size_t> Base64DecodeInPlace(unsigned char* buf, std::size_t skip, std::size_t n,
                                               Base64Error* error) noexcept;
// The same from text[0, n) to out, which has room for n / 4 * 3 bytes (a part of a longer
// text on its own: a multiple of 4 characters, padding only where it is the text's end).
std::optional<std::size_t> Base64DecodeTo(const unsigned char* text, std::size_t n, unsigned char* out,
                                          Base64Error* error = nullptr) noexcept;
// The same, byte by byte only: what the vector steps of the one above must agree with.
std::optional<std::size_t> Base64DecodeInPlaceScalar(unsigned char* buf, std::size_t n,
                                                     Base64Error* error = nullptr) noexcept;

// The offset of the first byte of text that is neither of the alphabet nor "=", or the
// text's size when there is none.
std::size_t Base64FirstForeign(std::string_view text) noexcept;

}  // namespace utils
