// The Shadowsocks chunk decoder, fed in pieces of fuzzer-chosen sizes: raw bytes must be refused
// without output; a stream the encoder sealed must come back whole, and any one changed byte refused.
#include "outbound/shadowsocks.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char *const kMethods[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

// Feeds `wire` in pieces whose sizes come from `shape` (cycled); false when the decoder refused.
bool feed(clash::ss::Decoder &decoder, const std::vector<uint8_t> &wire, const uint8_t *shape, size_t shapeSize,
          std::vector<uint8_t> &out)
{
    size_t at = 0;
    for (size_t i = 0; at < wire.size(); ++i) {
        const size_t piece = shapeSize ? 1 + size_t(shape[i % shapeSize]) * 97 : wire.size();
        const size_t n = std::min(piece, wire.size() - at);
        if (!decoder.feed(wire.data() + at, n, out))
            return false;
        at += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const clash::ss::Method *method = clash::ss::findMethod(kMethods[data[0] % 4]);
    const bool sealed = data[1] & 1;
    const size_t shapeSize = data[2] % 8;
    data += 3;
    size -= 3;
    if (size < shapeSize)
        return 0;
    const uint8_t *shape = data;
    data += shapeSize;
    size -= shapeSize;
    const auto key = clash::ss::masterKey("fuzz-pass", method->keySize);

    if (!sealed) {
        clash::ss::Decoder decoder(*method, key);
        std::vector<uint8_t> out;
        feed(decoder, std::vector<uint8_t>(data, data + size), shape, shapeSize, out);
        if (!out.empty()) // nothing forged opens
            std::abort();
        return 0;
    }

    // Plaintext repeated so that chunks reach their largest size.
    std::vector<uint8_t> plain;
    const size_t repeat = size ? 1 + data[0] % 8 : 0;
    for (size_t r = 0; r < repeat; ++r)
        for (size_t i = 0; i < size; ++i)
            plain.push_back(data[i]);
    if (plain.size() > 3 * clash::ss::kMaxPayload)
        plain.resize(3 * clash::ss::kMaxPayload + 1);
    clash::ss::Encoder encoder(*method, key, std::vector<uint8_t>(method->keySize, 7));
    std::vector<uint8_t> wire;
    const size_t half = plain.size() / 2;
    encoder.seal(plain.data(), half, wire);
    encoder.seal(plain.data() + half, plain.size() - half, wire);

    clash::ss::Decoder decoder(*method, key);
    std::vector<uint8_t> out;
    if (!feed(decoder, wire, shape, shapeSize, out) || out != plain || decoder.pending() != 0)
        std::abort();

    if (!wire.empty() && size >= 2) {
        const size_t at = (size_t(data[0]) << 8 | data[1]) % wire.size();
        wire[at] ^= uint8_t(1 + data[size - 1] % 255);
        clash::ss::Decoder other(*method, key);
        std::vector<uint8_t> partial;
        const bool accepted = feed(other, wire, shape, shapeSize, partial);
        // The changed byte lies in the salt or a chunk, so some chunk must fail; what came out
        // before it is a prefix of the plaintext.
        if ((accepted && other.pending() == 0) || partial.size() > plain.size() ||
            !std::equal(partial.begin(), partial.end(), plain.begin()))
            std::abort();
    }
    return 0;
}
