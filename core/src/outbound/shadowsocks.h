// Shadowsocks AEAD framing: the key from the password, a salt and a session key per direction,
// and the stream of sealed length-prefixed chunks. Pure byte transforms; the stream layer that
// carries them over a connection lives beside them.
#pragma once

#include "outbound/crypto.h"

#include <memory>
#include <string>
#include <vector>
#include <string_view>

namespace clash::ss {

struct Method {
    const char *name;
    crypto::AeadKind kind;
    size_t keySize; // also the salt's size
};

// The AEAD methods this core speaks; null for any other name.
const Method *findMethod(std::string_view name);

// The master key: MD5 chain over the password, as OpenSSL's EVP_BytesToKey with one round and no salt.
crypto::Bytes masterKey(std::string_view password, size_t keySize);
// A direction's session key from the master key and that direction's salt.
crypto::Bytes sessionKey(const crypto::Bytes &masterKey, const uint8_t *salt, size_t saltSize);

crypto::Bytes randomSalt(size_t size);

constexpr size_t kMaxPayload = 0x3FFF;
constexpr size_t kChunkOverhead = 2 + 2 * crypto::kAeadTagSize;

// The sending direction. The first bytes it produces are its salt.
class Encoder {
public:
    Encoder(const Method &method, const crypto::Bytes &masterKey);
    // With a given salt, for checks against known bytes.
    Encoder(const Method &method, const crypto::Bytes &masterKey, const crypto::Bytes &salt);
    // Appends `data` as sealed chunks (any size; split at kMaxPayload) to `out`.
    void seal(const uint8_t *data, size_t size, std::vector<uint8_t> &out);
    // The same into `out`, which holds at least sealedBound(size) bytes; returns the bytes written.
    size_t seal(const uint8_t *data, size_t size, uint8_t *out);
    size_t sealedBound(size_t size) const;
    const crypto::Bytes &salt() const { return m_salt; }

private:
    crypto::Bytes m_salt;
    bool m_saltSent = false;
    crypto::Aead m_aead;
    uint8_t m_nonce[crypto::kAeadNonceSize] = {};
};

// The receiving direction: takes the peer's bytes in pieces of any size.
class Decoder {
public:
    Decoder(const Method &method, const crypto::Bytes &masterKey);
    // Appends the plaintext of every complete chunk to `out`. False once the bytes fail
    // authentication or break the framing; the stream is then unusable.
    bool feed(const uint8_t *data, size_t size, std::vector<uint8_t> &out);
    // Opens chunks into `sink` until it is full; returns the bytes of `data` used (the rest is
    // for the next call), or npos on failure.
    size_t open(const uint8_t *data, size_t size, crypto::PlainSink &sink);
    bool failed() const { return m_failed; }
    // Bytes held while waiting for the rest of a salt or chunk.
    size_t pending() const { return m_pending.size(); }

private:
    // Bytes of the next salt, sealed length or sealed payload.
    size_t unitSize() const;
    // Consumes what it can from [data, data+size); returns the bytes used, or npos on failure.
    size_t consume(const uint8_t *data, size_t size, crypto::PlainSink &sink);
    Method m_method;
    crypto::Bytes m_masterKey;
    std::unique_ptr<crypto::Aead> m_aead; // after the salt
    uint8_t m_nonce[crypto::kAeadNonceSize] = {};
    size_t m_payloadSize = 0; // of the chunk whose length was read; 0 while reading a length
    std::vector<uint8_t> m_pending;
    bool m_failed = false;
};

} // namespace clash::ss
