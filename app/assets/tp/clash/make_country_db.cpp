// Writes the small country database shipped with the client ("Country.mmdb", MaxMind DB format):
// the private and loopback IPv4 networks, enough for "GEOIP,LAN"-style rules. A real build may
// ship a full database instead (TAVREN_COUNTRY_DB).
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Network {
    uint32_t address;
    int prefix;
    const char *iso;
};

void putControl(std::vector<uint8_t> &out, int type, size_t size)
{
    if (type <= 7) {
        out.push_back(uint8_t((type << 5) | size));
    } else {
        out.push_back(uint8_t(size));
        out.push_back(uint8_t(type - 7));
    }
}

void putString(std::vector<uint8_t> &out, const std::string &s)
{
    putControl(out, 2, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

void putUint(std::vector<uint8_t> &out, int type, uint64_t value, size_t bytes)
{
    putControl(out, type, bytes);
    for (size_t i = bytes; i-- > 0;)
        out.push_back(uint8_t(value >> (8 * i)));
}

std::vector<uint8_t> build(const std::vector<Network> &networks)
{
    // A binary trie over IPv4; each record is a child node, "empty" or a data offset.
    struct Record {
        int kind = 0; // 0 empty, 1 node, 2 data
        uint32_t value = 0;
    };
    std::vector<std::array<Record, 2>> nodes(1);
    std::vector<uint8_t> data;
    for (const auto &network : networks) {
        const uint32_t offset = uint32_t(data.size());
        putControl(data, 7, 1);
        putString(data, "country");
        putControl(data, 7, 1);
        putString(data, "iso_code");
        putString(data, network.iso);
        size_t node = 0;
        for (int i = 0; i < network.prefix; ++i) {
            const size_t bit = (network.address >> (31 - i)) & 1;
            if (i == network.prefix - 1) {
                nodes[node][bit] = {2, offset};
            } else if (nodes[node][bit].kind == 1) {
                node = nodes[node][bit].value;
            } else {
                nodes.push_back({});
                nodes[node][bit] = {1, uint32_t(nodes.size() - 1)};
                node = nodes.size() - 1;
            }
        }
    }
    const uint32_t count = uint32_t(nodes.size());
    std::vector<uint8_t> out;
    for (const auto &node : nodes) {
        for (const auto &record : node) {
            uint32_t value = count;
            if (record.kind == 1)
                value = record.value;
            else if (record.kind == 2)
                value = count + 16 + record.value;
            out.push_back(uint8_t(value >> 16));
            out.push_back(uint8_t(value >> 8));
            out.push_back(uint8_t(value));
        }
    }
    out.insert(out.end(), 16, 0);
    out.insert(out.end(), data.begin(), data.end());
    const std::string marker = "\xAB\xCD\xEFMaxMind.com";
    out.insert(out.end(), marker.begin(), marker.end());
    putControl(out, 7, 4);
    putString(out, "node_count");
    putUint(out, 6, count, 4);
    putString(out, "record_size");
    putUint(out, 5, 24, 2);
    putString(out, "ip_version");
    putUint(out, 5, 4, 2);
    putString(out, "database_type");
    putString(out, "Tavren-Country");
    return out;
}

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    const std::vector<Network> networks = {
        {ip(10, 0, 0, 0), 8, "LAN"},
        {ip(127, 0, 0, 0), 8, "LAN"},
        {ip(172, 16, 0, 0), 12, "LAN"},
        {ip(192, 168, 0, 0), 16, "LAN"},
    };
    const std::vector<uint8_t> bytes = build(networks);
    FILE *file = std::fopen(argv[1], "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return std::fclose(file) == 0 ? 0 : 1;
}
