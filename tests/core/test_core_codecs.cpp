// The outbound protocols' byte transforms against published vectors and against each other:
// Shadowsocks keys and chunk streams, VMess keys, header, body chunks and response header.
#include "net.h"
#include "outbound/address.h"
#include "outbound/crypto.h"
#include "outbound/shadowsocks.h"
#include "outbound/vmess.h"

#include <QTest>

#include <openssl/evp.h>

#include <cstring>
#include <random>

using namespace clash;
using crypto::Bytes;

namespace {

// toHex gives lower-case digits, so the expected strings in the tables must be lower-case too.
QByteArray hex(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)).toHex();
}

template <typename C> QByteArray hex(const C &c)
{
    return hex(c.data(), c.size());
}

// Gives 00 01 02 and so on, starting again at 00 after 255; used where a salt has to be known in
// advance.
Bytes counting(size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(i);
    return out;
}

// The standard fixes the output of mt19937 for a seed, so a failing run can be repeated with the
// same bytes.
Bytes randomData(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto &b : out)
        b = uint8_t(gen());
    return out;
}

// Feeds `wire` to `feed` in pieces of the given sizes (cycled); false as soon as a piece is refused.
template <typename Feed> bool feedInPieces(const Bytes &wire, const QList<int> &pieces, Feed feed)
{
    size_t at = 0;
    for (qsizetype i = 0; at < wire.size(); ++i) {
        // The last piece is cut to what is left: 1012 bytes with the sizes 7, 1000 and 3 go in as
        // 7, 1000, 3 and 2. The list must not be empty and its sizes must be positive, or the loop
        // could not advance.
        const size_t n = std::min(wire.size() - at, size_t(pieces[i % pieces.size()]));
        if (!feed(wire.data() + at, n))
            return false;
        at += n;
    }
    return true;
}

