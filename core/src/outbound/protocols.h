// The protocol layers, one file each; see stream.h for how a layer plugs in and dial.cpp's
// `protocolLayer` for the table that picks one by node kind.
#pragma once

#include "config.h"
#include "outbound/replies.h"
#include "outbound/stream.h"

#include <array>
#include <string_view>

namespace clash {

awaitable<Dialed> httpProxyLayer(StreamPtr lower, const Proxy &proxy, const Target &target); // http_proxy.cpp
awaitable<Dialed> socks5Layer(StreamPtr lower, const Proxy &proxy, const Target &target);    // socks5.cpp
awaitable<Dialed> trojanLayer(StreamPtr lower, const Proxy &proxy, const Target &target);    // trojan.cpp
awaitable<Dialed> vlessLayer(StreamPtr lower, const Proxy &proxy, const Target &target);     // vless.cpp
awaitable<Dialed> shadowsocksLayer(StreamPtr lower, const Proxy &proxy, const Target &target); // shadowsocks_stream.cpp
awaitable<Dialed> vmessLayer(StreamPtr lower, const Proxy &proxy, const Target &target);       // vmess_stream.cpp

// Trojan's request head: hex(SHA-224(password)) CRLF CMD ATYP ADDR PORT CRLF.
bool trojanHeader(const std::string &password, const Target &target, std::vector<uint8_t> &out);

// VLESS: the request header for a TCP target.
bool vlessRequest(const std::array<uint8_t, 16> &uuid, const Target &target, std::vector<uint8_t> &out);

} // namespace clash
