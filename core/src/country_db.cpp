/*
 * Finds the country code of an IP address in a MaxMind DB image held in memory. open() reads the
 * file and fromBytes() hands the bytes to init(), which takes the layout from the metadata at the
 * end and fixes the bounds of the search tree and the data section. lookup() then walks the tree
 * one address bit at a time through record(), and the final record leads to a map in the data
 * section, which findKey(), skip() and field() decode. Nothing changes the object after init(), so
 * concurrent lookups need no lock.
 */
#include "country_db.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace clash {

namespace {

// Type numbers of the MaxMind DB format. Those up to 7 fit in the top three bits of the control
// byte; larger ones take an extra byte. Types not listed here are refused by field().
constexpr int kPointer = 1;
constexpr int kString = 2;
constexpr int kDouble = 3;
constexpr int kBytes = 4;
constexpr int kUint16 = 5;
constexpr int kUint32 = 6;
constexpr int kMap = 7;
constexpr int kInt32 = 8;
constexpr int kUint64 = 9;
constexpr int kUint128 = 10;
constexpr int kArray = 11;
constexpr int kBoolean = 14;
constexpr int kFloat = 15;

// Checked after each chunk in open(), so memory use can pass it by no more than one chunk of file
// data.
constexpr size_t kMaxDbBytes = size_t(256) << 20;
// The hex escape ends at the "M", which is not a hex digit. Searches leave out the terminating
// zero, giving 3 + 11 = 14 bytes.
const char kMetadataMarker[] = "\xAB\xCD\xEFMaxMind.com";

} // namespace

std::shared_ptr<const CountryDb> CountryDb::open(const std::string &path, std::string *error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (error)
            *error = "cannot open " + path;
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    char chunk[65536];
    // The last, short read sets the stream's fail state but still delivers bytes, so gcount() is
    // tested too; without it the tail of the file, where the metadata lies, would be lost.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + file.gcount());
        if (bytes.size() > kMaxDbBytes) {
            if (error)
                *error = path + " is too large";
            return nullptr;
        }
    }
    return fromBytes(std::move(bytes), error);
}

std::shared_ptr<const CountryDb> CountryDb::fromBytes(std::vector<uint8_t> bytes, std::string *error)
{
    auto db = std::shared_ptr<CountryDb>(new CountryDb);
    db->m_bytes = std::move(bytes);
    if (!db->init(error))
        return nullptr;
    return db;
}

bool CountryDb::init(std::string *error)
{
    auto failWith = [&](const char *why) {
        if (error)
            *error = why;
        return false;
    };
    const size_t markerLen = sizeof kMetadataMarker - 1;
    if (m_bytes.size() < markerLen)
        return failWith("not a country database");
    // The metadata follows the last marker, within the file's final 128 KiB.
    const size_t searchFrom = m_bytes.size() > 131072 ? m_bytes.size() - 131072 : 0;
    size_t marker = std::string::npos;
    // Scans backwards, so the last marker wins. The decrement happens in the test, so the first
    // position tried is size - 14, the last where a whole marker fits.
    for (size_t i = m_bytes.size() - markerLen + 1; i-- > searchFrom;) {
        if (std::memcmp(m_bytes.data() + i, kMetadataMarker, markerLen) == 0) {
            marker = i;
            break;
        }
    }
    if (marker == std::string::npos)
        return failWith("no metadata in country database");
    // Pointers inside the metadata count from its own start, so this serves as both the base and
    // the offset of the outer map.
    const size_t metaBase = marker + markerLen;
    const size_t metaEnd = m_bytes.size();
    size_t value = 0;
    uint64_t nodeCount = 0;
    uint64_t recordSize = 0;
    uint64_t ipVersion = 0;
    // Each search starts again at the outer map, so the keys may come in any order.
    if (!findKey(metaBase, metaEnd, metaBase, "node_count", value) ||
        !uintAt(metaBase, metaEnd, value, nodeCount) ||
        !findKey(metaBase, metaEnd, metaBase, "record_size", value) ||
        !uintAt(metaBase, metaEnd, value, recordSize) ||
        !findKey(metaBase, metaEnd, metaBase, "ip_version", value) ||
        !uintAt(metaBase, metaEnd, value, ipVersion))
        return failWith("incomplete country database metadata");
    if (recordSize != 24 && recordSize != 28 && recordSize != 32)
        return failWith("unsupported record size");
    if (ipVersion != 4 && ipVersion != 6)
        return failWith("unsupported ip version");
    if (nodeCount == 0 || nodeCount > 0xffffffffu)
        return failWith("bad node count");
    // Two records per node, in bytes: 1000 nodes take 6000 bytes at 24 bits, 7000 at 28 and 8000
    // at 32. The 64-bit product cannot overflow with a node count below 2^32.
    const uint64_t treeSize = nodeCount * recordSize * 2 / 8;
    // The tree and the 16 bytes that separate it from the data must end before the marker.
    // record() relies on this and does no bounds check of its own.
    if (treeSize + 16 > marker)
        return failWith("truncated country database");
    m_nodeCount = uint32_t(nodeCount);
    m_recordSize = uint32_t(recordSize);
    m_ipVersion = uint32_t(ipVersion);
    m_dataStart = size_t(treeSize) + 16;
    m_dataEnd = marker;
    m_ipv4Start = 0;
    // An IPv6 tree holds IPv4 networks under ::/96. Following 96 zero bits once here saves every
    // IPv4 lookup that walk; it stops early if a record already leads out of the tree.
    if (m_ipVersion == 6) {
        for (int i = 0; i < 96 && m_ipv4Start < m_nodeCount; ++i)
            m_ipv4Start = record(m_ipv4Start, 0);
    }
    return true;
}

