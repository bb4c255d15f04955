// Writes a country database in the MaxMind DB format: the build ships one made from Debian's
// country data and the tests make their own. Each network has an ISO code; networks must not
// overlap.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace clash::mmdb {

inline void putControl(std::vector<uint8_t> &out, int type, size_t size)
{
    if (type <= 7) {
        out.push_back(uint8_t((type << 5) | size));
    } else {
        out.push_back(uint8_t(size));
        out.push_back(uint8_t(type - 7));
    }
}

inline void putString(std::vector<uint8_t> &out, const std::string &s)
{
    putControl(out, 2, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

inline void putUint(std::vector<uint8_t> &out, int type, uint64_t value, size_t bytes)
{
    putControl(out, type, bytes);
    for (size_t i = bytes; i-- > 0;)
        out.push_back(uint8_t(value >> (8 * i)));
}

// `networks` are ("a.b.c.d/prefix" or "x:y::/prefix", iso code) pairs. With only IPv4 networks
// the database is an IPv4 one; with any IPv6 network it covers both, IPv4 under ::/96.
inline std::vector<uint8_t> buildCountryDb(const std::vector<std::pair<std::string, std::string>> &networks,
                                           const std::string &databaseType)
{
    bool v6 = false;
    for (const auto &network : networks)
        v6 = v6 || network.first.find(':') != std::string::npos;
    // A binary trie over the address bits; each record is a child node, "empty" or a data offset.
    struct Record {
        int kind = 0; // 0 empty, 1 node, 2 data
        uint32_t value = 0;
    };
    std::vector<std::array<Record, 2>> nodes(1);
    std::vector<uint8_t> data;
    // One record per country, shared by all of its networks (a full database has ~10^5 of them).
    std::map<std::string, uint32_t> offsets;
    for (const auto &[cidr, iso] : networks) {
        auto offset = offsets.find(iso);
        if (offset == offsets.end()) {
            offset = offsets.emplace(iso, uint32_t(data.size())).first;
            putControl(data, 7, 1);
            putString(data, "country");
            putControl(data, 7, 1);
            putString(data, "iso_code");
            putString(data, iso);
        }

        const auto slash = cidr.find('/');
        const std::string address = cidr.substr(0, slash);
        std::array<uint8_t, 16> key{};
        int prefix = std::atoi(cidr.c_str() + slash + 1);
        if (address.find(':') != std::string::npos) {
            ::inet_pton(AF_INET6, address.c_str(), key.data());
        } else {
            const size_t at = v6 ? 12 : 0;
            ::inet_pton(AF_INET, address.c_str(), key.data() + at);
            prefix += v6 ? 96 : 0;
        }
        size_t node = 0;
        for (int i = 0; i < prefix; ++i) {
            const int bit = (key[size_t(i / 8)] >> (7 - i % 8)) & 1;
            if (i == prefix - 1) {
                nodes[node][size_t(bit)] = {2, offset->second};
            } else if (nodes[node][size_t(bit)].kind == 1) {
                node = nodes[node][size_t(bit)].value;
            } else {
                nodes.push_back({});
                nodes[node][size_t(bit)] = {1, uint32_t(nodes.size() - 1)};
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
    putUint(out, 5, v6 ? 6 : 4, 2);
    putString(out, "database_type");
    putString(out, databaseType);
    return out;
}

} // namespace clash::mmdb
