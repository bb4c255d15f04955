// core_throughput_protocols: downloads through each outbound protocol, all served by one v2ray
// process on loopback, with the core against the reference clients in the same run: v2ray as a
// client for every protocol and ss-local for Shadowsocks. Median of 3 per client, the ratio
// ours/reference, and each client's CPU seconds per GB; at the end of the row the v2ray server's
// CPU seconds per GB while it served the core and while it served v2ray's client. Then 1,000
// tunnels held open through one Shadowsocks node and the core's resident memory per tunnel.
//
// The core runs in a child process of its own, so its CPU time and memory are its alone.
//   core_throughput_protocols [MiB per download] [held tunnels]
// Needs v2ray, ss-local and openssl on PATH; run inside `unshare -n` (loopback only).
// BENCH_ONLY=text limits the downloads to protocols whose name contains it; BENCH_KEEP keeps
// the temporary directory; the core's process id is printed for a profiler to attach.
#include "clash_exports.h"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Builds all its configurations from one list of protocols, whose index ties together a source
// port, a rule in the core, and a v2ray client port with its routing rule. main picks ports,
// writes the core's file and forks the core, then starts the Targets thread and spawns the outside
// programs, and measures only once every port accepts connections. Payload flows from a Targets
// source port through the v2ray server and the client being measured to a blocking SOCKS5 reader
// in this process. CPU figures are differences between process counters read around each download,
// so downloads must run one at a time.
extern char **environ;

