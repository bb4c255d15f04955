// Configurations shared by the core's tests (kept out of files that moc reads).
#pragma once

namespace coretest {

// Every kind of node, group and rule the core knows, listening nowhere.
inline constexpr char kFull[] = R"(port: 0
socks-port: 0
mixed-port: 0
allow-lan: false
mode: rule
log-level: warning
proxies:
  - {name: web, type: http, server: 127.0.0.1, port: 3128, username: u, password: hidden-pass}
  - {name: sock, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: shadow, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: x}
  - {name: vm, type: vmess, server: 127.0.0.1, port: 443, uuid: 00000000-0000-0000-0000-000000000000, alterId: 0, cipher: auto}
proxy-groups:
  - {name: Proxy, type: select, proxies: [web, sock, shadow, Auto]}
  - {name: Auto, type: url-test, proxies: [sock, web], url: "http://127.0.0.1/", interval: 300}
  - {name: Fall, type: fallback, proxies: [shadow, DIRECT]}
rule-providers:
  ads: {type: http, behavior: domain, url: "http://127.0.0.1/ads", path: ./ads.yaml}
rules:
  - DOMAIN,example.com,Proxy
  - DOMAIN-SUFFIX,example.org,DIRECT
  - DOMAIN-KEYWORD,tracker,REJECT
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - IP-CIDR6,fd00::/8,DIRECT
  - GEOIP,CN,DIRECT
  - DST-PORT,22,REJECT
  - RULE-SET,ads,REJECT
  - MATCH,Proxy
)";

} // namespace coretest
