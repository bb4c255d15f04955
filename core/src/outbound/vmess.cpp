/*
 * Turns a target and random per-connection secrets into VMess wire bytes, and reads the answer
 * back. sealRequestHeader encrypts the plaintext head under keys that kdf derives from the command
 * key, while the response keys are hashes of the request's, so they need no further exchange.
 * Bodies pass through a writer and a reader built on the same codec state: a chunk counter for
 * nonces and a mask stream for lengths and padding. That state moves on with each chunk, so chunks
 * must be sealed and opened strictly in order, and parseResponseHeader must strip the head before
 * the reader gets the rest.
 */
#include "outbound/vmess.h"

#include "outbound/address.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace clash::vmess {

namespace {

using Bytes = crypto::Bytes;

// Level 0 is SHA-256; level i is HMAC keyed by keys[i-1] over the hash of level i-1.
std::array<uint8_t, 32> nestedHash(const std::vector<std::string_view> &keys, size_t level, const Bytes &message)
{
    // Every HMAC level calls the one below twice for inner and outer hash, so level 4 (the root
    // label plus three path items) ends in 16 SHA-256 calls. The recursion stops here.
    if (level == 0)
        return crypto::sha256(message.data(), message.size());
    Bytes key(keys[level - 1].begin(), keys[level - 1].end());
    // HMAC first hashes a key longer than its 64-byte block. The hash function of this HMAC is the
    // level below, not plain SHA-256, so the shortening has to use that level too.
    if (key.size() > 64) {
        const auto shorter = nestedHash(keys, level - 1, key);
        key.assign(shorter.begin(), shorter.end());
    }
    // Shorter keys are filled with zeros up to the block: a 16-byte auth id gets 48 of them.
    key.resize(64, 0);
    Bytes inner(64 + message.size());
    for (size_t i = 0; i < 64; ++i)
        inner[i] = key[i] ^ 0x36;
    std::memcpy(inner.data() + 64, message.data(), message.size());
    const auto innerHash = nestedHash(keys, level - 1, inner);
    Bytes outer(64 + innerHash.size());
    for (size_t i = 0; i < 64; ++i)
        outer[i] = key[i] ^ 0x5c;
    std::memcpy(outer.data() + 64, innerHash.data(), innerHash.size());
    return nestedHash(keys, level - 1, outer);
}

// Reflected CRC-32, one table lookup per byte, with the register inverted at start and end. The
// text 123456789 gives 0xCBF43926, and empty input gives 0.
uint32_t crc32(const uint8_t *data, size_t size)
{
    // Filled on the first call only; C++ guards the initialisation of a local static against
    // concurrent callers.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// The XOR comes before the multiply, which makes this FNV-1a rather than FNV-1. The unsigned
// product wraps modulo 2^32, as the hash requires.
uint32_t fnv1a32(const uint8_t *data, size_t size)
{
    uint32_t h = 0x811c9dc5u;
    for (size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 0x01000193u;
    }
    return h;
}

// Most significant byte first: 0x01020304 is appended as 01 02 03 04. Taking v by value lets
// callers pass a checksum of `out` itself, which is computed before `out` grows.
void putUint32(Bytes &out, uint32_t v)
{
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Borrows the bytes, so they must outlive the view. The explicit size keeps zero bytes in binary
// path items such as the auth id.
std::string_view view(const void *data, size_t size)
{
    return {static_cast<const char *>(data), size};
}

template <size_t N> std::string_view view(const std::array<uint8_t, N> &a)
{
    return view(a.data(), N);
}

Key16 first16(const std::array<uint8_t, 32> &a)
{
    Key16 out{};
    std::memcpy(out.data(), a.data(), 16);
    return out;
}

// ChaCha20-Poly1305 bodies take a 32-byte key stretched from the 16-byte one.
Bytes bodyKey(Security security, const Key16 &key)
{
    // The constructor of ChunkCodec skips this call for Security::None, so in practice the 16-byte
    // case is AES-128-GCM.
    if (security != Security::Chacha20Poly1305)
        return Bytes(key.begin(), key.end());
    const auto a = crypto::md5(key.data(), key.size());
    // The second half is the MD5 of the first half, not of the key again; two 16-byte digests make
    // the 32 bytes.
    const auto b = crypto::md5(a.data(), a.size());
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

} // namespace

Key16 commandKey(const Key16 &uuid)
{
    static constexpr char kSuffix[] = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
    Bytes input(uuid.begin(), uuid.end());
    // The - 1 leaves out the literal's terminating NUL, so the hash covers 16 + 36 = 52 bytes. One
    // byte more would give a different key and the server would not recognise the client.
    input.insert(input.end(), kSuffix, kSuffix + sizeof(kSuffix) - 1);
    return crypto::md5(input.data(), input.size());
}

std::array<uint8_t, 32> kdf(const uint8_t *key, size_t keySize, std::initializer_list<std::string_view> path)
{
    // The fixed label is keys[0], the HMAC closest to SHA-256; the last path item keys the
    // outermost one. The order of the path therefore changes the result.
    std::vector<std::string_view> keys{"VMess AEAD KDF"};
    keys.insert(keys.end(), path.begin(), path.end());
    return nestedHash(keys, keys.size(), Bytes(key, key + keySize));
}

// Matching is case-sensitive, and an empty name counts as auto, which is AES-128-GCM here. On
// false `out` keeps its old value.
bool parseSecurity(std::string_view name, Security &out)
{
    if (name.empty() || name == "auto" || name == "aes-128-gcm")
        out = Security::Aes128Gcm;
    else if (name == "chacha20-poly1305")
        out = Security::Chacha20Poly1305;
    else if (name == "none")
        out = Security::None;
    else
        return false;
    return true;
}

RequestSecrets RequestSecrets::random(Security security)
{
    RequestSecrets s;
    crypto::randomBytes(s.reqIV.data(), s.reqIV.size());
    crypto::randomBytes(s.reqKey.data(), s.reqKey.size());
    crypto::randomBytes(&s.check, 1);
    crypto::randomBytes(s.authRandom.data(), s.authRandom.size());
    crypto::randomBytes(s.connectionNonce.data(), s.connectionNonce.size());
    crypto::randomBytes(&s.paddingSize, 1);
    // Keeps the size within the four bits it has in the header: a drawn 37 becomes 5. As 256 is a
    // multiple of 16, all sizes stay equally likely.
    s.paddingSize %= 16;
    s.security = security;
    // Global padding only means something with a sealed body.
    s.options = kOptionChunked | kOptionMasking | (security == Security::None ? 0 : kOptionPadding);
    return s;
}

// 38 fixed bytes come before the address. On false `h` holds a partial header that must not be
// sent.
bool requestHeaderPlain(const RequestSecrets &secrets, const Target &target, Bytes &h)
{
    h.clear();
    h.reserve(64 + target.host.size());
    h.push_back(0x01);
    h.insert(h.end(), secrets.reqIV.begin(), secrets.reqIV.end());
    h.insert(h.end(), secrets.reqKey.begin(), secrets.reqKey.end());
    h.push_back(secrets.check);
    h.push_back(secrets.options);
    // Padding size in the high four bits, cipher in the low four: 5 bytes of padding with
    // AES-128-GCM (3) give 0x53.
    h.push_back(uint8_t((secrets.paddingSize & 0x0f) << 4 | uint8_t(secrets.security)));
    h.push_back(0x00);
    h.push_back(0x01); // TCP
    if (!appendV2rayAddress(h, target))
        return false;
    // The offset is kept instead of a pointer because resize may move the buffer.
    const size_t paddingAt = h.size();
    h.resize(paddingAt + (secrets.paddingSize & 0x0f));
    crypto::randomBytes(h.data() + paddingAt, h.size() - paddingAt);
    // The checksum covers everything before it, padding included, so it has to come last.
    putUint32(h, fnv1a32(h.data(), h.size()));
    return true;
}

Bytes sealRequestHeader(const Key16 &cmdKey, const RequestSecrets &secrets, const Target &target, int64_t unixSeconds)
{
    Bytes plainId;
    const auto ts = uint64_t(unixSeconds);
    // Eight bytes of time, four random bytes and a CRC-32 over those twelve make 16 bytes, exactly
    // one AES block.
    putUint32(plainId, uint32_t(ts >> 32));
    putUint32(plainId, uint32_t(ts));
    plainId.insert(plainId.end(), secrets.authRandom.begin(), secrets.authRandom.end());
    putUint32(plainId, crc32(plainId.data(), plainId.size()));
    // kdf returns 32 bytes, but AES-128 reads just the first 16 as its key.
    const auto idKey = kdf(cmdKey.data(), cmdKey.size(), {"AES Auth ID Encryption"});
    const auto authId = crypto::aes128EncryptBlock(idKey.data(), plainId.data());

    Bytes header;
    // An empty result is the failure signal that vmessLayer tests for.
    if (!requestHeaderPlain(secrets, target, header))
        return {};
    // Both views point into data that lives until the function returns. Using the auth id and
    // nonce as path items gives each request its own header keys.
    const auto nonceView = view(secrets.connectionNonce);
    const auto idView = view(authId);
    const auto lengthKey = kdf(cmdKey.data(), 16, {"VMess Header AEAD Key_Length", idView, nonceView});
    const auto lengthNonce = kdf(cmdKey.data(), 16, {"VMess Header AEAD Nonce_Length", idView, nonceView});
    const auto headerKey = kdf(cmdKey.data(), 16, {"VMess Header AEAD Key", idView, nonceView});
    const auto headerNonce = kdf(cmdKey.data(), 16, {"VMess Header AEAD Nonce", idView, nonceView});

    // Offsets: auth id at 0, sealed length at 16 (2 + 16 tag), nonce at 34, sealed header at 42. A
    // 60-byte header gives 16 + 18 + 8 + 60 + 16 = 118 bytes.
    Bytes out(16 + 18 + 8 + header.size() + crypto::kAeadTagSize);
    std::memcpy(out.data(), authId.data(), 16);
    // The length is that of the plaintext header, without its tag.
    const uint8_t length[2] = {uint8_t(header.size() >> 8), uint8_t(header.size() & 0xff)};
    crypto::Aead(crypto::AeadKind::Aes128Gcm, lengthKey.data(), true)
        .seal(lengthNonce.data(), length, 2, out.data() + 16, authId.data(), 16);
    // The nonce travels in clear because the receiver needs it to derive the keys for the length
    // and the header.
    std::memcpy(out.data() + 34, secrets.connectionNonce.data(), 8);
    crypto::Aead(crypto::AeadKind::Aes128Gcm, headerKey.data(), true)
        .seal(headerNonce.data(), header.data(), header.size(), out.data() + 42, authId.data(), 16);
    return out;
}

// SHA-256 of the request's key and IV, each cut to 16 bytes. The check byte is carried over
// unchanged for comparison with the answer.
ResponseKeys responseKeys(const RequestSecrets &secrets)
{
    ResponseKeys keys;
    keys.key = first16(crypto::sha256(secrets.reqKey.data(), 16));
    keys.iv = first16(crypto::sha256(secrets.reqIV.data(), 16));
    keys.check = secrets.check;
    return keys;
}

long parseResponseHeader(const ResponseKeys &keys, const uint8_t *data, size_t size, size_t &consumed)
{
    constexpr size_t kLengthPart = 2 + crypto::kAeadTagSize;
    // The result is the total size needed, not the missing part: 10 bytes in hand still return 18.
    // Nothing is remembered between calls, so the caller must pass the header from its first byte
    // each time.
    if (size < kLengthPart)
        return long(kLengthPart);
    const auto lengthKey = kdf(keys.key.data(), 16, {"AEAD Resp Header Len Key"});
    const auto lengthIv = kdf(keys.iv.data(), 16, {"AEAD Resp Header Len IV"});
    uint8_t length[2];
    if (!crypto::Aead(crypto::AeadKind::Aes128Gcm, lengthKey.data(), false).open(lengthIv.data(), data, kLengthPart, length))
        return -1;
    const size_t m = (size_t(length[0]) << 8) | length[1];
    // Four fixed bytes are read below, and m - 4 would wrap around for anything smaller.
    if (m < 4)
        return -1;
    // The smallest header, m = 4, needs 18 + 4 + 16 = 38 bytes.
    const size_t total = kLengthPart + m + crypto::kAeadTagSize;
    if (size < total)
        return long(total);
    const auto headerKey = kdf(keys.key.data(), 16, {"AEAD Resp Header Key"});
    const auto headerIv = kdf(keys.iv.data(), 16, {"AEAD Resp Header IV"});
    Bytes header(m);
    if (!crypto::Aead(crypto::AeadKind::Aes128Gcm, headerKey.data(), false)
             .open(headerIv.data(), data + kLengthPart, m + crypto::kAeadTagSize, header.data()))
        return -1;
    // V, options, command, command length, command data (ignored: no dynamic ports here).
    if (header[0] != keys.check || size_t(header[3]) > m - 4)
        return -1;
    // Set only on success; body bytes start at this offset.
    consumed = total;
    return 0;
}

ChunkCodec::ChunkCodec(Security security, const Key16 &key, const Key16 &iv, uint8_t options, bool encrypt)
    : m_security(security), m_options(options), m_iv(iv), m_mask(iv.data(), iv.size())
{
    // m_aead stays null for None, and sealOne and consume take that as the sign to copy plain
    // bytes.
    if (security != Security::None)
        m_aead = std::make_unique<crypto::Aead>(security == Security::Chacha20Poly1305
                                                    ? crypto::AeadKind::Chacha20Poly1305
                                                    : crypto::AeadKind::Aes128Gcm,
                                                bodyKey(security, key).data(), encrypt);
}

// Draws up to two numbers from the mask stream, so it must run exactly once per chunk. An extra or
// missing call shifts every later length and padding size away from the peer's.
void ChunkCodec::nextShape(size_t &padding, uint16_t &mask)
{
    // The remainder gives 0 to 63 bytes, the 63 that sealedBound counts on.
    padding = (m_options & kOptionPadding) ? m_mask.nextUint16() % 64 : 0;
    mask = (m_options & kOptionMasking) ? m_mask.nextUint16() : 0;
}

void ChunkCodec::nonce(uint8_t *out)
{
    // Two counter bytes, high byte first, then bytes 2 to 11 of the IV: chunk 258 starts with 01
    // 02.
    out[0] = uint8_t(m_count >> 8);
    out[1] = uint8_t(m_count & 0xff);
    std::memcpy(out + 2, m_iv.data() + 2, 10);
    ++m_count;
}

BodyWriter::BodyWriter(Security security, const Key16 &key, const Key16 &iv, uint8_t options)
    : ChunkCodec(security, key, iv, options, true)
{
}

size_t BodyWriter::sealedBound(size_t size) const
{
    // Rounds up, with at least one chunk so that the end chunk fits as well. For 8193 bytes that
    // is 2 chunks and a bound of 8193 + 2 * 81 = 8355.
    const size_t chunks = std::max<size_t>(1, (size + kMaxPayload - 1) / kMaxPayload);
    return size + chunks * (2 + crypto::kAeadTagSize + 63);
}

void BodyWriter::seal(const uint8_t *data, size_t size, std::vector<uint8_t> &out)
{
    // Grows `out` to the worst case, seals in place, then trims to the real size. An offset
    // survives the reallocation that a pointer would not.
    const size_t at = out.size();
    out.resize(at + sealedBound(size));
    out.resize(at + seal(data, size, out.data() + at));
}

void BodyWriter::sealEnd(std::vector<uint8_t> &out)
{
    const size_t at = out.size();
    out.resize(at + sealedBound(0));
    out.resize(at + sealEnd(out.data() + at));
}

size_t BodyWriter::seal(const uint8_t *data, size_t size, uint8_t *out)
{
    size_t at = 0;
    // 20000 bytes become chunks of 8192, 8192 and 3616. Size 0 must not reach sealOne from here,
    // since an empty chunk ends the direction.
    while (size > 0) {
        const size_t n = std::min(size, kMaxPayload);
        at += sealOne(data, n, out + at);
        data += n;
        size -= n;
    }
    return at;
}

size_t BodyWriter::sealEnd(uint8_t *out)
{
    return sealOne(nullptr, 0, out);
}

size_t BodyWriter::sealOne(const uint8_t *data, size_t size, uint8_t *p)
{
    size_t padding = 0;
    uint16_t mask = 0;
    nextShape(padding, mask);
    const size_t packet = size + overhead();
    // Counts payload, tag and padding but not the two length bytes: 100 + 16 + 10 gives 126 before
    // masking. The largest value, 8192 + 16 + 63 = 8271, fits in 16 bits.
    const uint16_t length = uint16_t(packet + padding) ^ mask;
    p[0] = uint8_t(length >> 8);
    p[1] = uint8_t(length & 0xff);
    if (m_aead) {
        uint8_t n[crypto::kAeadNonceSize];
        nonce(n);
        m_aead->seal(n, data, size, p + 2);
    } else {
        // sealEnd passes a null pointer with size 0, which memcpy must not be given.
        if (size)
            std::memcpy(p + 2, data, size);
        ++m_count;
    }
    // Padding follows the tag, outside what the AEAD authenticates; the reader skips it unseen.
    crypto::randomBytes(p + 2 + packet, padding);
    return 2 + packet + padding;
}

BodyReader::BodyReader(Security security, const Key16 &key, const Key16 &iv, uint8_t options)
    : ChunkCodec(security, key, iv, options, false)
{
}

bool BodyReader::feed(const uint8_t *data, size_t size, std::vector<uint8_t> &out)
{
    // Without a target buffer the sink sends all plaintext to `out`, so feed suits callers that
    // want no size limit.
    crypto::PlainSink sink;
    sink.spill = &out;
    sink.appendAll = true;
    return open(data, size, sink) != std::string::npos;
}

size_t BodyReader::open(const uint8_t *data, size_t size, crypto::PlainSink &sink)
{
    // A failure is final, because counter and mask stream no longer match the sender's.
    if (m_failed)
        return std::string::npos;
    const size_t all = size;
    size_t used = 0;
    // As in the Shadowsocks decoder: only a piece cut at a call's end is copied aside.
    while (!m_finished && !m_pending.empty() && size > 0) {
        // m_pending holds part of a single unit, either the length field or the body after it, and
        // is always shorter than that unit.
        const size_t unit = m_haveLength ? m_chunkSize : 2;
        // Takes just what completes the unit: with 50 of 126 bytes pending and 100 arriving, 76
        // are copied and 24 are left to be opened in place.
        const size_t take = std::min(unit - m_pending.size(), size);
        m_pending.insert(m_pending.end(), data, data + take);
        data += take;
        size -= take;
        used += take;
        if (m_pending.size() < unit)
            return used;
        const size_t done = consume(m_pending.data(), m_pending.size(), sink);
        m_pending.clear();
        if (done == std::string::npos) {
            m_failed = true;
            return std::string::npos;
        }
        if (sink.full)
            return used;
    }
    // Bytes after the end chunk are ignored.
    if (m_finished)
        return all;
    if (!m_pending.empty() || size == 0)
        return used;
    // From here chunks are opened straight from the caller's memory.
    const size_t done = consume(data, size, sink);
    if (done == std::string::npos) {
        m_failed = true;
        return std::string::npos;
    }
    // The unread rest is not stored here, so the caller has to offer it again from this offset.
    if (sink.full)
        return used + done;
    // What is left is less than one unit, which the next call completes.
    if (!m_finished)
        m_pending.assign(data + done, data + size);
    return all;
}

// Returns the bytes dealt with, stopping at a unit boundary. m_haveLength and m_chunkSize carry a
// decoded length over to the next call.
size_t BodyReader::consume(const uint8_t *data, size_t size, crypto::PlainSink &sink)
{
    size_t at = 0;
    while (!m_finished) {
        if (!m_haveLength) {
            // Must come before nextShape: drawing a mask for a length that is not all there would
            // draw again on the next call and lose step.
            if (size - at < 2)
                return at;
            uint16_t mask = 0;
            nextShape(m_padding, mask);
            const size_t length = size_t(uint16_t((data[at] << 8 | data[at + 1]) ^ mask));
            // Keeps the two subtractions below from wrapping. With 10 bytes of padding and a
            // 16-byte tag the minimum is 26, which is an end chunk.
            if (length < m_padding + overhead())
                return std::string::npos;
            m_chunkSize = length;
            m_haveLength = true;
            at += 2;
        }
        if (size - at < m_chunkSize)
            return at;
        const size_t packet = m_chunkSize - m_padding;
        const size_t payload = packet - overhead();
        uint8_t *out = sink.place(payload);
        // The nonce has not been used yet and m_haveLength stays set, so the same body can be
        // tried again later.
        if (!out)
            return at;
        if (m_aead) {
            uint8_t n[crypto::kAeadNonceSize];
            nonce(n);
            if (!m_aead->open(n, data + at, packet, out)) {
                // Takes the reserved space back, so output that failed authentication does not
                // count as payload.
                sink.unplace(payload);
                return std::string::npos;
            }
        } else {
            ++m_count;
            if (payload)
                std::memcpy(out, data + at, payload);
        }
        // An empty payload ends the direction.
        m_finished = payload == 0;
        // Steps over the padding as well as the packet.
        at += m_chunkSize;
        m_haveLength = false;
        if (sink.full)
            return at;
    }
    return at;
}

BodyWriter requestWriter(const RequestSecrets &secrets)
{
    return BodyWriter(secrets.security, secrets.reqKey, secrets.reqIV, secrets.options);
}

// Uses the hashed key and IV but the request's cipher and options, since the header announced
// these for the session.
BodyReader responseReader(const RequestSecrets &secrets)
{
    const ResponseKeys keys = responseKeys(secrets);
    return BodyReader(secrets.security, keys.key, keys.iv, secrets.options);
}

} // namespace clash::vmess
