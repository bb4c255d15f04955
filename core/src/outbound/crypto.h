// The primitives the outbound protocols share, all on OpenSSL's EVP interfaces: digests, HKDF,
// random bytes and the two AEAD families (AES-GCM, ChaCha20-Poly1305) with a reusable context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace clash::crypto {

using Bytes = std::vector<uint8_t>;

std::array<uint8_t, 16> md5(const void *data, size_t size);
std::array<uint8_t, 20> sha1(const void *data, size_t size);
std::array<uint8_t, 32> sha256(const void *data, size_t size);
// RFC 5869 extract and expand with SHA-1.
Bytes hkdfSha1(const Bytes &key, const uint8_t *salt, size_t saltSize, std::string_view info, size_t length);
void randomBytes(uint8_t *out, size_t size);

enum class AeadKind { Aes128Gcm, Aes192Gcm, Aes256Gcm, Chacha20Poly1305 };
size_t aeadKeySize(AeadKind kind);
constexpr size_t kAeadTagSize = 16;
constexpr size_t kAeadNonceSize = 12;

// One key, one direction; each call takes its own 12-byte nonce. The key schedule is set up once.
class Aead {
public:
    Aead(AeadKind kind, const uint8_t *key, bool encrypt);
    ~Aead();
    Aead(const Aead &) = delete;
    Aead &operator=(const Aead &) = delete;
    Aead(Aead &&other) noexcept;
    Aead &operator=(Aead &&other) noexcept;

    bool valid() const { return m_ctx != nullptr; }
    // Writes size + 16 bytes (ciphertext, then tag) to `out`, which may equal `in`.
    void seal(const uint8_t *nonce, const uint8_t *in, size_t size, uint8_t *out, const uint8_t *aad = nullptr,
              size_t aadSize = 0);
    // `in` holds ciphertext and tag (size >= 16); writes size - 16 bytes. False when the tag is wrong.
    bool open(const uint8_t *nonce, const uint8_t *in, size_t size, uint8_t *out, const uint8_t *aad = nullptr,
              size_t aadSize = 0);

private:
    EVP_CIPHER_CTX *m_ctx = nullptr;
};

// Where opened chunks go: straight into the caller's buffer while they fit. The first chunk
// that does not fit goes to `spill` (then the call stops), or without a spill waits for the next
// call; with `appendAll` every chunk is appended to `spill`.
struct PlainSink {
    uint8_t *out = nullptr;
    size_t room = 0;
    std::vector<uint8_t> *spill = nullptr;
    bool appendAll = false;
    size_t written = 0;
    bool full = false; // stopped for lack of room
    // Room for the next chunk's `size` bytes, or null when it must wait.
    uint8_t *place(size_t size);
    // Takes back the last place() after a failed open.
    void unplace(size_t size);
};

// A reused output buffer, not zero-filled.
class ScratchBuffer {
public:
    uint8_t *reserve(size_t size);

private:
    std::unique_ptr<uint8_t[]> m_data;
    size_t m_size = 0;
};

// AES-128 on a single block, as VMess's auth id uses it.
std::array<uint8_t, 16> aes128EncryptBlock(const uint8_t *key, const uint8_t *block);

// SHAKE128 over a seed, read as an endless stream. OpenSSL 3.0 squeezes only once per context,
// so the sponge (Keccak-f[1600]) is kept here and squeezed one block at a time: the cost stays
// linear in the bytes taken however long the stream lives (a VMess body takes four per chunk).
class Shake128Stream {
public:
    explicit Shake128Stream(const uint8_t *seed, size_t size);
    uint16_t nextUint16(); // the next two bytes, big-endian

    static constexpr size_t kRate = 168; // bytes of output per permutation

private:
    void squeeze();
    uint64_t m_state[25] = {};
    uint8_t m_block[kRate] = {};
    size_t m_pos = kRate; // next byte of m_block; kRate: squeeze first
};

} // namespace clash::crypto
