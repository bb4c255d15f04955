// A reader for country databases in the MaxMind DB format ("Country.mmdb"), for GEOIP rules.
#pragma once

#include <asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace clash {

class CountryDb {
public:
    // Absent when the file is missing or not a readable database; `error` says why.
    static std::shared_ptr<const CountryDb> open(const std::string &path, std::string *error = nullptr);
    static std::shared_ptr<const CountryDb> fromBytes(std::vector<uint8_t> bytes,
                                                      std::string *error = nullptr);

    // The upper-case ISO code of the address's country, or empty.
    std::string lookup(const asio::ip::address &ip) const;

private:
    struct Field {
        int type = 0;
        uint32_t size = 0;
        size_t payload = 0; // offset of the value's bytes
    };

    bool init(std::string *error);
    uint32_t record(uint32_t node, int side) const;
    // Reads the value at `off` in the section [base, end), following one pointer; `next` is
    // where the value after it starts.
    bool field(size_t base, size_t end, size_t off, Field &out, size_t &next) const;
    bool skip(size_t base, size_t end, size_t off, size_t &next, int depth) const;
    bool findKey(size_t base, size_t end, size_t mapOff, const std::string &key, size_t &valueOff) const;
    bool uintAt(size_t base, size_t end, size_t off, uint64_t &out) const;

    std::vector<uint8_t> m_bytes;
    uint32_t m_nodeCount = 0;
    uint32_t m_recordSize = 0;
    uint32_t m_ipVersion = 0;
    uint32_t m_ipv4Start = 0;
    size_t m_dataStart = 0;
    size_t m_dataEnd = 0;
};

} // namespace clash
