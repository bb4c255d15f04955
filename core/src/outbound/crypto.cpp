#include "outbound/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace clash::crypto {

namespace {

template <size_t N> std::array<uint8_t, N> digest(const EVP_MD *md, const void *data, size_t size)
{
    std::array<uint8_t, N> out{};
    unsigned int length = 0;
    if (EVP_Digest(data, size, out.data(), &length, md, nullptr) != 1 || length != N)
        throw std::runtime_error("digest failed");
    return out;
}

const EVP_CIPHER *cipherOf(AeadKind kind)
{
    switch (kind) {
    case AeadKind::Aes128Gcm:
        return EVP_aes_128_gcm();
    case AeadKind::Aes192Gcm:
        return EVP_aes_192_gcm();
    case AeadKind::Aes256Gcm:
        return EVP_aes_256_gcm();
    case AeadKind::Chacha20Poly1305:
        return EVP_chacha20_poly1305();
    }
    return nullptr;
}

} // namespace

std::array<uint8_t, 16> md5(const void *data, size_t size)
{
    return digest<16>(EVP_md5(), data, size);
}

std::array<uint8_t, 20> sha1(const void *data, size_t size)
{
    return digest<20>(EVP_sha1(), data, size);
}

std::array<uint8_t, 32> sha256(const void *data, size_t size)
{
    return digest<32>(EVP_sha256(), data, size);
}

Bytes hkdfSha1(const Bytes &key, const uint8_t *salt, size_t saltSize, std::string_view info, size_t length)
{
    Bytes out(length);
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (!ctx)
        throw std::runtime_error("HKDF unavailable");
    char digestName[] = "SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt), saltSize),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("HKDF failed");
    return out;
}

void randomBytes(uint8_t *out, size_t size)
{
    if (size && RAND_bytes(out, int(size)) != 1)
        throw std::runtime_error("no random bytes");
}

size_t aeadKeySize(AeadKind kind)
{
    switch (kind) {
    case AeadKind::Aes128Gcm:
        return 16;
    case AeadKind::Aes192Gcm:
        return 24;
    case AeadKind::Aes256Gcm:
    case AeadKind::Chacha20Poly1305:
        return 32;
    }
    return 0;
}

Aead::Aead(AeadKind kind, const uint8_t *key, bool encrypt)
{
    m_ctx = EVP_CIPHER_CTX_new();
    if (!m_ctx)
        throw std::bad_alloc();
    if (EVP_CipherInit_ex(m_ctx, cipherOf(kind), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_AEAD_SET_IVLEN, int(kAeadNonceSize), nullptr) != 1 ||
        EVP_CipherInit_ex(m_ctx, nullptr, nullptr, key, nullptr, -1) != 1) {
        EVP_CIPHER_CTX_free(m_ctx);
        throw std::runtime_error("cipher setup failed");
    }
}

Aead::~Aead()
{
    EVP_CIPHER_CTX_free(m_ctx);
}

Aead::Aead(Aead &&other) noexcept : m_ctx(other.m_ctx)
{
    other.m_ctx = nullptr;
}

Aead &Aead::operator=(Aead &&other) noexcept
{
    std::swap(m_ctx, other.m_ctx);
    return *this;
}

void Aead::seal(const uint8_t *nonce, const uint8_t *in, size_t size, uint8_t *out, const uint8_t *aad,
                size_t aadSize)
{
    int length = 0;
    bool ok = EVP_CipherInit_ex(m_ctx, nullptr, nullptr, nullptr, nonce, -1) == 1;
    if (ok && aadSize)
        ok = EVP_CipherUpdate(m_ctx, nullptr, &length, aad, int(aadSize)) == 1;
    if (ok && size)
        ok = EVP_CipherUpdate(m_ctx, out, &length, in, int(size)) == 1;
    ok = ok && EVP_CipherFinal_ex(m_ctx, out + size, &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagSize), out + size) == 1;
    if (!ok)
        throw std::runtime_error("seal failed");
}

