// What a VMess server sends back: the sealed response header, then body chunks. Raw bytes go to
// the header parser and to the chunk reader without a cipher (whose lengths, masks and padding are
// the framing a peer controls); a header sealed for the session must parse at any split.
#include "outbound/vmess.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> sealResponse(const clash::vmess::ResponseKeys &keys, const uint8_t *extra, size_t extraSize)
{
    using namespace clash;
    const auto lengthKey = vmess::kdf(keys.key.data(), 16, {"AEAD Resp Header Len Key"});
    const auto lengthIv = vmess::kdf(keys.iv.data(), 16, {"AEAD Resp Header Len IV"});
    const auto headerKey = vmess::kdf(keys.key.data(), 16, {"AEAD Resp Header Key"});
    const auto headerIv = vmess::kdf(keys.iv.data(), 16, {"AEAD Resp Header IV"});
    std::vector<uint8_t> header{keys.check, 0, 0, uint8_t(extraSize)};
    header.insert(header.end(), extra, extra + extraSize);
    const uint8_t length[2] = {uint8_t(header.size() >> 8), uint8_t(header.size())};
    std::vector<uint8_t> out(18 + header.size() + 16);
    crypto::Aead(crypto::AeadKind::Aes128Gcm, lengthKey.data(), true).seal(lengthIv.data(), length, 2, out.data());
    crypto::Aead(crypto::AeadKind::Aes128Gcm, headerKey.data(), true)
        .seal(headerIv.data(), header.data(), header.size(), out.data() + 18);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace clash;
    if (size < 2)
        return 0;
    const uint8_t mode = data[0];
    const uint8_t options = data[1];
    data += 2;
    size -= 2;

    vmess::RequestSecrets secrets;
    for (size_t i = 0; i < 16; ++i) {
        secrets.reqKey[i] = uint8_t(i);
        secrets.reqIV[i] = uint8_t(0x40 + i);
    }
    secrets.check = 0x5a;
    const auto keys = vmess::responseKeys(secrets);

    switch (mode % 3) {
    case 0: { // raw bytes as a header, grown one byte at a time
        for (size_t n = 0; n <= size; ++n) {
            size_t consumed = 0;
            const long need = vmess::parseResponseHeader(keys, data, n, consumed);
            if (need > 0 && size_t(need) <= n)
                std::abort();
            if (need == 0 && consumed > n)
                std::abort();
            if (need != 0 && need != -1 && need <= 0)
                std::abort();
            if (need <= 0)
                break;
        }
        break;
    }
    case 1: { // raw bytes as an unsealed body with the fuzzer's options
        vmess::BodyReader reader(vmess::Security::None, secrets.reqKey, secrets.reqIV, options);
        std::vector<uint8_t> out;
        size_t at = 0;
        for (size_t step = 1; at < size; step = step * 3 % 251 + 1) {
            const size_t n = std::min(step, size - at);
            if (!reader.feed(data + at, n, out))
                break;
            at += n;
        }
        if (out.size() > size)
            std::abort();
        break;
    }
    default: { // a genuine header carrying the input as command data, then the rest as body bytes
        const size_t extra = std::min<size_t>(size, 200);
        std::vector<uint8_t> wire = sealResponse(keys, data, extra);
        const size_t headerSize = wire.size();
        wire.insert(wire.end(), data + extra, data + size);
        size_t consumed = 0;
        const long whole = vmess::parseResponseHeader(keys, wire.data(), wire.size(), consumed);
        if (whole != 0 || consumed != headerSize)
            std::abort();
        const size_t cut = extra ? data[0] % headerSize : 0;
        const long part = vmess::parseResponseHeader(keys, wire.data(), cut, consumed);
        if (part <= long(cut))
            std::abort();
        vmess::BodyReader reader(vmess::Security::Aes128Gcm, keys.key, keys.iv, options);
        std::vector<uint8_t> out;
        reader.feed(wire.data() + headerSize, wire.size() - headerSize, out);
        if (!out.empty()) // nothing forged opens
            std::abort();
        break;
    }
    }
    return 0;
}
