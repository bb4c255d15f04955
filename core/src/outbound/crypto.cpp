/*
 * Wraps OpenSSL for digests, key derivation, random bytes and authenticated encryption, and adds
 * output buffers and a SHAKE128 stream of its own. An Aead is keyed once in its constructor, and
 * each seal or open then only sets a new nonce. OpenSSL failures throw, except in open, which
 * reports them as false just like a wrong tag. PlainSink decides where opened plaintext lands, and
 * its state links each place to a following unplace. The SHAKE128 stream absorbs its seed on
 * construction and permutes again whenever its block is used up.
 */
#include "outbound/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace clash::crypto {

namespace {

// N must be the digest's own output size: OpenSSL writes that many bytes whatever N is, and the
// length check runs only after the write.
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
    // The context keeps its own reference to the algorithm, so this one can go at once; freeing
    // null does nothing.
    EVP_KDF_free(kdf);
    if (!ctx)
        throw std::runtime_error("HKDF unavailable");
    char digestName[] = "SHA1";
    // The parameters only point at the caller's memory, which must stay alive until the derive
    // call returns. The casts are needed because OSSL_PARAM has no const form; the inputs are only
    // read. A length of 0 for the digest name means it is measured as a C string.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt), saltSize),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    // The result is kept so that the context is freed before a failure throws.
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("HKDF failed");
    return out;
}

void randomBytes(uint8_t *out, size_t size)
{
    // The count is passed as an int, so size must fit one.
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
    // The order matters: the cipher first, then its nonce length, and the key last. The -1 keeps
    // the direction chosen in the first call.
    if (EVP_CipherInit_ex(m_ctx, cipherOf(kind), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_AEAD_SET_IVLEN, int(kAeadNonceSize), nullptr) != 1 ||
        EVP_CipherInit_ex(m_ctx, nullptr, nullptr, key, nullptr, -1) != 1) {
        // A constructor that throws never runs its destructor, so the context is freed here.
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
    // The old context moves to other and is freed with it, which also makes self-assignment
    // harmless.
    std::swap(m_ctx, other.m_ctx);
    return *this;
}

void Aead::seal(const uint8_t *nonce, const uint8_t *in, size_t size, uint8_t *out, const uint8_t *aad,
                size_t aadSize)
{
    int length = 0;
    // Null cipher and key keep the existing key schedule, and only the nonce changes. The caller
    // must never repeat a nonce under one key.
    bool ok = EVP_CipherInit_ex(m_ctx, nullptr, nullptr, nullptr, nonce, -1) == 1;
    // A null output marks the bytes as associated data: authenticated, not encrypted, and required
    // before the payload.
    if (ok && aadSize)
        ok = EVP_CipherUpdate(m_ctx, nullptr, &length, aad, int(aadSize)) == 1;
    if (ok && size)
        ok = EVP_CipherUpdate(m_ctx, out, &length, in, int(size)) == 1;
    // Finishing must come before the tag can be read. 100 bytes in give 100 of ciphertext and the
    // tag at out + 100; an empty message gives the tag alone.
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
    // 116 bytes in mean a body of 100 and a tag of 16.
    const size_t body = size - kAeadTagSize;
    int length = 0;
    uint8_t tag[kAeadTagSize];
    std::memcpy(tag, in + body, kAeadTagSize);
    if (EVP_CipherInit_ex(m_ctx, nullptr, nullptr, nullptr, nonce, -1) != 1)
        return false;
    if (aadSize && EVP_CipherUpdate(m_ctx, nullptr, &length, aad, int(aadSize)) != 1)
        return false;
    // Plaintext is written before the tag is checked, so after a false result the contents of out
    // must not be used.
    if (body && EVP_CipherUpdate(m_ctx, out, &length, in, int(body)) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagSize), tag) != 1)
        return false;
    // The tag comparison happens in this call.
    return EVP_CipherFinal_ex(m_ctx, out + body, &length) == 1;
}

uint8_t *PlainSink::place(size_t size)
{
    // Gives empty chunks a non-null address, since null tells the caller to wait.
    static uint8_t none;
    // written never exceeds room, so the subtraction cannot wrap. With room 100 and written 60, a
    // chunk of 50 exceeds the 40 left and goes to spill, setting full. The returned pointer holds
    // only until spill is next resized. appendAll requires a spill.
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
    // The same flags tell which buffer the last place used, so this must run before another place
    // and with the same size.
    if (appendAll || full)
        spill->resize(spill->size() - size);
    else
        written -= size;
}

uint8_t *ScratchBuffer::reserve(size_t size)
{
    if (size > m_size) {
        // Growing drops the old contents and invalidates earlier pointers. Plain new leaves the
        // bytes uninitialised, where make_unique would clear them.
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
    // ECB on one block needs no IV, and the single update already yields all 16 bytes, so no final
    // call follows.
    const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &length, block, 16) == 1 && length == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("AES block failed");
    return out;
}