bool Aead::open(const uint8_t *nonce, const uint8_t *in, size_t size, uint8_t *out, const uint8_t *aad,
                size_t aadSize)
{
    if (size < kAeadTagSize)
        return false;
    const size_t body = size - kAeadTagSize;
    int length = 0;
    uint8_t tag[kAeadTagSize];
    std::memcpy(tag, in + body, kAeadTagSize);
    if (EVP_CipherInit_ex(m_ctx, nullptr, nullptr, nullptr, nonce, -1) != 1)
        return false;
    if (aadSize && EVP_CipherUpdate(m_ctx, nullptr, &length, aad, int(aadSize)) != 1)
        return false;
    if (body && EVP_CipherUpdate(m_ctx, out, &length, in, int(body)) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagSize), tag) != 1)
        return false;
    return EVP_CipherFinal_ex(m_ctx, out + body, &length) == 1;
}

uint8_t *PlainSink::place(size_t size)
{
    static uint8_t none;
    if (appendAll || (size > room - written && spill)) {
        const size_t before = spill->size();
        spill->resize(before + size);
        full = !appendAll;
        return size ? spill->data() + before : &none;
    }
    if (size > room - written) {
        full = true;
        return nullptr;
    }
    uint8_t *p = size ? out + written : &none;
    written += size;
    return p;
}

void PlainSink::unplace(size_t size)
{
    if (appendAll || full)
        spill->resize(spill->size() - size);
    else
        written -= size;
}

uint8_t *ScratchBuffer::reserve(size_t size)
{
    if (size > m_size) {
        m_data.reset(new uint8_t[size]);
        m_size = size;
    }
    return m_data.get();
}

std::array<uint8_t, 16> aes128EncryptBlock(const uint8_t *key, const uint8_t *block)
{
    std::array<uint8_t, 16> out{};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &length, block, 16) == 1 && length == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("AES block failed");
    return out;
}

namespace {

constexpr uint64_t kKeccakRounds[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};
// Rho's rotations and pi's lane order, walked as one cycle from lane 1.
constexpr int kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

inline uint64_t rotl(uint64_t x, int n)
{
    return (x << n) | (x >> (64 - n));
}

void keccakF1600(uint64_t a[25])
{
    for (uint64_t roundConstant : kKeccakRounds) {
        uint64_t c[5];
        for (int x = 0; x < 5; ++x)
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x) {
            const uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5)
                a[y + x] ^= d;
        }
        uint64_t carry = a[1];
        for (int i = 0; i < 24; ++i) {
            const int lane = kPi[i];
            const uint64_t next = a[lane];
            a[lane] = rotl(carry, kRho[i]);
            carry = next;
        }
        for (int y = 0; y < 25; y += 5) {
            uint64_t row[5];
            for (int x = 0; x < 5; ++x)
                row[x] = a[y + x];
            for (int x = 0; x < 5; ++x)
                a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
        }
        a[0] ^= roundConstant;
    }
}

// Lanes are little-endian whatever the machine's order.
inline void xorByte(uint64_t state[25], size_t index, uint8_t byte)
{
    state[index / 8] ^= uint64_t(byte) << (8 * (index % 8));
}

} // namespace

Shake128Stream::Shake128Stream(const uint8_t *seed, size_t size)
{
    size_t used = 0;
    for (size_t i = 0; i < size; ++i) {
        xorByte(m_state, used, seed[i]);
        if (++used == kRate) {
            keccakF1600(m_state);
            used = 0;
        }
    }
    // SHAKE's domain bits and the sponge's final padding bit.
    xorByte(m_state, used, 0x1f);
    xorByte(m_state, kRate - 1, 0x80);
}

void Shake128Stream::squeeze()
{
    keccakF1600(m_state);
    for (size_t i = 0; i < kRate; ++i)
        m_block[i] = uint8_t(m_state[i / 8] >> (8 * (i % 8)));
    m_pos = 0;
}

uint16_t Shake128Stream::nextUint16()
{
    uint8_t bytes[2];
    for (uint8_t &byte : bytes) {
        if (m_pos == kRate)
            squeeze();
        byte = m_block[m_pos++];
    }
    return uint16_t((bytes[0] << 8) | bytes[1]);
}

} // namespace clash::crypto
