// The floor of the reading side, for bench/compare.sh: what decrypting an encrypted env
// file costs when nothing is checked. One thread: read the file whole, decode base64
// through a table, decrypt with Nettle's CFB-128 mode, write the bytes to standard
// output, wipe. The key is the benchmark's own (mask 00).
// Usage: floor_decrypt FILE HEX-KEY > out
#include <nettle/aes.h>
#include <nettle/cfb.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3 || std::strlen(argv[2]) != 64) return 2;
    FILE* f = std::fopen(argv[1], "rb");
    if (!f) return 1;
    std::vector<unsigned char> text;
    std::fseek(f, 0, SEEK_END);
    text.resize(static_cast<std::size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(text.data(), 1, text.size(), f) != text.size()) return 1;
    std::fclose(f);

    signed char table[256];
    std::memset(table, -1, sizeof table);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    std::size_t n = text.size();
    while (n > 0 && (text[n - 1] == '=' || text[n - 1] == '\n')) --n;
    std::vector<unsigned char> raw(n / 4 * 3 + 3);
    std::size_t out = 0;
    unsigned bits = 0, count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int v = table[text[i]];
        if (v < 0) return 1;
        bits = (bits << 6) | static_cast<unsigned>(v);
        if (++count == 4) {
            raw[out++] = static_cast<unsigned char>(bits >> 16);
            raw[out++] = static_cast<unsigned char>(bits >> 8);
            raw[out++] = static_cast<unsigned char>(bits);
            bits = count = 0;
        }
    }
    if (count == 3)
        raw[out++] = static_cast<unsigned char>(bits >> 10), raw[out++] = static_cast<unsigned char>(bits >> 2);
    if (count == 2) raw[out++] = static_cast<unsigned char>(bits >> 4);
    if (out < 16) return 1;

    unsigned char key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<unsigned char>(std::stoi(std::string(argv[2] + 2 * i, 2), nullptr, 16));
    aes256_ctx ctx;
    aes256_set_encrypt_key(&ctx, key);
    unsigned char iv[16];
    std::memcpy(iv, raw.data(), 16);
    cfb_decrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes256_encrypt), 16, iv, out - 16, raw.data() + 16,
                raw.data() + 16);
    for (std::size_t done = 16; done < out;) {
        const ssize_t w = ::write(1, raw.data() + done, out - done);
        if (w <= 0) return 1;
        done += static_cast<std::size_t>(w);
    }
    explicit_bzero(raw.data(), raw.size());
    explicit_bzero(text.data(), text.size());
    explicit_bzero(&ctx, sizeof ctx);
    explicit_bzero(key, sizeof key);
    return 0;
}
