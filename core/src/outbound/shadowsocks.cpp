/*
 * Seals a byte stream into authenticated chunks and opens it again, without touching a connection.
 * The encoder puts its salt ahead of its first output, then writes each chunk as a sealed two-byte
 * length and a sealed payload; the decoder derives its key from that salt and then alternates
 * between the two. Both sides advance a nonce after each sealed piece, so chunks must be opened in
 * the order they were sealed, with none skipped or repeated. A piece cut at the end of the input
 * waits in the decoder for the next call, and one failure ends the decoder for good.
 */
#include "outbound/shadowsocks.h"

#include <algorithm>
#include <cstring>

namespace clash::ss {

namespace {

constexpr Method kMethods[] = {
    {"aes-128-gcm", crypto::AeadKind::Aes128Gcm, 16},
    {"aes-192-gcm", crypto::AeadKind::Aes192Gcm, 24},
    {"aes-256-gcm", crypto::AeadKind::Aes256Gcm, 32},
    {"chacha20-ietf-poly1305", crypto::AeadKind::Chacha20Poly1305, 32},
};

// The nonce is a little-endian counter.
void increment(uint8_t *nonce)
{
    // The carry moves on only when a byte wraps to zero: ff 00 becomes 00 01.
    for (size_t i = 0; i < crypto::kAeadNonceSize; ++i) {
        if (++nonce[i] != 0)
            break;
    }
}

} // namespace

const Method *findMethod(std::string_view name)
{
    for (const auto &method : kMethods) {
        if (name == method.name)
            return &method;
    }
    return nullptr;
}

// The first round hashes the password alone, each later one the previous digest followed by the
// password. A 24-byte key takes two rounds, 32 bytes in all, and is cut to size.
crypto::Bytes masterKey(std::string_view password, size_t keySize)
{
    crypto::Bytes key;
    crypto::Bytes block;
    while (key.size() < keySize) {
        block.insert(block.end(), password.begin(), password.end());
        const auto d = crypto::md5(block.data(), block.size());
        key.insert(key.end(), d.begin(), d.end());
        block.assign(d.begin(), d.end());
    }
    key.resize(keySize);
    return key;
}

crypto::Bytes sessionKey(const crypto::Bytes &masterKey, const uint8_t *salt, size_t saltSize)
{
    return crypto::hkdfSha1(masterKey, salt, saltSize, "ss-subkey", masterKey.size());
}

crypto::Bytes randomSalt(size_t size)
{
    crypto::Bytes salt(size);
    crypto::randomBytes(salt.data(), salt.size());
    return salt;
}

Encoder::Encoder(const Method &method, const crypto::Bytes &masterKey)
    : Encoder(method, masterKey, randomSalt(method.keySize))
{
}

Encoder::Encoder(const Method &method, const crypto::Bytes &masterKey, const crypto::Bytes &salt)
    : m_salt(salt), m_aead(method.kind, sessionKey(masterKey, salt.data(), salt.size()).data(), true)
{
}

size_t Encoder::sealedBound(size_t size) const
{
    // Rounded up, so 20000 bytes count as two chunks, of 16383 and 3617 bytes.
    const size_t chunks = (size + kMaxPayload - 1) / kMaxPayload;
    return (m_saltSent ? 0 : m_salt.size()) + size + chunks * kChunkOverhead;
}

void Encoder::seal(const uint8_t *data, size_t size, std::vector<uint8_t> &out)
{
    const size_t at = out.size();
    // The room is made before the pointer is taken, as growing the vector can move its storage;
    // the second resize trims it to what was written.
    out.resize(at + sealedBound(size));
    out.resize(at + seal(data, size, out.data() + at));
}

size_t Encoder::seal(const uint8_t *data, size_t size, uint8_t *out)
{
    size_t at = 0;
    // The salt goes out once, even when the first call has no data.
    if (!m_saltSent) {
        std::memcpy(out, m_salt.data(), m_salt.size());
        at += m_salt.size();
        m_saltSent = true;
    }
    while (size > 0) {
        const size_t n = std::min(size, kMaxPayload);
        // The length is big-endian: a full chunk of 16383 bytes is sent as 3f ff.
        const uint8_t length[2] = {uint8_t(n >> 8), uint8_t(n & 0xff)};
        m_aead.seal(m_nonce, length, 2, out + at);
        increment(m_nonce);
        at += 2 + crypto::kAeadTagSize;
        m_aead.seal(m_nonce, data, n, out + at);
        increment(m_nonce);
        at += n + crypto::kAeadTagSize;
        data += n;
        size -= n;
    }
    return at;
}

Decoder::Decoder(const Method &method, const crypto::Bytes &masterKey) : m_method(method), m_masterKey(masterKey)
{
}

// The decoder's state tells which piece comes next: no key yet means the salt, a zero payload size
// a length, anything else that payload. Zero can serve as the marker because consume() rejects
// empty chunks.
size_t Decoder::unitSize() const
{
    if (!m_aead)
        return m_method.keySize;
    return m_payloadSize == 0 ? 2 + crypto::kAeadTagSize : m_payloadSize + crypto::kAeadTagSize;
}

bool Decoder::feed(const uint8_t *data, size_t size, std::vector<uint8_t> &out)
{
    crypto::PlainSink sink;
    sink.spill = &out;
    sink.appendAll = true;
    return open(data, size, sink) != std::string::npos;
}

size_t Decoder::open(const uint8_t *data, size_t size, crypto::PlainSink &sink)
{
    if (m_failed)
        return std::string::npos;
    size_t used = 0;
    // A piece cut at the end of the last call is completed first; it never holds more than
    // one salt, length or payload, so the bulk of the bytes is opened where it lies. Nothing
    // was written before it, so its payload always finds room.
    while (!m_pending.empty() && size > 0) {
        const size_t take = std::min(unitSize() - m_pending.size(), size);
        m_pending.insert(m_pending.end(), data, data + take);
        data += take;
        size -= take;
        used += take;
        if (m_pending.size() < unitSize())
            return used;
        const size_t done = consume(m_pending.data(), m_pending.size(), sink);
        // The piece was exactly one unit and consume() has used it whole, so nothing is lost here.
        // The next round asks unitSize() again, as the kind of unit has changed.
        m_pending.clear();
        if (done == std::string::npos) {
            m_failed = true;
            return std::string::npos;
        }
        if (sink.full)
            return used;
    }
    if (!m_pending.empty() || size == 0)
        return used;
    const size_t done = consume(data, size, sink);
    if (done == std::string::npos) {
        m_failed = true;
        return std::string::npos;
    }
    // The rest is not kept when the sink is full; the caller must pass it again, starting at the
    // returned offset.
    if (sink.full)
        return used + done;
    // What remains is less than one unit. It is copied, so all of `size` is reported as used.
    m_pending.assign(data + done, data + size);
    return used + size;
}

size_t Decoder::consume(const uint8_t *data, size_t size, crypto::PlainSink &sink)
{
    size_t at = 0;
    // The salt is as long as the key, and nothing can be opened until all of it is there.
    if (!m_aead) {
        if (size < m_method.keySize)
            return 0;
        m_aead = std::make_unique<crypto::Aead>(m_method.kind, sessionKey(m_masterKey, data, m_method.keySize).data(),
                                                false);
        at = m_method.keySize;
    }
    for (;;) {
        if (m_payloadSize == 0) {
            // Stopping on a short piece leaves the nonce alone, so the same piece can be tried
            // again once complete.
            if (size - at < 2 + crypto::kAeadTagSize)
                return at;
            uint8_t length[2];
            if (!m_aead->open(m_nonce, data + at, 2 + crypto::kAeadTagSize, length))
                return std::string::npos;
            increment(m_nonce);
            const size_t n = (size_t(length[0]) << 8) | length[1];
            // The top two bits are reserved; an empty chunk is not part of the framing.
            if (n == 0 || n > kMaxPayload)
                return std::string::npos;
            // Kept across calls: the length's nonce is already spent, so if the payload is
            // incomplete or has no room, the next call must go straight to the payload.
            m_payloadSize = n;
            at += 2 + crypto::kAeadTagSize;
        }
        if (size - at < m_payloadSize + crypto::kAeadTagSize)
            return at;
        uint8_t *out = sink.place(m_payloadSize);
        if (!out)
            return at;
        if (!m_aead->open(m_nonce, data + at, m_payloadSize + crypto::kAeadTagSize, out)) {
            sink.unplace(m_payloadSize);
            return std::string::npos;
        }
        increment(m_nonce);
        at += m_payloadSize + crypto::kAeadTagSize;
        m_payloadSize = 0;
        if (sink.full)
            return at;
    }
}

} // namespace clash::ss
