// Writes the small country database shipped with the client ("Country.mmdb", MaxMind DB format):
// the private and loopback IPv4 networks, enough for "GEOIP,LAN"-style rules. A real build may
// ship a full database instead (TAVREN_COUNTRY_DB).
#include "country_db_writer.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    const std::vector<std::pair<std::string, std::string>> networks = {
        {"10.0.0.0/8", "LAN"},
        {"127.0.0.0/8", "LAN"},
        {"172.16.0.0/12", "LAN"},
        {"192.168.0.0/16", "LAN"},
    };
    const std::vector<uint8_t> bytes = clash::mmdb::buildCountryDb(networks, "Tavren-Country");
    FILE *file = std::fopen(argv[1], "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return std::fclose(file) == 0 ? 0 : 1;
}