// Requires node < m_nodeCount. Side 0 is the record for a zero bit, side 1 for a one bit.
uint32_t CountryDb::record(uint32_t node, int side) const
{
    const uint8_t *p = m_bytes.data();
    auto be24 = [&](size_t off) {
        return (uint32_t(p[off]) << 16) | (uint32_t(p[off + 1]) << 8) | p[off + 2];
    };
    switch (m_recordSize) {
    case 24: {
        const size_t off = size_t(node) * 6 + size_t(side) * 3;
        return be24(off);
    }
    // Seven bytes per node, the middle one shared: its high half tops the left record, its low
    // half the right one. Bytes 00 00 01 23 00 00 05 give 0x2000001 and 0x3000005.
    case 28: {
        const size_t off = size_t(node) * 7;
        const uint8_t middle = p[off + 3];
        return side == 0 ? (uint32_t(middle >> 4) << 24) | be24(off)
                         : (uint32_t(middle & 0x0f) << 24) | be24(off + 4);
    }
    default: {
        const size_t off = size_t(node) * 8 + size_t(side) * 4;
        return (uint32_t(p[off]) << 24) | be24(off + 1);
    }
    }
}

bool CountryDb::field(size_t base, size_t end, size_t off, Field &out, size_t &next) const
{
    const uint8_t *p = m_bytes.data();
    // Asks whether n more bytes fit from the current off, which moves as the header is consumed.
    auto need = [&](size_t n) { return off + n <= end; };
    if (!need(1))
        return false;
    const uint8_t ctrl = p[off++];
    int type = ctrl >> 5;
    // Each longer pointer form starts where the shorter one ends: 11 bits reach 2047, so the next
    // adds 2048, and its 19 bits reach 526335, so the third adds 526336. Bytes 28 00 00 therefore
    // mean offset 2048. The four-byte form ignores the low bits of the control byte.
    if (type == kPointer) {
        const int sizeBits = (ctrl >> 3) & 3;
        const uint32_t high = ctrl & 7;
        uint64_t target = 0;
        if (!need(size_t(sizeBits) + 1))
            return false;
        switch (sizeBits) {
        case 0:
            target = (high << 8) | p[off];
            break;
        case 1:
            target = ((high << 16) | (uint32_t(p[off]) << 8) | p[off + 1]) + 2048;
            break;
        case 2:
            target =
                ((high << 24) | (uint32_t(p[off]) << 16) | (uint32_t(p[off + 1]) << 8) | p[off + 2]) + 526336;
            break;
        default:
            target = (uint32_t(p[off]) << 24) | (uint32_t(p[off + 1]) << 16) | (uint32_t(p[off + 2]) << 8) |
                     p[off + 3];
            break;
        }
        // The next value follows the pointer itself, not its target, hence the separate output in
        // the call below.
        next = off + size_t(sizeBits) + 1;
        // A pointer to a pointer is not valid in this format (and could point at itself).
        if (base + target >= end || (p[base + target] >> 5) == kPointer)
            return false;
        size_t ignored = 0;
        return field(base, end, base + size_t(target), out, ignored);
    }
    if (type == 0) {
        if (!need(1))
            return false;
        // The extra byte holds the type less 7, so a 7 there means 14, a boolean.
        type = 7 + p[off++];
    }
    uint32_t size = ctrl & 0x1f;
    // Sizes below 29 stand in the control byte; 29, 30 and 31 announce one, two or three further
    // bytes. A 40-byte string starts with 5D 0B: type 2, size 29 + 11. For a map the size counts
    // pairs, for an array elements.
    if (size == 29) {
        if (!need(1))
            return false;
        size = 29 + p[off];
        off += 1;
    } else if (size == 30) {
        if (!need(2))
            return false;
        size = 285 + ((uint32_t(p[off]) << 8) | p[off + 1]);
        off += 2;
    } else if (size == 31) {
        if (!need(3))
            return false;
        size = 65821 + ((uint32_t(p[off]) << 16) | (uint32_t(p[off + 1]) << 8) | p[off + 2]);
        off += 3;
    }
    out.type = type;
    out.size = size;
    out.payload = off;
    switch (type) {
    case kMap:
    case kArray:
    case kBoolean:
        next = off; // containers are walked by skip(); booleans keep their value in the size
        return true;
    case kString:
    case kBytes:
    case kDouble:
    case kFloat:
    case kUint16:
    case kUint32:
    case kInt32:
    case kUint64:
    case kUint128:
        // Since the payload is checked here, callers may read size bytes from it without another
        // check.
        if (!need(size))
            return false;
        next = off + size;
        return true;
    default:
        return false;
    }
}