namespace {

using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Awaits made with this token return the error as the first tuple element instead of throwing, so
// a dropped connection ends its own coroutine through a plain check.
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
// The VMess and VLESS inbounds and their clients are all built from this one id; the two sides
// must agree or the server turns the client away.
constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Used for Shadowsocks and trojan on both sides. It is pasted unescaped into YAML and JSON, so it
// must stay free of quotes, commas and other special characters.
constexpr char kPass[] = "bench-pass";

// A port nobody listens on, and not one handed out before: the kernel may give the same
// ephemeral port twice once the probe is closed.
int freePort()
{
    // Shared by all calls, so the set covers every port given out during the run. The loop probes
    // again whenever the kernel repeats one.
    static std::set<int> given;
    for (;;) {
        asio::io_context io;
        // Port 0 lets the kernel choose. The probe closes at the end of the pass, which leaves the
        // port free for whichever process is meant to bind it.
        tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
        const int port = probe.local_endpoint().port();
        if (given.insert(port).second)
            return port;
    }
}

// Tries to connect about every 20 ms until something accepts or the time is up. Each try uses a
// fresh socket, because one whose connect failed is not reused. The successful connection is
// closed again at once, so the listener sees a client that sends nothing.
bool waitPort(int port, int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        asio::io_context io;
        tcp::socket s(io);
        asio::error_code ec;
        s.connect({asio::ip::address_v4::loopback(), uint16_t(port)}, ec);
        if (!ec)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Starts a program found through PATH and returns its process id, or -1 when it could not be
// started. Output goes to the shared log; the caller has to kill and reap the child.
pid_t spawn(const std::vector<std::string> &args, const std::string &log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Append mode lets several processes write to one log without overwriting each other's lines.
    // Descriptor 1 must be opened before the next action copies it to 2.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // The pointers borrow from args, which outlives the spawn call, and the list has to end with a
    // null pointer.
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// User + system CPU seconds of a process so far.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may itself hold spaces or brackets,
    // so counting starts after the last closing one.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Skipping the bracket and the space after it puts the stream at field 3, the process state,
    // which is why the loop counts from 3. Fields 14 and 15 are user and system time.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // The counters are in clock ticks. With 100 ticks a second, a utime of 150 and an stime of 50
    // give 2.0 seconds.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Resident memory in KiB as the kernel reports it, or 0 when the process or the line is not there.
long rssKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The label is six characters long; atol then skips the blanks and stops at the unit, so
        // "VmRSS:   20480 kB" gives 20480.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Loopback targets on their own thread: each source port sends `bytes` to whoever connects;
// the echo port echoes.
class Targets {
public:
    // The acceptors bind and listen as they are constructed, so a port that is already taken
    // throws here, and clients may connect as soon as the constructor returns.
    Targets(const std::vector<int> &sourcePorts, int echoPort, uint64_t bytes)
        : m_bytes(bytes), m_echo(m_io, {asio::ip::address_v4::loopback(), uint16_t(echoPort)})
    {
        // One block of 1 MiB is filled once and then only read, so all sending coroutines can
        // share it.
        m_block.assign(1 << 20, 'd');
        for (int port : sourcePorts) {
            // Each acceptor lives on the heap because its accept coroutine keeps a reference to
            // it, which would dangle if the growing vector moved the acceptors themselves.
            m_sources.emplace_back(
                std::make_unique<tcp::acceptor>(m_io, tcp::endpoint{asio::ip::address_v4::loopback(), uint16_t(port)}));
            asio::co_spawn(m_io, accept(*m_sources.back(), true), asio::detached);
        }
        asio::co_spawn(m_io, accept(m_echo, false), asio::detached);
        // Started last: run() returns as soon as there is no work, so the accept coroutines must
        // already be queued.
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~Targets()
    {
        // Stopping makes run() return without waiting for open connections. The join must finish
        // before the members go, since the coroutines use the acceptors and the block.
        m_io.stop();
        m_thread.join();
    }
    int sourcePort(size_t i) const { return m_sources[i]->local_endpoint().port(); }
    int echoPort() const { return m_echo.local_endpoint().port(); }

private:
    // Accepts until the acceptor reports an error and gives each connection its own coroutine, so
    // held tunnels do not block one another. `source` chooses between sending the payload and
    // echoing.
    awaitable<void> accept(tcp::acceptor &acceptor, bool source)
    {
        acceptor.listen(asio::socket_base::max_listen_connections);
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
            if (ec)
                co_return;
            // The socket is moved into the coroutine's own parameter, so the connection lives
            // exactly as long as that coroutine.
            asio::co_spawn(m_io, source ? send(std::move(socket)) : echo(std::move(socket)), asio::detached);
        }
    }
    // Waits for the client's first byte, as an HTTP server would: some clients (v2ray's trojan)
    // send their header only with the first payload.
    awaitable<void> send(tcp::socket socket)
    {
        char request;
        auto [rec, r] = co_await socket.async_read_some(asio::buffer(&request, 1), use_nothrow);
        if (rec)
            co_return;
        for (uint64_t sent = 0; sent < m_bytes;) {
            // Capping the last block keeps the total at exactly m_bytes. download() depends on
            // that, since it treats any other count as a failed transfer.
            const size_t n = size_t(std::min<uint64_t>(m_block.size(), m_bytes - sent));
            auto [ec, w] = co_await asio::async_write(socket, asio::buffer(m_block.data(), n), use_nothrow);
            if (ec)
                co_return;
            sent += w;
        }
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        char byte;
        // Waits for the client to close, or to send something more, before the socket is
        // destroyed; only the sending side has been shut down so far.
        co_await socket.async_read_some(asio::buffer(&byte, 1), use_nothrow);
    }
    static awaitable<void> echo(tcp::socket socket)
    {
        char buffer[4096];
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_nothrow);
            if (ec)
                co_return;
            // Only the n bytes just read go back, and async_write finishes them all before the
            // buffer is filled again.
            auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer, n), use_nothrow);
            if (wec)
                co_return;
        }
    }

    uint64_t m_bytes;
    std::vector<char> m_block;
    // Must be declared before the acceptors, which are built on it. The hint of 1 matches the
    // single thread that runs it, so the coroutines need no locks among themselves.
    asio::io_context m_io{1};
    std::vector<std::unique_ptr<tcp::acceptor>> m_sources;
    tcp::acceptor m_echo;
    std::thread m_thread;
};

