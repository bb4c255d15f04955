// Writes the country database shipped with the client ("Country.mmdb", MaxMind DB format) from
// Debian's country data (package geoip-database, read with libGeoIP): every IPv4 network with a
// country, plus the private and loopback networks as "LAN". A build may ship a newer database
// instead (TAVREN_COUNTRY_DB).
#include "country_db_writer.h"

#include <GeoIP.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Span {
    uint64_t first;
    uint64_t end; // one past the last address
    std::string code;
};

std::string dotted(uint32_t ip)
{
    in_addr addr{};
    addr.s_addr = htonl(ip);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

// The largest aligned blocks that exactly cover [first, end).
void addBlocks(uint64_t first, uint64_t end, const std::string &code,
               std::vector<std::pair<std::string, std::string>> &out)
{
    while (first < end) {
        int prefix = 32;
        while (prefix > 0) {
            const uint64_t size = uint64_t(1) << (32 - (prefix - 1));
            if (first % size != 0 || first + size > end)
                break;
            --prefix;
        }
        out.emplace_back(dotted(uint32_t(first)) + "/" + std::to_string(prefix), code);
        first += uint64_t(1) << (32 - prefix);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s GEOIP_COUNTRY_DAT OUTPUT\n", argv[0]);
        return 2;
    }
    GeoIP *source = GeoIP_open(argv[1], GEOIP_MEMORY_CACHE);
    if (!source || GeoIP_database_edition(source) != GEOIP_COUNTRY_EDITION) {
        std::fprintf(stderr, "%s is not an IPv4 country database of libGeoIP\n", argv[1]);
        return 1;
    }
    char *info = GeoIP_database_info(source);
    std::printf("country data: %s\n", info ? info : "(no description)");
    std::free(info);

    // The source is a tree: walk its leaves in address order, joining neighbours of one country.
    std::vector<Span> spans;
    for (uint64_t ip = 0; ip <= 0xffffffffull;) {
        GeoIPLookup lookup{};
        const int id = GeoIP_id_by_ipnum_gl(source, static_cast<unsigned long>(ip), &lookup);
        // libGeoIP answers address 0 without a network size; step a /24 there.
        const int bits = lookup.netmask >= 1 && lookup.netmask <= 32 ? 32 - lookup.netmask : 8;
        const uint64_t end = (ip | ((uint64_t(1) << bits) - 1)) + 1;
        const char *code = id > 0 ? GeoIP_code_by_id(id) : nullptr;
        if (code && std::strcmp(code, "--") != 0) {
            if (!spans.empty() && spans.back().end == ip && spans.back().code == code)
                spans.back().end = end;
            else
                spans.push_back({ip, end, code});
        }
        ip = end;
    }
    GeoIP_delete(source);

    std::vector<std::pair<std::string, std::string>> networks;
    for (const auto &span : spans)
        addBlocks(span.first, span.end, span.code, networks);
    // Private and loopback networks have no country in the source; "LAN" keeps them apart.
    size_t lan = 0;
    for (const char *cidr : {"10.0.0.0/8", "127.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}) {
        in_addr addr{};
        const std::string text(cidr);
        ::inet_pton(AF_INET, text.substr(0, text.find('/')).c_str(), &addr);
        const uint64_t first = ntohl(addr.s_addr);
        const uint64_t end = first + (uint64_t(1) << (32 - std::atoi(cidr + text.find('/') + 1)));
        bool overlaps = false;
        for (const auto &span : spans)
            overlaps = overlaps || (span.first < end && first < span.end);
        if (!overlaps) {
            networks.emplace_back(cidr, "LAN");
            ++lan;
        }
    }
    std::printf("%zu country networks (%zu ranges), %zu local networks\n", networks.size() - lan,
                spans.size(), lan);

    const std::vector<uint8_t> bytes = clash::mmdb::buildCountryDb(networks, "Tavren-Country");
    FILE *file = std::fopen(argv[2], "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return std::fclose(file) == 0 ? 0 : 1;
}