// Opens `wire` as the stream layers do: read in pieces of `piece` bytes, each opened into a
// caller's buffer of `room` bytes until it is used up (the chunk that does not fit comes
// through the spill, after what was written). Empty on a refusal, on a
// call that neither used nor gave anything, or on a write past the room.
template <typename Open> Bytes openInRoom(const Bytes &wire, size_t piece, size_t room, Open open)
{
    Bytes out;
    Bytes spill;
    // One byte more than the room, filled with 0xee: if it changes, the callee wrote past the
    // space it was given.
    Bytes buffer(room + 1, 0xee);
    for (size_t at = 0; at < wire.size();) {
        const size_t end = std::min(wire.size(), at + piece);
        while (at < end) {
            crypto::PlainSink sink;
            sink.out = buffer.data();
            sink.room = room;
            sink.spill = &spill;
            const size_t used = open(wire.data() + at, end - at, sink);
            // npos is the callee's refusal. A call that consumed nothing and produced nothing
            // would be repeated with the same input for ever, so it counts as a failure as well.
            if (used == std::string::npos || used > end - at || (used == 0 && sink.written == 0 && spill.empty()) ||
                sink.written > room || buffer[room] != 0xee)
                return {};
            at += used;
            // The order matters: what went into the buffer precedes what was spilled. Clearing the
            // spill afterwards keeps its bytes from being appended again on the next call.
            out.insert(out.end(), buffer.begin(), buffer.begin() + long(sink.written));
            out.insert(out.end(), spill.begin(), spill.end());
            spill.clear();
        }
    }
    return out;
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data fills the table whose rows
// QFETCH reads in its namesake. The class has no fields, so no test depends on what another left
// behind or on their order.
class CoreCodecsTest : public QObject {
    Q_OBJECT

private slots:
    void ssMasterKey_data()
    {
        // The expected keys are prefixes of one another: a shorter key is the beginning of a
        // longer one. The 24-byte row ends halfway through the second 16 bytes and so covers a cut
        // inside a block.
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("16") << 16 << QByteArray("9c8acb8f0393d6db134122b2eeb6f61c");
        QTest::newRow("32") << 32 << QByteArray("9c8acb8f0393d6db134122b2eeb6f61c72c85dc66f1a5776e06384682e7cb2b6");
        QTest::newRow("24") << 24 << QByteArray("9c8acb8f0393d6db134122b2eeb6f61c72c85dc66f1a5776");
    }
    void ssMasterKey()
    {
        QFETCH(int, size);
        QFETCH(QByteArray, expected);
        QCOMPARE(hex(ss::masterKey("ss-test-pass", size_t(size))), expected);
    }

    void ssSessionKey()
    {
        // The salt is as long as the key, 16 bytes for this method, and holds 00 to 0f.
        const Bytes salt = counting(16);
        const Bytes key = ss::sessionKey(ss::masterKey("ss-test-pass", 16), salt.data(), salt.size());
        QCOMPARE(hex(key), QByteArray("f0820cce3b1611afb90c1625baf7e07a"));
    }

    void ssMethods_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("keySize");
        QTest::newRow("aes-128-gcm") << "aes-128-gcm" << 16;
        QTest::newRow("aes-192-gcm") << "aes-192-gcm" << 24;
        QTest::newRow("aes-256-gcm") << "aes-256-gcm" << 32;
        QTest::newRow("chacha20-ietf-poly1305") << "chacha20-ietf-poly1305" << 32;
        // A key size of 0 stands for a name that findMethod must not know; the test maps a null
        // result to 0, so both kinds of row share one comparison.
        QTest::newRow("stream cipher") << "aes-256-cfb" << 0;
        QTest::newRow("xchacha") << "xchacha20-ietf-poly1305" << 0;
        QTest::newRow("2022") << "2022-blake3-aes-128-gcm" << 0;
        QTest::newRow("none") << "none" << 0;
    }
    void ssMethods()
    {
        QFETCH(QString, name);
        QFETCH(int, keySize);
        const ss::Method *method = ss::findMethod(name.toStdString());
        QCOMPARE(method ? int(method->keySize) : 0, keySize);
    }

    // What one side seals the other opens, whatever the pieces the bytes arrive in.
    void ssRoundTrip_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("size");
        QTest::addColumn<QList<int>>("pieces");
        for (const char *m : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
            // A piece size of 1 << 20 exceeds the wire of these short rows, so everything arrives
            // in one call.
            QTest::addRow("%s one byte", m) << m << 1 << QList<int>{1 << 20};
            QTest::addRow("%s byte by byte", m) << m << 40000 << QList<int>{1};
            QTest::addRow("%s odd pieces", m) << m << 200000 << QList<int>{7, 1000, 3, 16400, 17};
            QTest::addRow("%s max chunk", m) << m << int(ss::kMaxPayload) << QList<int>{1 << 20};
            QTest::addRow("%s max chunk + 1", m) << m << int(ss::kMaxPayload) + 1 << QList<int>{1 << 20};
        }
    }
    void ssRoundTrip()
    {
        QFETCH(QString, method);
        QFETCH(int, size);
        QFETCH(QList<int>, pieces);
        const ss::Method *m = ss::findMethod(method.toStdString());
        QVERIFY(m);
        const Bytes key = ss::masterKey("ss-test-pass", m->keySize);
        const Bytes plain = randomData(size_t(size), 1);
        ss::Encoder encoder(*m, key);
        Bytes wire;
        // Written in two calls: the salt leads only the first.
        encoder.seal(plain.data(), plain.size() / 2, wire);
        encoder.seal(plain.data() + plain.size() / 2, plain.size() - plain.size() / 2, wire);
        // Each call rounds up to whole chunks on its own, and an empty call adds none. One byte of
        // data splits into halves of 0 and 1, which gives 0 + 1 chunks.
        const size_t chunks = (plain.size() / 2 + ss::kMaxPayload - 1) / ss::kMaxPayload +
                              (plain.size() - plain.size() / 2 + ss::kMaxPayload - 1) / ss::kMaxPayload;
        // The salt has the key's length, then come the data and a fixed overhead per chunk. For
        // one byte with aes-128-gcm that is 16 + 1 + 34 = 51, the 34 being a 2-byte length and two
        // 16-byte tags.
        QCOMPARE(wire.size(), m->keySize + plain.size() + chunks * ss::kChunkOverhead);
        QVERIFY(std::equal(encoder.salt().begin(), encoder.salt().end(), wire.begin()));

        ss::Decoder decoder(*m, key);
        Bytes out;
        QVERIFY(feedInPieces(wire, pieces, [&](const uint8_t *d, size_t n) { return decoder.feed(d, n, out); }));
        QVERIFY(out == plain);
        // Nothing may be left waiting in the decoder: the wire ended exactly at a chunk's end.
        QCOMPARE(decoder.pending(), size_t(0));
    }

    // A known salt gives known bytes: the first chunk's length under the vector's session key.
    void ssKnownChunk()
    {
        const ss::Method *m = ss::findMethod("aes-128-gcm");
        const Bytes key = ss::masterKey("ss-test-pass", 16);
        ss::Encoder encoder(*m, key, counting(16));
        Bytes wire;
        const uint8_t hello[] = {'h', 'i'};
        encoder.seal(hello, 2, wire);
        // Salt, length, length tag, payload, payload tag: 52 bytes for the two letters.
        QCOMPARE(wire.size(), size_t(16 + 2 + 16 + 2 + 16));
        // Opened independently with the session key and nonce 0, then 1.
        const Bytes sub = ss::sessionKey(key, wire.data(), 16);
        // The last argument selects the direction: false for opening here, true where sealResponse
        // seals.
        crypto::Aead open(crypto::AeadKind::Aes128Gcm, sub.data(), false);
        uint8_t nonce[12] = {};
        uint8_t length[2];
        QVERIFY(open.open(nonce, wire.data() + 16, 18, length));
        QCOMPARE(int(length[0] << 8 | length[1]), 2);
        // The nonce is a counter with its lowest byte first, and it moves on after each sealed
        // piece: the length used 0, so the payload uses 1.
        nonce[0] = 1;
        uint8_t payload[2];
        // The payload starts at 34, behind the 16-byte salt and the 18 bytes of sealed length.
        QVERIFY(open.open(nonce, wire.data() + 34, 18, payload));
        QCOMPARE(payload[0], uint8_t('h'));
    }

    void ssTampered_data()
    {
        QTest::addColumn<int>("flip"); // byte index to change; -1: wrong password
        // Positions in the wire: the salt fills 0 to 15, the sealed length 16 and 17, its tag 18
        // to 33. So 16 + 17 hits the tag's last byte and 16 + 18 + 5 the sixth payload byte.
        QTest::newRow("salt") << 3;
        QTest::newRow("length") << 16;
        QTest::newRow("length tag") << 16 + 17;
        QTest::newRow("payload") << 16 + 18 + 5;
        QTest::newRow("wrong password") << -1;
    }
    void ssTampered()
    {
        QFETCH(int, flip);
        const ss::Method *m = ss::findMethod("aes-128-gcm");
        const Bytes key = ss::masterKey("ss-test-pass", 16);
        ss::Encoder encoder(*m, key);
        Bytes wire;
        const Bytes plain = randomData(100, 2);
        encoder.seal(plain.data(), plain.size(), wire);
        if (flip >= 0)
            wire[size_t(flip)] ^= 0x01;
        // In the password row the wire stays intact and only the decoder's key differs.
        ss::Decoder decoder(*m, flip >= 0 ? key : ss::masterKey("other", 16));
        Bytes out;
        QVERIFY(!decoder.feed(wire.data(), wire.size(), out));
        QVERIFY(decoder.failed());
        // No plain text may come out of a chunk that fails authentication.
        QVERIFY(out.empty());
        // One failure is final: the decoder must go on refusing whatever is fed afterwards.
        QVERIFY(!decoder.feed(wire.data(), 1, out));
    }

    void ssAddress_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QByteArray>("expected");
        // Type, address, then the port with its high byte first: 6b8f is 27535. Type 01 is IPv4,
        // 04 is IPv6, and 03 is a name preceded by its length, 09 for "localhost".
        QTest::newRow("ipv4") << "127.0.0.1" << QByteArray("017f0000016b8f");
        QTest::newRow("domain") << "localhost" << QByteArray("03096c6f63616c686f73746b8f");
        QTest::newRow("ipv6") << "::1" << QByteArray("04000000000000000000000000000000016b8f");
    }
    void ssAddress()
    {
        QFETCH(QString, host);
        QFETCH(QByteArray, expected);
        Target t;
        t.host = host.toStdString();
        t.port = 27535;
        asio::error_code ec;
        // Parsing only recognises literal addresses. For a name it sets ec, t.ip stays unset, and
        // the name itself has to go on the wire without being resolved.
        const auto ip = asio::ip::make_address(t.host, ec);
        if (!ec)
            t.ip = ip;
        Bytes out;
        QVERIFY(appendSocksAddress(out, t));
        QCOMPARE(hex(out), expected);
    }

    void vmessKeys()
    {
        vmess::Key16 uuid{};
        QVERIFY(parseUuid("b831381d-6324-4d53-ad4f-8cda48b30811", uuid));
        const auto cmdKey = vmess::commandKey(uuid);
        QCOMPARE(hex(cmdKey), QByteArray("b50d916ac0cec067981af8e5f38a758f"));
        // The derivation returns 32 bytes; AES-128 takes the first 16 as its key, so only those
        // are compared.
        const auto idKey = vmess::kdf(cmdKey.data(), 16, {"AES Auth ID Encryption"});
        QCOMPARE(hex(idKey.data(), 16), QByteArray("1415ba74ca8b3d041a8f583fb4116315"));
    }

    void vmessKdf_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QList<QByteArray>>("path");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("three levels") << QByteArray(16, '\0')
                                      << QList<QByteArray>{"VMess Header AEAD Key", QByteArray::fromHex("000102030405060708090a0b0c0d0e0f"),
                                                           QByteArray::fromHex("0001020304050607")}
                                      << QByteArray("b5ed57f2535a1714889c5a1f3361f61ac4cfc73e3e47350402935dd66de91aa8");
        QTest::newRow("one level") << QByteArray::fromHex("96c8924cb61e11eb85290242ac130003")
                                   << QList<QByteArray>{"AES Auth ID Encryption"}
                                   << QByteArray("97eaf3b2dc29b026f4253337f1728c5e12f4e79a9e4f8e1bc86d2015f86a26ca");
    }
    void vmessKdf()
    {
        QFETCH(QByteArray, key);
        QFETCH(QList<QByteArray>, path);
        QFETCH(QByteArray, expected);
        const auto k = reinterpret_cast<const uint8_t *>(key.constData());
        std::array<uint8_t, 32> out{};
        // A braced list has its length fixed at compile time, so each path length needs its own
        // call. A row must have one level or three, since the other branch reads path[2]. The
        // views carry explicit sizes because a level may contain zero bytes, as those made with
        // fromHex do.
        if (path.size() == 1)
            out = vmess::kdf(k, size_t(key.size()), {std::string_view(path[0].constData(), size_t(path[0].size()))});
        else
            out = vmess::kdf(k, size_t(key.size()),
                             {std::string_view(path[0].constData(), size_t(path[0].size())),
                              std::string_view(path[1].constData(), size_t(path[1].size())),
                              std::string_view(path[2].constData(), size_t(path[2].size()))});
        QCOMPARE(hex(out), expected);
    }

    // The length masks' stream against OpenSSL's one-shot SHAKE128, over seeds that end inside,
    // at and past one block and far beyond the first blocks (a long download's chunks).
    void shake128Stream_data()
    {
        QTest::addColumn<int>("seedSize");
        QTest::addColumn<int>("outputSize");
        QTest::newRow("empty seed") << 0 << 4096;
        QTest::newRow("VMess IV, a long stream") << 16 << (1 << 20);
        // SHAKE128 absorbs 168 bytes per block. Its padding needs at least one byte, so 167 just
        // fits into the block, while 168 fills it and pushes the padding into another one.
        QTest::newRow("one byte short of a block") << 167 << 1000;
        QTest::newRow("one block") << 168 << 1000;
        QTest::newRow("one block and one byte") << 169 << 1000;
        QTest::newRow("three blocks of seed") << 500 << 1000;
    }
    void shake128Stream()
    {
        QFETCH(int, seedSize);
        QFETCH(int, outputSize);
        const Bytes seed = randomData(size_t(seedSize), 77);
        Bytes expected(static_cast<size_t>(outputSize));
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        QVERIFY(EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr) == 1);
        QVERIFY(EVP_DigestUpdate(ctx, seed.data(), seed.size()) == 1);
        QVERIFY(EVP_DigestFinalXOF(ctx, expected.data(), expected.size()) == 1);
        EVP_MD_CTX_free(ctx);
        crypto::Shake128Stream stream(seed.data(), seed.size());
        Bytes got;
        got.reserve(expected.size());
        // Each value is taken apart with its high byte first, which must restore the plain byte
        // stream. Values come in pairs of bytes, so the output sizes in the table have to be even
        // for the lengths to match.
        while (got.size() < expected.size()) {
            const uint16_t v = stream.nextUint16();
            got.push_back(uint8_t(v >> 8));
            got.push_back(uint8_t(v));
        }
        QCOMPARE(hex(got), hex(expected));
    }

    void vmessSecurity_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("wire"); // 0: refused
        // "auto" must resolve to the same wire number as aes-128-gcm, 3. Names that are refused
        // are listed with 0, which the test substitutes when parseSecurity returns false.
        QTest::newRow("auto") << "auto" << 3;
        QTest::newRow("aes") << "aes-128-gcm" << 3;
        QTest::newRow("chacha") << "chacha20-poly1305" << 4;
        QTest::newRow("none") << "none" << 5;
        QTest::newRow("zero") << "zero" << 0;
        QTest::newRow("unknown") << "rc4" << 0;
    }
    void vmessSecurity()
    {
        QFETCH(QString, name);
        QFETCH(int, wire);
        vmess::Security s{};
        const bool ok = vmess::parseSecurity(name.toStdString(), s);
        QCOMPARE(ok ? int(s) : 0, wire);
    }

    // The sealed request opens as a server would: auth id, length, header, FNV-1a.
    void vmessRequestHeader_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("padding");
        QTest::newRow("ipv4") << "127.0.0.1" << 0;
        // 15 is the largest padding the header can state, as its size has only four bits.
        QTest::newRow("domain, padded") << "proto.test" << 15;
        QTest::newRow("ipv6") << "::1" << 7;
    }
    void vmessRequestHeader()
    {
        QFETCH(QString, host);
        QFETCH(int, padding);
        vmess::Key16 uuid{};
        parseUuid("b831381d-6324-4d53-ad4f-8cda48b30811", uuid);
        const auto cmdKey = vmess::commandKey(uuid);
        auto secrets = vmess::RequestSecrets::random(vmess::Security::Chacha20Poly1305);
        // The other secrets stay random; fixing the padding makes the header's length predictable.
        secrets.paddingSize = uint8_t(padding);
        Target t;
        t.host = host.toStdString();
        t.port = 27000;
        asio::error_code ec;
        const auto ip = asio::ip::make_address(t.host, ec);
        if (!ec)
            t.ip = ip;
        // The time is passed in and not read from the clock, so the auth id can be rebuilt below
        // from the same value.
        const int64_t now = 1760000000;
        const Bytes wire = vmess::sealRequestHeader(cmdKey, secrets, t, now);

        // Auth id: timestamp, random, CRC32 of both.
        const auto idKey = vmess::kdf(cmdKey.data(), 16, {"AES Auth ID Encryption"});
        // The client only encrypts the block, so the check re-encrypts the expected plaintext.
        uint8_t plainId[16];
        Bytes expectId;
        // Eight bytes of time, highest first, then the random bytes and a four-byte checksum over
        // both add up to one 16-byte AES block.
        for (int i = 7; i >= 0; --i)
            expectId.push_back(uint8_t(uint64_t(now) >> (8 * i)));
        expectId.insert(expectId.end(), secrets.authRandom.begin(), secrets.authRandom.end());
        const uint32_t crc = crcOf(expectId);
        for (int i = 3; i >= 0; --i)
            expectId.push_back(uint8_t(crc >> (8 * i)));
        std::memcpy(plainId, expectId.data(), 16);
        const auto authId = crypto::aes128EncryptBlock(idKey.data(), plainId);
        QVERIFY(std::equal(authId.begin(), authId.end(), wire.begin()));

        // The wire is laid out as auth id at 0, sealed length at 16 (2 bytes and a 16-byte tag),
        // connection nonce at 34 and sealed header at 42. Auth id and nonce enter each key
        // derivation, so keys differ between requests.
        const std::string_view idView(reinterpret_cast<const char *>(wire.data()), 16);
        const std::string_view nonceView(reinterpret_cast<const char *>(wire.data() + 34), 8);
        QVERIFY(std::equal(secrets.connectionNonce.begin(), secrets.connectionNonce.end(), wire.begin() + 34));
        const auto lengthKey = vmess::kdf(cmdKey.data(), 16, {"VMess Header AEAD Key_Length", idView, nonceView});
        const auto lengthNonce = vmess::kdf(cmdKey.data(), 16, {"VMess Header AEAD Nonce_Length", idView, nonceView});
        uint8_t length[2];
        // The auth id is also passed as additional data: it is not encrypted here, but the tag
        // fails if it was changed.
        QVERIFY(crypto::Aead(crypto::AeadKind::Aes128Gcm, lengthKey.data(), false)
                    .open(lengthNonce.data(), wire.data() + 16, 18, length, wire.data(), 16));
        const size_t n = size_t(length[0] << 8 | length[1]);
        // 42 bytes in front, n bytes of header and its 16-byte tag; nothing may follow.
        QCOMPARE(wire.size(), 42 + n + 16);
        const auto headerKey = vmess::kdf(cmdKey.data(), 16, {"VMess Header AEAD Key", idView, nonceView});
        const auto headerNonce = vmess::kdf(cmdKey.data(), 16, {"VMess Header AEAD Nonce", idView, nonceView});
        Bytes header(n);
        QVERIFY(crypto::Aead(crypto::AeadKind::Aes128Gcm, headerKey.data(), false)
                    .open(headerNonce.data(), wire.data() + 42, n + 16, header.data(), wire.data(), 16));
        QCOMPARE(int(header[0]), 1);
        // From here the plain header is checked by position: version at 0, IV at 1 to 16, key at
        // 17 to 32, then single bytes from 33 on. Byte 36 is not compared.
        QVERIFY(std::equal(secrets.reqIV.begin(), secrets.reqIV.end(), header.begin() + 1));
        QVERIFY(std::equal(secrets.reqKey.begin(), secrets.reqKey.end(), header.begin() + 17));
        QCOMPARE(header[33], secrets.check);
        QCOMPARE(int(header[34]), 0x0d);
        // Padding size in the upper four bits, security in the lower: 15 with ChaCha20 (4) gives
        // 0xf4.
        QCOMPARE(int(header[35]), padding << 4 | 0x04);
        QCOMPARE(int(header[37]), 1);
        QCOMPARE(int(header[38] << 8 | header[39]), 27000);
        // Unlike the SOCKS form, the port stands before the address, and the types are numbered 1
        // for IPv4, 2 for a name and 3 for IPv6.
        const int atyp = header[40];
        size_t addressEnd = 0;
        if (t.ip && t.ip->is_v4()) {
            QCOMPARE(atyp, 1);
            addressEnd = 41 + 4;
        } else if (t.ip) {
            QCOMPARE(atyp, 3);
            addressEnd = 41 + 16;
        } else {
            QCOMPARE(atyp, 2);
            QCOMPARE(size_t(header[41]), t.host.size());
            QCOMPARE(std::string(header.begin() + 42, header.begin() + 42 + long(t.host.size())), t.host);
            addressEnd = 42 + t.host.size();
        }
        // Padding and a four-byte hash follow the address. The IPv4 row gives 45 + 0 + 4 = 49
        // bytes; "proto.test" with its 10 letters gives 52 + 15 + 4 = 71.
        QCOMPARE(header.size(), addressEnd + size_t(padding) + 4);
        uint32_t h = 0x811c9dc5u;
        // The hash covers everything before itself, padding included, and is stored with its
        // highest byte first.
        const size_t f = header.size() - 4;
        for (size_t i = 0; i < f; ++i)
            h = (h ^ header[i]) * 0x01000193u;
        QCOMPARE(uint32_t(header[f]) << 24 | uint32_t(header[f + 1]) << 16 | uint32_t(header[f + 2]) << 8 | header[f + 3], h);
    }

    // Body chunks: every security and option set, read back in pieces; the end chunk stops the reader.
    void vmessBody_data()
    {
        QTest::addColumn<int>("security");
        QTest::addColumn<int>("options");
        QTest::addColumn<int>("size");
        QTest::addColumn<QList<int>>("pieces");
        const QList<std::pair<int, const char *>> securities{{3, "aes"}, {4, "chacha"}, {5, "none"}};
        for (const auto &[sec, name] : securities) {
            // Each value adds one bit to the one before: 0x04, then 0x08, the padding whose effect
            // vmessPaddingOrder measures. The combination of "none" with padding is left out.
            for (int options : {0x01, 0x05, 0x0d}) {
                if (sec == 5 && options == 0x0d)
                    continue;
                QTest::addRow("%s %02x large", name, options) << sec << options << 100000 << QList<int>{4096, 3, 70000};
                QTest::addRow("%s %02x byte by byte", name, options) << sec << options << 20000 << QList<int>{1};
            }
        }
    }
    void vmessBody()
    {
        QFETCH(int, security);
        QFETCH(int, options);
        QFETCH(int, size);
        QFETCH(QList<int>, pieces);
        vmess::Key16 key{};
        vmess::Key16 iv{};
        crypto::randomBytes(key.data(), 16);
        crypto::randomBytes(iv.data(), 16);
        const auto sec = vmess::Security(security);
        // Writer and reader are built from the same key, IV and options; with a difference in one
        // of them the reader could not follow the masks and nonces.
        vmess::BodyWriter writer(sec, key, iv, uint8_t(options));
        const Bytes plain = randomData(size_t(size), 3);
        Bytes wire;
        writer.seal(plain.data(), plain.size(), wire);
        writer.sealEnd(wire);
        const size_t endAt = wire.size();
        // The reader must stop at the end chunk: this byte may neither appear in the output nor
        // count as a damaged chunk.
        wire.push_back(0x42); // after the end chunk: ignored
        vmess::BodyReader reader(sec, key, iv, uint8_t(options));
        Bytes out;
        QVERIFY(feedInPieces(wire, pieces, [&](const uint8_t *d, size_t n) { return reader.feed(d, n, out); }));
        QVERIFY(out == plain);
        QVERIFY(reader.finished());
        // Even without encryption the wire has to be longer than the data, as chunk lengths and
        // the end chunk are added.
        QVERIFY(endAt > plain.size());
    }

    // Opened straight into a caller's buffer of any size, both protocols give the same bytes.
    void openIntoRoom_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<int>("piece");
        QTest::addColumn<int>("room");
        for (const char *protocol : {"ss", "vmess aes", "vmess none"}) {
            // A room of 1 forces nearly everything through the spill, while 300000 holds the whole
            // 150000 bytes of data. The sizes between them fall on either side of a chunk's
            // length.
            for (int room : {1, 1000, 8192, 16383, 20000, 300000}) {
                QTest::addRow("%s room %d", protocol, room) << QString(protocol) << 70000 << room;
                // Reads of 777 bytes leave chunks incomplete between calls, so the opener has to
                // keep the beginning until the rest arrives.
                QTest::addRow("%s room %d, small reads", protocol, room) << QString(protocol) << 777 << room;
            }
        }
    }
    void openIntoRoom()
    {
        QFETCH(QString, protocol);
        QFETCH(int, piece);
        QFETCH(int, room);
        const Bytes plain = randomData(150000, 4);
        Bytes wire;
        Bytes out;
        if (protocol == "ss") {
            const ss::Method *m = ss::findMethod("aes-128-gcm");
            const Bytes key = ss::masterKey("ss-test-pass", m->keySize);
            ss::Encoder encoder(*m, key);
            encoder.seal(plain.data(), plain.size(), wire);
            ss::Decoder decoder(*m, key);
            out = openInRoom(wire, size_t(piece), size_t(room),
                             [&](const uint8_t *d, size_t n, crypto::PlainSink &sink) { return decoder.open(d, n, sink); });
            // This stream has no end marker, so completeness shows in nothing being pending. The
            // VMess branch can ask for finished(), because sealEnd wrote an end chunk.
            QCOMPARE(decoder.pending(), size_t(0));
        } else {
            vmess::Key16 key{};
            vmess::Key16 iv{};
            const auto sec = protocol == "vmess aes" ? vmess::Security::Aes128Gcm : vmess::Security::None;
            // AES runs with padding, "none" without it, matching the combinations that vmessBody
            // covers.
            const uint8_t options = sec == vmess::Security::None ? 0x05 : 0x0d;
            vmess::BodyWriter writer(sec, key, iv, options);
            writer.seal(plain.data(), plain.size(), wire);
            writer.sealEnd(wire);
            vmess::BodyReader reader(sec, key, iv, options);
            out = openInRoom(wire, size_t(piece), size_t(room),
                             [&](const uint8_t *d, size_t n, crypto::PlainSink &sink) { return reader.open(d, n, sink); });
            QVERIFY(reader.finished());
        }
        QCOMPARE(out.size(), plain.size());
        QVERIFY(out == plain);
    }

    // With padding the length mask is the second value of each pair: the first is the padding size.
    void vmessPaddingOrder()
    {
        vmess::Key16 key{};
        vmess::Key16 iv{};
        for (size_t i = 0; i < 16; ++i)
            iv[i] = uint8_t(i);
        vmess::BodyWriter writer(vmess::Security::Aes128Gcm, key, iv, 0x0d);
        const Bytes plain(100, 'x');
        Bytes wire;
        writer.seal(plain.data(), plain.size(), wire);
        // A second mask stream from the same IV yields the values the writer drew, so they can be
        // read in step with it.
        crypto::Shake128Stream mask(iv.data(), 16);
        const size_t padding = mask.nextUint16() % 64;
        const uint16_t lengthMask = mask.nextUint16();
        const size_t length = size_t(uint16_t(wire[0] << 8 | wire[1]) ^ lengthMask);
        // The length counts data, tag and padding but not its own two bytes. With a padding of 10
        // it is 100 + 16 + 10 = 126, and the wire has 128 bytes.
        QCOMPARE(length, 100 + 16 + padding);
        QCOMPARE(wire.size(), 2 + length);
    }

    void vmessBodyTampered()
    {
        vmess::Key16 key{};
        vmess::Key16 iv{};
        vmess::BodyWriter writer(vmess::Security::Aes128Gcm, key, iv, 0x0d);
        const Bytes plain(300, 'y');
        Bytes wire;
        writer.seal(plain.data(), plain.size(), wire);
        // Byte 10 lies behind the two length bytes, within the encrypted data. The length is still
        // read correctly, so it is the tag that has to reveal the change.
        wire[10] ^= 0x80;
        vmess::BodyReader reader(vmess::Security::Aes128Gcm, key, iv, 0x0d);
        Bytes out;
        QVERIFY(!reader.feed(wire.data(), wire.size(), out));
        QVERIFY(reader.failed());
        QVERIFY(out.empty());
    }

    // A response header as v2ray seals it (m = 4) is read; the body after it is left in place.
    void vmessResponseHeader_data()
    {
        QTest::addColumn<int>("damage"); // 0 none, 1 wrong V, 2 flipped length byte, 3 other session
        QTest::addColumn<QList<int>>("pieces");
        // 1000 is more than the 41 bytes of header and body together, so this row delivers
        // everything in one piece.
        QTest::newRow("whole") << 0 << QList<int>{1000};
        QTest::newRow("split") << 0 << QList<int>{1, 17, 3};
        QTest::newRow("wrong check byte") << 1 << QList<int>{1000};
        QTest::newRow("damaged length") << 2 << QList<int>{1000};
        QTest::newRow("other session") << 3 << QList<int>{1000};
    }
    void vmessResponseHeader()
    {
        QFETCH(int, damage);
        QFETCH(QList<int>, pieces);
        const auto secrets = vmess::RequestSecrets::random(vmess::Security::Aes128Gcm);
        const auto keys = vmess::responseKeys(secrets);
        // The response key is not sent: both sides derive it as the first 16 bytes of the SHA-256
        // of the request key.
        QCOMPARE(hex(keys.key), hex(crypto::sha256(secrets.reqKey.data(), 16).data(), 16));
        // Case 3 seals with keys of another request, so opening fails. Case 1 seals correctly but
        // with a wrong check byte, which only the comparison after opening can notice.
        Bytes wire = sealResponse(damage == 3 ? vmess::responseKeys(vmess::RequestSecrets::random(vmess::Security::Aes128Gcm))
                                              : keys,
                                  uint8_t(damage == 1 ? keys.check ^ 1 : keys.check));
        if (damage == 2)
            wire[0] ^= 1;
        const size_t headerSize = wire.size();
        wire.insert(wire.end(), {1, 2, 3});
        Bytes seen;
        size_t consumed = 0;
        long result = 1;
        // A positive result is the number of bytes needed in total, 0 means the header is complete
        // and -1 that it was refused. Pieces of 1, 17 and 3 grow the input to 1, 18, 21, 22 and 39
        // bytes; the header takes 38, so one body byte has been seen by then.
        for (qsizetype i = 0; result > 0 && seen.size() < wire.size(); ++i) {
            const size_t n = std::min(wire.size() - seen.size(), size_t(pieces[i % pieces.size()]));
            seen.insert(seen.end(), wire.begin() + long(seen.size()), wire.begin() + long(seen.size() + n));
            result = vmess::parseResponseHeader(keys, seen.data(), seen.size(), consumed);
            // Asking for no more than is already there would leave a real reader waiting for bytes
            // it has.
            if (result > 0)
                QVERIFY(size_t(result) > seen.size());
        }
        if (damage) {
            QCOMPARE(result, -1L);
        } else {
            QCOMPARE(result, 0L);
            // Only the header may be consumed; the three bytes behind it belong to the body.
            QCOMPARE(consumed, headerSize);
        }
    }

