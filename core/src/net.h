// Shared pieces of the data path: targets, routing snapshots and the outbound dialers.
#pragma once

#include "config.h"
#include "country_db.h"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace clash {

using asio::awaitable;
using asio::ip::tcp;
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// For asio::async_write: the whole buffer in one system call where the socket takes it.
// asio's own conditions stop each call at 64 KiB, four calls (and four wake-ups of the
// reader) for one 256 KiB relay buffer.
inline std::size_t allAtOnce(const asio::error_code &ec, std::size_t)
{
    return ec ? 0 : std::size_t(1) << 30;
}

constexpr auto kHandshakeTimeout = std::chrono::seconds(15);
constexpr auto kDialTimeout = std::chrono::seconds(10);

struct Target {
    std::string host; // a domain, or the text of an address
    uint16_t port = 0;
    std::optional<asio::ip::address> ip; // set when host is an address, or once resolved

    // Builds a target from a host text; an address literal (also in brackets) fills `ip`.
    static Target make(std::string host, uint16_t port);
    std::string display() const;
};

class AutoGroups;

// What a connection is routed by: taken once when it starts, so a switch applies to the next one.
struct Snapshot {
    std::shared_ptr<const Config> config;
    General general;
    std::unordered_map<std::string, std::string> selected;
    std::shared_ptr<const CountryDb> countries;
    // The live choices of url-test, fallback and load-balance groups (they change between
    // snapshots); null: those groups use their first member.
    std::shared_ptr<AutoGroups> autoGroups;

    // Follows groups down to a node; null for a relay group or a cycle. `chain` names the path.
    // `target` is set for a connection (load-balance groups pick by it), null for a delay test.
    const Proxy *resolve(const std::string &name, std::string *chain = nullptr,
                         const Target *target = nullptr) const;
    std::string selectionOf(const Group &group) const;
};

struct RouteDecision {
    const Proxy *proxy = nullptr; // null: no usable node (the connection fails)
    std::string chain;
    std::string rule;
};

// Picks the node for a target by mode and rules; may resolve the target's name for IP rules.
awaitable<RouteDecision> decideRoute(const Snapshot &snapshot, Target &target);

std::string base64(const std::string &in);

} // namespace clash