bool CountryDb::skip(size_t base, size_t end, size_t off, size_t &next, int depth) const
{
    // Bounds the recursion, so deeply nested data cannot exhaust the stack.
    if (depth > 32)
        return false;
    Field f;
    if (!field(base, end, off, f, next))
        return false;
    // A container reached through a pointer lies elsewhere, and field() has already set next just
    // past the pointer, so its contents must not be walked.
    const bool viaPointer = (m_bytes[off] >> 5) == kPointer;
    if (viaPointer || (f.type != kMap && f.type != kArray))
        return true;
    size_t cursor = f.payload;
    // A map of 2 pairs means four values to skip. Each takes at least one byte, so an inflated
    // size fails at the section's end.
    const uint64_t items = f.type == kMap ? uint64_t(f.size) * 2 : f.size;
    for (uint64_t i = 0; i < items; ++i) {
        // The cursor goes in by value as the start and by reference as the result, so updating it
        // does not disturb the call.
        if (!skip(base, end, cursor, cursor, depth + 1))
            return false;
    }
    next = cursor;
    return true;
}

bool CountryDb::findKey(size_t base, size_t end, size_t mapOff, const std::string &key,
                        size_t &valueOff) const
{
    Field map;
    size_t after = 0;
    // The map and its keys may be stored as pointers; field() resolves them, while the cursor
    // keeps moving through the map itself.
    if (!field(base, end, mapOff, map, after) || map.type != kMap)
        return false;
    size_t cursor = map.payload;
    for (uint32_t i = 0; i < map.size; ++i) {
        Field k;
        size_t afterKey = 0;
        if (!field(base, end, cursor, k, afterKey) || k.type != kString)
            return false;
        const bool match =
            k.size == key.size() && std::memcmp(m_bytes.data() + k.payload, key.data(), k.size) == 0;
        if (match) {
            // The offset of the value, still undecoded and possibly a pointer. With duplicate keys
            // the first one wins.
            valueOff = afterKey;
            return true;
        }
        if (!skip(base, end, afterKey, cursor, 0))
            return false;
    }
    return false;
}

bool CountryDb::uintAt(size_t base, size_t end, size_t off, uint64_t &out) const
{
    Field f;
    size_t next = 0;
    if (!field(base, end, off, f, next))
        return false;
    if (f.type != kUint16 && f.type != kUint32 && f.type != kUint64 && f.type != kUint128)
        return false;
    // A longer value would not fit in the result, even if its leading bytes were zero.
    if (f.size > 8)
        return false;
    out = 0;
    // Big-endian, with as many bytes as stored: 01 18 gives 280, and a size of zero gives 0.
    for (uint32_t i = 0; i < f.size; ++i)
        out = (out << 8) | m_bytes[f.payload + i];
    return true;
}

std::string CountryDb::lookup(const asio::ip::address &address) const
{
    asio::ip::address ip = address;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    std::array<uint8_t, 16> bytes{};
    int bits = 0;
    uint32_t node = 0;
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), bytes.begin());
        bits = 32;
        node = m_ipVersion == 6 ? m_ipv4Start : 0;
    } else {
        if (m_ipVersion == 4)
            return {};
        const auto b = ip.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), bytes.begin());
        bits = 128;
    }
    // Takes the most significant bit first: bit 9 is in byte 1, shifted right by 6. The walk ends
    // as soon as a record is no longer a node number, which happens at the network's prefix
    // length.
    for (int i = 0; i < bits && node < m_nodeCount; ++i) {
        const int bit = (bytes[size_t(i) >> 3] >> (7 - (i & 7))) & 1;
        node = record(node, bit);
    }
    // With 100 nodes, a record of 100 means no entry and 116 is the first byte of the data
    // section, so 130 leads to offset 14. Values from 101 to 115 would point into the separator
    // and count as no entry.
    if (node < m_nodeCount + 16)
        return {};
    const uint64_t offset = uint64_t(node) - m_nodeCount - 16;
    const size_t recordOff = m_dataStart + size_t(offset);
    if (recordOff >= m_dataEnd)
        return {};
    size_t country = 0;
    size_t iso = 0;
    if (!findKey(m_dataStart, m_dataEnd, recordOff, "country", country) ||
        !findKey(m_dataStart, m_dataEnd, country, "iso_code", iso))
        return {};
    Field f;
    size_t next = 0;
    // The value must be a short string; anything else counts as no country.
    if (!field(m_dataStart, m_dataEnd, iso, f, next) || f.type != kString || f.size > 8)
        return {};
    std::string code(reinterpret_cast<const char *>(m_bytes.data() + f.payload), f.size);
    std::transform(code.begin(), code.end(), code.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return code;
}

} // namespace clash
