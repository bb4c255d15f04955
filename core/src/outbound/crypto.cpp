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

Shake128Stream::Shake128Stream(const uint8_t *seed, size_t size) : m_seed(seed, seed + size)
{
}

uint16_t Shake128Stream::nextUint16()
{
    if (m_pos + 2 > m_windowStart + m_window.size())
        refill();
    const uint8_t *p = m_window.data() + (m_pos - m_windowStart);
    m_pos += 2;
    return uint16_t((p[0] << 8) | p[1]);
}

void Shake128Stream::refill()
{
    // Doubling keeps the total work linear; the cap bounds what a long-lived stream holds.
    constexpr size_t kMinWindow = 1024;
    constexpr size_t kMaxWindow = 256 * 1024;
    const size_t window = std::clamp(m_pos, kMinWindow, kMaxWindow);
    const size_t end = m_pos + window;
    Bytes all(end);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, m_seed.data(), m_seed.size()) == 1 &&
                    EVP_DigestFinalXOF(ctx, all.data(), all.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("SHAKE128 failed");
    m_window.assign(all.begin() + long(m_pos), all.end());
    m_windowStart = m_pos;
}

} // namespace clash::crypto
