// VMess with the AEAD request header (alterId 0): keys, the sealed request head, the body's
// chunk framing in both directions and the response header. Pure byte transforms; the stream
// layer that carries them over a connection lives beside them.
#pragma once

#include "outbound/crypto.h"

#include <array>
#include <initializer_list>
#include <memory>
#include <string_view>

namespace clash {
struct Target;
}

namespace clash::vmess {

using Key16 = std::array<uint8_t, 16>;

Key16 commandKey(const Key16 &uuid);

// The nested HMAC-SHA256 key derivation: each path item keys an HMAC whose hash is the level below.
std::array<uint8_t, 32> kdf(const uint8_t *key, size_t keySize, std::initializer_list<std::string_view> path);

enum class Security : uint8_t { Aes128Gcm = 0x03, Chacha20Poly1305 = 0x04, None = 0x05 };
// The profile's `cipher`: auto, aes-128-gcm, chacha20-poly1305, none. False for any other.
bool parseSecurity(std::string_view name, Security &out);

constexpr uint8_t kOptionChunked = 0x01;
constexpr uint8_t kOptionMasking = 0x04;
constexpr uint8_t kOptionPadding = 0x08;

// The random parts of a request, drawn per connection (fixed only in checks).
struct RequestSecrets {
    Key16 reqIV{};
    Key16 reqKey{};
    uint8_t check = 0; // V: the response must echo it
    uint8_t options = kOptionChunked | kOptionMasking | kOptionPadding;
    Security security = Security::Aes128Gcm;
    std::array<uint8_t, 4> authRandom{};
    std::array<uint8_t, 8> connectionNonce{};
    uint8_t paddingSize = 0; // 0..15 random bytes inside the header
    static RequestSecrets random(Security security);
};

// The header's plaintext: version, keys, options, command 0x01 (TCP), target, padding, FNV-1a.
// False when the target cannot be written (an empty or overlong name).
bool requestHeaderPlain(const RequestSecrets &secrets, const Target &target, crypto::Bytes &out);
// What the client sends before its body: auth id, sealed length, connection nonce, sealed header;
// empty when the target cannot be written.
crypto::Bytes sealRequestHeader(const Key16 &cmdKey, const RequestSecrets &secrets, const Target &target,
                                int64_t unixSeconds);

// The response direction's keys and IV, derived from the request's.
struct ResponseKeys {
    Key16 key{};
    Key16 iv{};
    uint8_t check = 0;
};
ResponseKeys responseKeys(const RequestSecrets &secrets);

// The sealed response header at the front of `data`: the total size it needs when more bytes must
// come, 0 when it parsed (setting `consumed`), -1 when the bytes are not this session's answer.
long parseResponseHeader(const ResponseKeys &keys, const uint8_t *data, size_t size, size_t &consumed);

// Body framing shared by both directions: a chunk is L(2), packet, padding; L masked and padded
// by the SHAKE128 stream of the direction's IV.
class ChunkCodec {
public:
    ChunkCodec(Security security, const Key16 &key, const Key16 &iv, uint8_t options, bool encrypt);
    size_t overhead() const { return m_security == Security::None ? 0 : crypto::kAeadTagSize; }

protected:
    // The padding size (taken first), then the mask for the chunk's length.
    void nextShape(size_t &padding, uint16_t &mask);
    void nonce(uint8_t *out);
    Security m_security;
    uint8_t m_options;
    std::unique_ptr<crypto::Aead> m_aead;
    Key16 m_iv;
    uint16_t m_count = 0;
    crypto::Shake128Stream m_mask;
};

class BodyWriter : public ChunkCodec {
public:
    BodyWriter(Security security, const Key16 &key, const Key16 &iv, uint8_t options);
    // Appends `data` as chunks (split as needed) to `out`; an empty `data` writes nothing.
    void seal(const uint8_t *data, size_t size, std::vector<uint8_t> &out);
    // The chunk with an empty payload that ends the direction.
    void sealEnd(std::vector<uint8_t> &out);
    // The same into `out`, which holds at least sealedBound(size) bytes; returns the bytes written.
    size_t seal(const uint8_t *data, size_t size, uint8_t *out);
    size_t sealEnd(uint8_t *out);
    // Padding makes the exact size known only while sealing.
    size_t sealedBound(size_t size) const;
    static constexpr size_t kMaxPayload = 8192;

private:
    size_t sealOne(const uint8_t *data, size_t size, uint8_t *out);
};

class BodyReader : public ChunkCodec {
public:
    BodyReader(Security security, const Key16 &key, const Key16 &iv, uint8_t options);
    // Appends the payload of every complete chunk to `out`. False once the bytes fail
    // authentication or framing. After the empty end chunk, `finished()` and further bytes are ignored.
    bool feed(const uint8_t *data, size_t size, std::vector<uint8_t> &out);
    // Opens chunks into `sink` until it is full; returns the bytes of `data` used (the rest is
    // for the next call), or npos on failure.
    size_t open(const uint8_t *data, size_t size, crypto::PlainSink &sink);
    bool finished() const { return m_finished; }
    bool failed() const { return m_failed; }
    size_t pending() const { return m_pending.size(); }

private:
    size_t consume(const uint8_t *data, size_t size, crypto::PlainSink &sink);
    std::vector<uint8_t> m_pending;
    size_t m_chunkSize = 0; // bytes after L of the chunk being read; 0 while reading L
    size_t m_padding = 0;
    bool m_haveLength = false;
    bool m_finished = false;
    bool m_failed = false;
};

// Response body reader and request body writer for a session.
BodyWriter requestWriter(const RequestSecrets &secrets);
BodyReader responseReader(const RequestSecrets &secrets);

} // namespace clash::vmess