// Connects to a proxy and asks it for a tunnel to a loopback port. Returns true with the socket
// placed at the first payload byte, false on any network error or refusal.
bool socksOpen(tcp::socket &socket, int proxyPort, int target)
{
    asio::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), uint16_t(proxyPort)}, ec);
    if (ec)
        return false;
    socket.set_option(tcp::no_delay(true));
    // SOCKS version 5, offering one method: no authentication. The proxy has to choose method 0 in
    // its answer.
    uint8_t hello[3] = {5, 1, 0};
    asio::write(socket, asio::buffer(hello), ec);
    uint8_t choice[2];
    asio::read(socket, asio::buffer(choice), ec);
    if (ec || choice[1] != 0)
        return false;
    uint8_t request[10] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(target >> 8), uint8_t(target & 0xff)};
    asio::write(socket, asio::buffer(request), ec);
    uint8_t reply[10];
    asio::read(socket, asio::buffer(reply), ec);
    // The reply is 10 bytes long only when it carries an IPv4 address (type 1). Any other type has
    // another length and would leave the stream out of step with the payload.
    return !ec && reply[1] == 0 && reply[3] == 1;
}

// MiB/s of one download of `bytes` through a SOCKS5 port, 0 when it broke off.
double download(int proxyPort, int source, uint64_t bytes)
{
    asio::io_context io;
    tcp::socket socket(io);
    // The clock starts before the connect, so the rate includes the SOCKS handshake and the set-up
    // of the protocol under test.
    const auto start = Clock::now();
    if (!socksOpen(socket, proxyPort, source))
        return 0;
    asio::error_code ec;
    // This single byte is what Targets::send waits for before it starts the payload.
    asio::write(socket, asio::buffer("g", 1), ec);
    std::vector<char> buffer(256 * 1024);
    uint64_t got = 0;
    // A client that stalls for 5 s counts as failed (0) rather than holding the run up.
    const int fd = socket.native_handle();
    while (got < bytes) {
        // The 5 seconds apply to each wait for data, not to the whole download, so a slow transfer
        // that keeps moving is not cut off.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        // The loop ends on the byte count rather than on end of stream, so the time a client takes
        // to pass on the close is not measured.
        got += uint64_t(n);
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (got != bytes)
        std::fprintf(stderr, "  download through port %d stopped at %llu of %llu bytes\n", proxyPort,
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(bytes));
    return got == bytes ? double(bytes) / 1048576.0 / s : 0;
}

struct Client {
    std::string name;
    // Its CPU time is read through this id, and it is killed at the end only if the id is
    // positive.
    pid_t pid = -1;
    int port = 0;
};

struct Protocol {
    // Also the node's name in the core's rules and the key into ssLocals, so it must be unique and
    // free of commas, which separate the parts of a rule.
    std::string name;
    std::string node;           // the core's proxies entry (without the leading "- ")
    std::string v2rayOutbound;  // reference v2ray client outbound (JSON)
    std::string ssLocalMethod;  // non-empty: ss-local is a reference too
    // Several protocols may share one port, as the three plain VMess rows do.
    int serverPort = 0;
};

// Takes a copy, so the caller's order is kept. One failed round does not sink a row: 0, 950 and
// 900 sort to 0, 900, 950 and give 900. Two failed rounds give 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    const int held = argc > 2 ? std::atoi(argv[2]) : 1000;
    const uint64_t bytes = mib << 20;

    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit to the hard one before any child exists, so the children inherit it.
    // This process holds both ends of each held tunnel, the client socket and the echo socket, so
    // 1,000 tunnels need about 2,000 descriptors here.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    char dirTemplate[] = "/tmp/tavren-protocols-bench-XXXXXX";
    if (!mkdtemp(dirTemplate))
        return 1;
    const std::string dir = dirTemplate;
    const std::string log = dir + "/servers.log";
    if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
                     dir + "/key.pem -out " + dir + "/cert.pem -subj /CN=proto.test -addext subjectAltName=DNS:proto.test"
                     " >/dev/null 2>&1")
                        .c_str()) != 0) {
        std::fprintf(stderr, "openssl could not make a certificate\n");
        return 1;
    }
    const std::string tlsJson = R"({"certificates":[{"certificateFile":")" + dir + R"(/cert.pem","keyFile":")" + dir +
                                R"(/key.pem"}]})";
    const std::string user = R"({"id":")" + std::string(kUuid) + R"(","alterId":0})";
    const std::string clientTls = R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"proto.test","allowInsecure":true}})";
    const std::string clientWsTls = R"("streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"proto.test","allowInsecure":true},"wsSettings":{"path":"/vmws","headers":{"Host":"proto.test"}}})";

    std::vector<Protocol> protocols;
    // Adds one Shadowsocks protocol to the list and returns the matching server inbound. The
    // cipher is passed twice because v2ray and the other two clients can spell it differently, as
    // with chacha20.
    auto ss = [&](const char *name, const char *v2method, const char *clashCipher) {
        Protocol p;
        p.serverPort = freePort();
        p.name = std::string("ss ") + clashCipher;
        p.node = "{name: \"" + p.name + "\", type: ss, server: 127.0.0.1, port: " + std::to_string(p.serverPort) +
                 ", cipher: " + clashCipher + ", password: " + kPass + "}";
        p.v2rayOutbound = R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                          std::to_string(p.serverPort) + R"(,"method":")" + v2method + R"(","password":")" + kPass +
                          R"("}]}})";
        p.ssLocalMethod = clashCipher;
        protocols.push_back(p);
        return R"({"listen":"127.0.0.1","port":)" + std::to_string(p.serverPort) +
               R"(,"protocol":"shadowsocks","settings":{"method":")" + v2method + R"(","password":")" + kPass +
               R"(","network":"tcp"}})";
        (void)name;
    };
    std::vector<std::string> inbounds;
    // The first entry has to stay a Shadowsocks one: the core's MATCH rule and the held-tunnel
    // test both use protocols.front().
    inbounds.push_back(ss("aes128", "aes-128-gcm", "aes-128-gcm"));
    inbounds.push_back(ss("aes256", "aes-256-gcm", "aes-256-gcm"));
    inbounds.push_back(ss("chacha", "chacha20-poly1305", "chacha20-ietf-poly1305"));
    const int vmessPort = freePort();
    inbounds.push_back(R"({"listen":"127.0.0.1","port":)" + std::to_string(vmessPort) +
                       R"(,"protocol":"vmess","settings":{"clients":[)" + user + "]}}");
    // A VMess client names its cipher in each request, so one inbound serves all three rows.
    for (const char *cipher : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
        Protocol p;
        p.serverPort = vmessPort;
        p.name = std::string("vmess tcp ") + cipher;
        p.node = "{name: \"" + p.name + "\", type: vmess, server: 127.0.0.1, port: " + std::to_string(vmessPort) +
                 ", uuid: " + kUuid + ", alterId: 0, cipher: " + cipher + "}";
        p.v2rayOutbound = R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                          std::to_string(vmessPort) + R"(,"users":[{"id":")" + kUuid +
                          R"(","alterId":0,"security":")" + cipher + R"("}]}]}})";
        protocols.push_back(p);
    }
    {
        Protocol p;
        p.serverPort = freePort();
        p.name = "vmess ws+tls aes-128-gcm";
        p.node = "{name: \"" + p.name + "\", type: vmess, server: 127.0.0.1, port: " + std::to_string(p.serverPort) +
                 ", uuid: " + kUuid + ", alterId: 0, cipher: aes-128-gcm, tls: true, servername: proto.test," +
                 " skip-cert-verify: true, network: ws, ws-opts: {path: /vmws, headers: {Host: proto.test}}}";
        p.v2rayOutbound = R"({"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                          std::to_string(p.serverPort) + R"(,"users":[{"id":")" + kUuid +
                          R"(","alterId":0,"security":"aes-128-gcm"}]}]},)" + clientWsTls + "}";
        protocols.push_back(p);
        // The WebSocket path here must equal the one in the core's node and in clientWsTls, or the
        // upgrade is refused.
        inbounds.push_back(R"({"listen":"127.0.0.1","port":)" + std::to_string(p.serverPort) +
                           R"(,"protocol":"vmess","settings":{"clients":[)" + user +
                           R"(]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":)" + tlsJson +
                           R"(,"wsSettings":{"path":"/vmws"}}})");
    }
    {
        Protocol p;
        p.serverPort = freePort();
        p.name = "vless tls";
        p.node = "{name: \"" + p.name + "\", type: vless, server: 127.0.0.1, port: " + std::to_string(p.serverPort) +
                 ", uuid: " + kUuid + ", tls: true, servername: proto.test, skip-cert-verify: true}";
        p.v2rayOutbound = R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                          std::to_string(p.serverPort) + R"(,"users":[{"id":")" + kUuid +
                          R"(","encryption":"none"}]}]},)" + clientTls + "}";
        protocols.push_back(p);
        inbounds.push_back(R"({"listen":"127.0.0.1","port":)" + std::to_string(p.serverPort) +
                           R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUuid +
                           R"("}],"decryption":"none"},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":)" +
                           tlsJson + "}}");
    }
    {
        Protocol p;
        p.serverPort = freePort();
        p.name = "trojan tls";
        p.node = "{name: \"" + p.name + "\", type: trojan, server: 127.0.0.1, port: " + std::to_string(p.serverPort) +
                 ", password: " + kPass + ", sni: proto.test, skip-cert-verify: true}";
        p.v2rayOutbound = R"({"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                          std::to_string(p.serverPort) + R"(,"password":")" + kPass + R"("}]},)" + clientTls + "}";
        protocols.push_back(p);
        inbounds.push_back(R"({"listen":"127.0.0.1","port":)" + std::to_string(p.serverPort) +
                           R"(,"protocol":"trojan","settings":{"clients":[{"password":")" + kPass +
                           R"("}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":)" + tlsJson + "}}");
    }

    // Target ports are picked first: the core's rules name them, and the core's process is forked
    // before this one starts any thread.
    std::vector<int> sourcePorts;
    // Each protocol gets a source port of its own because the destination port is the only thing
    // that tells the core which node to use. The index matches protocols.
    for (size_t i = 0; i < protocols.size(); ++i)
        sourcePorts.push_back(freePort());
    const int echoPort = freePort();

    // The core, in a child process: rules send each source port through its own node.
    const int mixed = freePort();
    std::string config = "mixed-port: " + std::to_string(mixed) + "\nmode: rule\nlog-level: silent\nproxies:\n";
    for (const auto &p : protocols)
        config += "  - " + p.node + "\n";
    config += "rules:\n";
    for (size_t i = 0; i < protocols.size(); ++i)
        config += "  - DST-PORT," + std::to_string(sourcePorts[i]) + "," + protocols[i].name + "\n";
    // Rules are tried in order, so this catch-all comes last. The echo port has no rule of its own
    // and ends up here.
    config += "  - MATCH," + protocols.front().name + "\n";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the child reads it. The v2ray files below are written the same way.
    std::ofstream(dir + "/core.yaml") << config;
    // Text still waiting in a stdio buffer would be copied into the child by the fork.
    std::fflush(nullptr);
    // Only the calling thread exists in a forked child, and a lock held by another thread would
    // stay locked there. That is why Targets is constructed after this.
    const pid_t core = fork();
    if (core == 0) {
        clash_init(const_cast<char *>(dir.c_str()));
        const std::string path = dir + "/core.yaml";
        set_config(const_cast<char *>(path.c_str()));
        // _exit skips the exit handlers and destructors copied from the parent. The core's port
        // then never opens, and the wait below reports the failure.
        if (parse_options() != 0)
            _exit(2);
        // pause() returns after a handled signal, so the loop keeps the process alive until the
        // parent kills it.
        for (;;)
            pause();
    }
    Targets targets(sourcePorts, echoPort, bytes);
    std::printf("core process %d\n", int(core));
    std::fflush(stdout);

    // The v2ray server and the reference clients.
    std::string server = R"({"log":{"loglevel":"error"},"inbounds":[)";
    for (size_t i = 0; i < inbounds.size(); ++i)
        server += (i ? "," : "") + inbounds[i];
    // A freedom outbound connects straight to the requested address, here a Targets port on
    // loopback.
    server += R"(],"outbounds":[{"protocol":"freedom","settings":{}}]})";
    std::ofstream(dir + "/v2ray-server.json") << server;
    std::string clientIn, clientOut, rules;
    std::vector<int> v2rayPorts;
    for (size_t i = 0; i < protocols.size(); ++i) {
        const int port = freePort();
        v2rayPorts.push_back(port);
        const std::string tag = std::to_string(i);
        clientIn += std::string(i ? "," : "") + R"({"tag":"in)" + tag + R"(","listen":"127.0.0.1","port":)" +
                    std::to_string(port) + R"(,"protocol":"socks","settings":{"auth":"noauth","udp":false}})";
        std::string out = protocols[i].v2rayOutbound;
        // Position 1 is just after the opening brace, so {"protocol":...} becomes
        // {"tag":"out0","protocol":...}.
        out.insert(1, R"("tag":"out)" + tag + R"(",)");
        clientOut += std::string(i ? "," : "") + out;
        // Ties inbound N to outbound N, so one v2ray process can serve as the client for every
        // protocol and the port chosen picks the protocol.
        rules += std::string(i ? "," : "") + R"({"type":"field","inboundTag":["in)" + tag + R"("],"outboundTag":"out)" +
                 tag + R"("})";
    }
    std::ofstream(dir + "/v2ray-client.json") << R"({"log":{"loglevel":"error"},"inbounds":[)" << clientIn
                                              << R"(],"outbounds":[)" << clientOut << R"(],"routing":{"rules":[)"
                                              << rules << "]}}";
    const pid_t v2server = spawn({"v2ray", "-config", dir + "/v2ray-server.json"}, log);
    const pid_t v2client = spawn({"v2ray", "-config", dir + "/v2ray-client.json"}, log);
    std::map<std::string, Client> ssLocals;
    for (const auto &p : protocols) {
        if (p.ssLocalMethod.empty())
            continue;
        Client c{"ss-local", -1, freePort()};
        c.pid = spawn({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(p.serverPort), "-b", "127.0.0.1", "-l",
                       std::to_string(c.port), "-k", kPass, "-m", p.ssLocalMethod},
                      log);
        ssLocals[p.name] = c;
    }
    // After the first port that fails to open, the remaining waits are skipped, so one missing
    // program costs about 10 seconds rather than 10 for each port.
    bool ready = waitPort(mixed, 10000);
    for (int port : v2rayPorts)
        ready = ready && waitPort(port, 10000);
    for (const auto &p : protocols)
        ready = ready && waitPort(p.serverPort, 10000);
    for (const auto &[name, c] : ssLocals)
        ready = ready && waitPort(c.port, 10000);
    if (!ready || v2server < 0 || v2client < 0) {
        std::fprintf(stderr, "a server or client did not start (log: %s)\n", log.c_str());
    } else {
        std::printf("core_throughput_protocols: %llu MiB downloads from v2ray 4.34's inbounds, median of 3 "
                    "(MiB/s; CPU s/GB of the client process; the server's CPU s/GB serving core / v2ray client)\n",
                    static_cast<unsigned long long>(mib));
        std::printf("%-26s %16s %16s %16s %8s %8s\n", "protocol", "core", "v2ray client", "ss-local", "vs v2ray",
                    "vs ss-l");
        // BENCH_ONLY=text measures only the protocols whose name contains it (for profiling).
        const char *only = std::getenv("BENCH_ONLY");
        for (size_t i = 0; i < protocols.size(); ++i) {
            const auto &p = protocols[i];
            if (only && p.name.find(only) == std::string::npos)
                continue;
            const int source = targets.sourcePort(i);
            struct Measured {
                std::vector<double> rates;
                double cpu = 0;
                double serverCpu = 0; // the v2ray server's, while it served this client
            };
            std::map<std::string, Measured> m;
            // Pairs each client's process id, for its CPU time, with the SOCKS port to download
            // through.
            std::vector<std::pair<std::string, std::pair<pid_t, int>>> clients = {{"core", {core, mixed}},
                                                                                   {"v2ray", {v2client, v2rayPorts[i]}}};
            if (ssLocals.count(p.name))
                clients.push_back({"ss-local", {ssLocals[p.name].pid, ssLocals[p.name].port}});
            // Rounds take the clients in turn, so a change in the machine's load hits all alike.
            for (int round = 0; round < 3; ++round) {
                for (const auto &[name, c] : clients) {
                    const double before = cpuSeconds(c.first);
                    const double serverBefore = cpuSeconds(v2server);
                    m[name].rates.push_back(download(c.second, source, bytes));
                    m[name].cpu += cpuSeconds(c.first) - before;
                    // Only this client is downloading at the moment, so what the server's counter
                    // gained is counted as the cost of serving it.
                    m[name].serverCpu += cpuSeconds(v2server) - serverBefore;
                }
            }
            auto cell = [&](const std::string &name) {
                // Checked before the map is indexed, because indexing would add an empty entry for
                // a client that was never measured.
                if (!m.count(name))
                    return std::string("-");
                char text[64];
                // CPU time is summed over three rounds, so it is divided by three downloads in
                // decimal GB: 3 x 200 MiB is 0.629 GB, and 1.0 CPU second shows as 1.59. The rate
                // beside it is in MiB.
                std::snprintf(text, sizeof text, "%7.0f %5.2fs", median(m[name].rates),
                              m[name].cpu / (3.0 * double(bytes) / 1e9));
                return std::string(text);
            };
            const double ours = median(m["core"].rates);
            const double v2 = median(m["v2ray"].rates);
            char ssRatio[16] = "-";
            if (m.count("ss-local"))
                std::snprintf(ssRatio, sizeof ssRatio, "%.2f", ours / std::max(1e-9, median(m["ss-local"].rates)));
            char v2Ratio[16] = "-";
            // A v2ray median of 0 leaves the dash in place. Otherwise a value above 1 means the
            // core was faster: 900 against 600 gives 1.50.
            if (v2 > 0)
                std::snprintf(v2Ratio, sizeof v2Ratio, "%.2f", ours / v2);
            const double gb = 3.0 * double(bytes) / 1e9;
            std::printf("%-26s %16s %16s %16s %8s %8s   server %.2f / %.2f s/GB\n", p.name.c_str(), cell("core").c_str(),
                        cell("v2ray").c_str(), cell("ss-local").c_str(), v2Ratio, ssRatio, m["core"].serverCpu / gb,
                        m["v2ray"].serverCpu / gb);
            std::fflush(stdout);
        }

        // Held tunnels through the first Shadowsocks node (its rule is the echo port's MATCH).
        asio::io_context io;
        // Keeps every socket open until the memory has been read; a socket going out of scope
        // would close its tunnel.
        std::vector<tcp::socket> tunnels;
        tunnels.reserve(size_t(held));
        // Read after the downloads, so memory the core still holds from them is in the starting
        // figure and not charged to the tunnels.
        const long before = rssKiB(core);
        int opened = 0;
        for (int i = 0; i < held; ++i) {
            tunnels.emplace_back(io);
            if (!socksOpen(tunnels.back(), mixed, targets.echoPort()))
                continue;
            asio::error_code ec;
            char byte = 'h', back = 0;
            asio::write(tunnels.back(), asio::buffer(&byte, 1), ec);
            asio::read(tunnels.back(), asio::buffer(&back, 1), ec);
            // Only a byte that made the whole trip to the echo port and back counts, so a tunnel
            // that was accepted but carries nothing is left out.
            opened += !ec && back == 'h' ? 1 : 0;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long after = rssKiB(core);
        std::printf("held   %d/%d tunnels through \"%s\" (each echoed a byte); core RSS %ld -> %ld KiB, %.1f KiB per "
                    "tunnel\n",
                    opened, held, protocols.front().name.c_str(), before, after,
                    double(after - before) / std::max(1, opened));
        tunnels.clear();
    }

    // The check for a positive id matters: kill() with -1, the value left by a failed fork or
    // spawn, would signal every process this user may signal.
    for (pid_t pid : {core, v2server, v2client})
        if (pid > 0)
            kill(pid, SIGKILL);
    for (const auto &[name, c] : ssLocals)
        if (c.pid > 0)
            kill(c.pid, SIGKILL);
    // Reaps children until none are left, so nothing is still writing to the directory when it is
    // removed.
    while (wait(nullptr) > 0) {
    }
    if (std::getenv("BENCH_KEEP"))
        std::printf("kept %s\n", dir.c_str());
    else
        std::system(("rm -rf " + dir).c_str());
    return 0;
}