namespace {

// One constant per round, used in this order.
constexpr uint64_t kKeccakRounds[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};
constexpr uint64_t rotl(uint64_t x, int n)
{
    // n must be 1 to 63, as a shift by 64 is undefined; the lane with no rotation is therefore
    // copied without this call.
    return (x << n) | (x >> (64 - n));
}

void keccakF1600(uint64_t a[25])
{
    // Theta, rho and pi fused into one pass with constant lanes, so that the compiler keeps the
    // state in registers (as loops over x mod 5 it ran five times slower than OpenSSL's).
    for (uint64_t roundConstant : kKeccakRounds) {
        // The parity of each column; lane (x, y) is a[x + 5 * y].
        const uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
        const uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
        const uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
        const uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
        const uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
        // Each column is mixed with the parity of its left neighbour and the rotated parity of its
        // right one.
        const uint64_t d0 = c4 ^ rotl(c1, 1);
        const uint64_t d1 = c0 ^ rotl(c2, 1);
        const uint64_t d2 = c1 ^ rotl(c3, 1);
        const uint64_t d3 = c2 ^ rotl(c4, 1);
        const uint64_t d4 = c3 ^ rotl(c0, 1);
        uint64_t b[25];
        // Lane (x, y) moves to (y, 2x + 3y), both mod 5: a[1] is (1, 0) and lands at (0, 2), which
        // is b[10].
        b[0] = a[0] ^ d0;
        b[10] = rotl(a[1] ^ d1, 1);
        b[20] = rotl(a[2] ^ d2, 62);
        b[5] = rotl(a[3] ^ d3, 28);
        b[15] = rotl(a[4] ^ d4, 27);
        b[16] = rotl(a[5] ^ d0, 36);
        b[1] = rotl(a[6] ^ d1, 44);
        b[11] = rotl(a[7] ^ d2, 6);
        b[21] = rotl(a[8] ^ d3, 55);
        b[6] = rotl(a[9] ^ d4, 20);
        b[7] = rotl(a[10] ^ d0, 3);
        b[17] = rotl(a[11] ^ d1, 10);
        b[2] = rotl(a[12] ^ d2, 43);
        b[12] = rotl(a[13] ^ d3, 25);
        b[22] = rotl(a[14] ^ d4, 39);
        b[23] = rotl(a[15] ^ d0, 41);
        b[8] = rotl(a[16] ^ d1, 45);
        b[18] = rotl(a[17] ^ d2, 15);
        b[3] = rotl(a[18] ^ d3, 21);
        b[13] = rotl(a[19] ^ d4, 8);
        b[14] = rotl(a[20] ^ d0, 18);
        b[24] = rotl(a[21] ^ d1, 2);
        b[9] = rotl(a[22] ^ d2, 61);
        b[19] = rotl(a[23] ^ d3, 56);
        b[4] = rotl(a[24] ^ d4, 14);
        // The nonlinear step works along rows of five. It reads only b, because writing in place
        // would feed changed lanes into later ones.
        a[0] = b[0] ^ (~b[1] & b[2]);
        a[1] = b[1] ^ (~b[2] & b[3]);
        a[2] = b[2] ^ (~b[3] & b[4]);
        a[3] = b[3] ^ (~b[4] & b[0]);
        a[4] = b[4] ^ (~b[0] & b[1]);
        a[5] = b[5] ^ (~b[6] & b[7]);
        a[6] = b[6] ^ (~b[7] & b[8]);
        a[7] = b[7] ^ (~b[8] & b[9]);
        a[8] = b[8] ^ (~b[9] & b[5]);
        a[9] = b[9] ^ (~b[5] & b[6]);
        a[10] = b[10] ^ (~b[11] & b[12]);
        a[11] = b[11] ^ (~b[12] & b[13]);
        a[12] = b[12] ^ (~b[13] & b[14]);
        a[13] = b[13] ^ (~b[14] & b[10]);
        a[14] = b[14] ^ (~b[10] & b[11]);
        a[15] = b[15] ^ (~b[16] & b[17]);
        a[16] = b[16] ^ (~b[17] & b[18]);
        a[17] = b[17] ^ (~b[18] & b[19]);
        a[18] = b[18] ^ (~b[19] & b[15]);
        a[19] = b[19] ^ (~b[15] & b[16]);
        a[20] = b[20] ^ (~b[21] & b[22]);
        a[21] = b[21] ^ (~b[22] & b[23]);
        a[22] = b[22] ^ (~b[23] & b[24]);
        a[23] = b[23] ^ (~b[24] & b[20]);
        a[24] = b[24] ^ (~b[20] & b[21]);
        a[0] ^= roundConstant;
    }
}

// Lanes are little-endian whatever the machine's order.
inline void xorByte(uint64_t state[25], size_t index, uint8_t byte)
{
    // Byte 167 falls in lane 20, shifted by 56 bits.
    state[index / 8] ^= uint64_t(byte) << (8 * (index % 8));
}

} // namespace

Shake128Stream::Shake128Stream(const uint8_t *seed, size_t size)
{
    size_t used = 0;
    for (size_t i = 0; i < size; ++i) {
        xorByte(m_state, used, seed[i]);
        // A full block is permuted at once, so used stays below kRate and the padding always has a
        // byte to go into.
        if (++used == kRate) {
            keccakF1600(m_state);
            used = 0;
        }
    }
    // SHAKE's domain bits and the sponge's final padding bit.
    xorByte(m_state, used, 0x1f);
    // If used is 167, both values meet in one byte as 0x9f. The padded block is not permuted here;
    // the first squeeze does that.
    xorByte(m_state, kRate - 1, 0x80);
}

void Shake128Stream::squeeze()
{
    // Permuting comes first, both to finish absorbing the seed and to move on from the previous
    // block. Only 21 of the 25 lanes are copied out.
    keccakF1600(m_state);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(m_block, m_state, kRate);
    } else {
        for (size_t i = 0; i < kRate; ++i)
            m_block[i] = uint8_t(m_state[i / 8] >> (8 * (i % 8)));
    }
    m_pos = 0;
}

uint16_t Shake128Stream::nextUint16()
{
    // The rate is even and bytes are taken in pairs, so a pair never straddles two blocks.
    static_assert(kRate % 2 == 0);
    // One block serves 84 values; m_pos starts at kRate, so the first call squeezes too.
    if (m_pos == kRate)
        squeeze();
    // Bytes 0x12, 0x34 give 0x1234.
    const uint16_t value = uint16_t((m_block[m_pos] << 8) | m_block[m_pos + 1]);
    m_pos += 2;
    return value;
}

} // namespace clash::crypto