private:
    // Bit-by-bit CRC-32 that handles the lowest bit first, starts from all ones and inverts the
    // result. It shares no code with the library, so it checks the auth id independently.
    static uint32_t crcOf(const Bytes &data)
    {
        uint32_t c = 0xFFFFFFFFu;
        for (uint8_t b : data) {
            c ^= b;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    }

    // Plays the server: a sealed two-byte length, then the sealed header, each with its own key
    // and nonce. Keys derive from the response key and nonces from the response IV, and no
    // additional data is used.
    static Bytes sealResponse(const vmess::ResponseKeys &keys, uint8_t check)
    {
        const auto lengthKey = vmess::kdf(keys.key.data(), 16, {"AEAD Resp Header Len Key"});
        const auto lengthIv = vmess::kdf(keys.iv.data(), 16, {"AEAD Resp Header Len IV"});
        const auto headerKey = vmess::kdf(keys.key.data(), 16, {"AEAD Resp Header Key"});
        const auto headerIv = vmess::kdf(keys.iv.data(), 16, {"AEAD Resp Header IV"});
        const uint8_t length[2] = {0, 4};
        const uint8_t header[4] = {check, 0, 0, 0};
        // 18 bytes of sealed length, 4 of header and a 16-byte tag: 38 in all. The second seal
        // therefore writes at offset 18.
        Bytes out(18 + 4 + 16);
        crypto::Aead(crypto::AeadKind::Aes128Gcm, lengthKey.data(), true).seal(lengthIv.data(), length, 2, out.data());
        crypto::Aead(crypto::AeadKind::Aes128Gcm, headerKey.data(), true).seal(headerIv.data(), header, 4, out.data() + 18);
        return out;
    }
};

// Supplies main() with a core application only, so no display is needed. The moc output is
// included after it because the class with Q_OBJECT is declared in this source and must be known
// there.
QTEST_GUILESS_MAIN(CoreCodecsTest)
#include "test_core_codecs.moc"
