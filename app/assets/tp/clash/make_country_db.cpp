// Writes the country database shipped with the client ("Country.mmdb", MaxMind DB format) from
// Debian's country data (package geoip-database, read with libGeoIP): every IPv4 and global IPv6
// network with a country, plus the private and loopback IPv4 networks as "LAN". A build may ship
// a newer database instead (TAVREN_COUNTRY_DB).
#include "country_db_writer.h"

#include <GeoIP.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using u128 = unsigned __int128;

struct Span {
    u128 first;
    u128 last;
    std::string code;
};

std::string text(u128 ip, bool v6)
{
    char out[INET6_ADDRSTRLEN];
    if (!v6) {
        in_addr addr{};
        addr.s_addr = htonl(uint32_t(ip));
        ::inet_ntop(AF_INET, &addr, out, sizeof out);
    } else {
        in6_addr addr{};
        for (int i = 0; i < 16; ++i)
            addr.s6_addr[i] = uint8_t(ip >> (8 * (15 - i)));
        ::inet_ntop(AF_INET6, &addr, out, sizeof out);
    }
    return out;
}

// The largest aligned blocks that exactly cover [first, last].
void addBlocks(const Span &span, int width, std::vector<std::pair<std::string, std::string>> &out)
{
    u128 first = span.first;
    for (;;) {
        int bits = 0; // host bits of the block starting at `first`
        while (bits < width) {
            const u128 size = u128(1) << (bits + 1);
            if (first % size != 0 || first + (size - 1) > span.last)
                break;
            ++bits;
        }
        out.emplace_back(text(first, width == 128) + "/" + std::to_string(width - bits), span.code);
        const u128 end = first + ((u128(1) << bits) - 1);
        if (end >= span.last)
            return;
        first = end + 1;
    }
}

// Walks the leaves of a libGeoIP tree over [from, to] in address order, joining neighbours of one
// country. `lookup` answers the country id and the leaf's prefix length for an address.
std::vector<Span> walk(u128 from, u128 to, int width, const std::function<int(u128, int &)> &lookup,
                       const std::vector<std::pair<u128, int>> &skipped)
{
    std::vector<Span> spans;
    for (u128 ip = from;;) {
        int netmask = 0;
        bool skip = false;
        for (const auto &[start, prefix] : skipped) {
            if ((ip >> (width - prefix)) == (start >> (width - prefix))) {
                netmask = prefix;
                skip = true;
            }
        }
        const int id = skip ? 0 : lookup(ip, netmask);
        // libGeoIP answers the first address without a network size; step a /24 there.
        const int bits = netmask >= 1 && netmask <= width ? width - netmask : std::min(width, 8);
        const u128 last = ip | ((u128(1) << bits) - 1);
        const char *code = id > 0 ? GeoIP_code_by_id(id) : nullptr;
        if (code && std::strcmp(code, "--") != 0) {
            if (!spans.empty() && spans.back().last + 1 == ip && spans.back().code == code)
                spans.back().last = last;
            else
                spans.push_back({ip, last, code});
        }
        if (last >= to)
            return spans;
        ip = last + 1;
    }
}

GeoIP *openCountry(const char *path, int edition)
{
    GeoIP *source = GeoIP_open(path, GEOIP_MEMORY_CACHE);
    if (!source || GeoIP_database_edition(source) != edition) {
        std::fprintf(stderr, "%s is not a country database of libGeoIP for %s\n", path,
                     edition == GEOIP_COUNTRY_EDITION ? "IPv4" : "IPv6");
        if (source)
            GeoIP_delete(source);
        return nullptr;
    }
    char *info = GeoIP_database_info(source);
    std::printf("country data %s: %s\n", path, info ? info : "(no description)");
    std::free(info);
    return source;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s GEOIP_COUNTRY_DAT [GEOIP_COUNTRY_V6_DAT] OUTPUT\n", argv[0]);
        return 2;
    }
    const char *output = argv[argc - 1];
    std::vector<std::pair<std::string, std::string>> networks;

    GeoIP *v4 = openCountry(argv[1], GEOIP_COUNTRY_EDITION);
    if (!v4)
        return 1;
    const auto spans4 = walk(
        0, 0xffffffffu, 32,
        [v4](u128 ip, int &netmask) {
            GeoIPLookup lookup{};
            const int id = GeoIP_id_by_ipnum_gl(v4, static_cast<unsigned long>(ip), &lookup);
            netmask = lookup.netmask;
            return id;
        },
        {});
    GeoIP_delete(v4);
    for (const auto &span : spans4)
        addBlocks(span, 32, networks);
    const size_t count4 = networks.size();
    // Private and loopback networks have no country in the source; "LAN" keeps them apart.
    for (const char *cidr : {"10.0.0.0/8", "127.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}) {
        in_addr addr{};
        const std::string network(cidr);
        const auto slash = network.find('/');
        ::inet_pton(AF_INET, network.substr(0, slash).c_str(), &addr);
        const u128 first = ntohl(addr.s_addr);
        const u128 last = first + ((u128(1) << (32 - std::atoi(cidr + slash + 1))) - 1);
        bool overlaps = false;
        for (const auto &span : spans4)
            overlaps = overlaps || (span.first <= last && first <= span.last);
        if (!overlaps)
            networks.emplace_back(cidr, "LAN");
    }
    std::printf("IPv4: %zu networks (%zu ranges), %zu local networks\n", count4, spans4.size(),
                networks.size() - count4);

    if (argc == 4) {
        GeoIP *v6 = openCountry(argv[2], GEOIP_COUNTRY_EDITION_V6);
        if (!v6)
            return 1;
        // Global unicast only (2000::/3), without the ranges that embed IPv4 addresses (Teredo,
        // 6to4): an IPv4 address is looked up as itself.
        const std::vector<std::pair<u128, int>> embedded = {{u128(0x20010000u) << 96, 32},
                                                            {u128(0x2002u) << 112, 16}};
        const auto spans6 = walk(
            u128(0x2000u) << 112, (u128(0x4000u) << 112) - 1, 128,
            [v6](u128 ip, int &netmask) {
                geoipv6_t addr{};
                for (int i = 0; i < 16; ++i)
                    addr.s6_addr[i] = uint8_t(ip >> (8 * (15 - i)));
                GeoIPLookup lookup{};
                const int id = GeoIP_id_by_ipnum_v6_gl(v6, addr, &lookup);
                netmask = lookup.netmask;
                return id;
            },
            embedded);
        GeoIP_delete(v6);
        const size_t before = networks.size();
        for (const auto &span : spans6)
            addBlocks(span, 128, networks);
        std::printf("IPv6: %zu networks (%zu ranges)\n", networks.size() - before, spans6.size());
    }

    const std::vector<uint8_t> bytes = clash::mmdb::buildCountryDb(networks, "Tavren-Country");
    FILE *file = std::fopen(output, "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", output);
        return 1;
    }
    return std::fclose(file) == 0 ? 0 : 1;
}
