// core_throughput: what the stand-in core costs on the data path, against the same transfers made
// directly, in one run. One bulk stream and many small 4 KiB exchanges, through the mixed port by
// HTTP CONNECT and by SOCKS5, then 1,000 tunnels held open at once.
//
//   core_throughput [bulk MiB] [small transfers] [held connections] [small transfers in flight]
#include "clash_exports.h"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Awaits made with this hand back the error code as the first element of a tuple instead of
// throwing. Each caller unpacks it and has to check it by hand.
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kSmall = 4096;

// main lists the paths in this order and divides by index 0, so Direct has to stay the baseline
// there.
enum class Path { Direct, Connect, Socks };
// Each name is seven characters wide, with a blank added where needed, so the printed columns line
// up.
const char *pathName(Path path)
{
    return path == Path::Direct ? "direct " : path == Path::Connect ? "CONNECT" : "SOCKS5 ";
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Two loopback sinks on their own thread: one counts and acknowledges a stream, one echoes.
class Sink {
public:
    // Port 0 lets the kernel choose free ports. Both acceptors listen before the constructor
    // returns, so a client may connect at once and wait in the backlog. The accept loops are
    // queued before the thread starts; without them run() would find no work and return.
    Sink()
        : m_bulk(m_io, {asio::ip::address_v4::loopback(), 0}),
          m_echo(m_io, {asio::ip::address_v4::loopback(), 0})
    {
        m_bulk.listen(asio::socket_base::max_listen_connections);
        m_echo.listen(asio::socket_base::max_listen_connections);
        asio::co_spawn(m_io, accept(m_bulk, true), asio::detached);
        asio::co_spawn(m_io, accept(m_echo, false), asio::detached);
        m_thread = std::thread([this] { m_io.run(); });
    }
    // stop() makes run() return even though the accept loops are still waiting. The join must come
    // before the members go, because the thread uses them.
    ~Sink()
    {
        m_io.stop();
        m_thread.join();
    }
    int bulkPort() const { return m_bulk.local_endpoint().port(); }
    int echoPort() const { return m_echo.local_endpoint().port(); }

private:
    // Accepts for as long as the acceptor works and gives each connection its own coroutine, so a
    // slow client does not hold up the others. The first accept error ends the loop.
    awaitable<void> accept(tcp::acceptor &acceptor, bool bulk)
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
            if (ec)
                co_return;
            // Turns off Nagle's algorithm, which could hold back small writes and distort the 4
            // KiB figures.
            socket.set_option(tcp::no_delay(true));
            asio::co_spawn(m_io, bulk ? drain(std::move(socket)) : echo(std::move(socket)), asio::detached);
        }
    }
    // Counts bytes until the read fails, the normal case being end of stream once the client has
    // shut down its sending side. It then sends the count back as eight raw bytes; byte order is
    // no concern, as both ends are in this process.
    static awaitable<void> drain(tcp::socket socket)
    {
        // Buffers are left unfilled: zeroing them per connection would be most of the sink's work.
        std::unique_ptr<char[]> buffer(new char[256 * 1024]);
        uint64_t total = 0;
        for (;;) {
            auto [ec, n] =
                co_await socket.async_read_some(asio::buffer(buffer.get(), 256 * 1024), use_nothrow);
            total += n;
            if (ec)
                break;
        }
        // The client closed only its sending direction, so this answer can still reach it.
        co_await asio::async_write(socket, asio::buffer(&total, sizeof total), use_nothrow);
    }
    // Sends back each piece before reading the next, so a transfer that arrives in several parts
    // is still returned whole and in order. It ends when the client closes.
    static awaitable<void> echo(tcp::socket socket)
    {
        std::unique_ptr<char[]> buffer(new char[16 * 1024]);
        for (;;) {
            auto [ec, n] =
                co_await socket.async_read_some(asio::buffer(buffer.get(), 16 * 1024), use_nothrow);
            if (ec)
                break;
            auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer.get(), n), use_nothrow);
            if (wec)
                break;
        }
    }

    // One thread runs this context, hence the hint of 1. It is declared first because the
    // acceptors are built from it and must be destroyed before it.
    asio::io_context m_io{1};
    tcp::acceptor m_bulk;
    tcp::acceptor m_echo;
    std::thread m_thread;
};

// The length 11 is spelt out because the literal contains zero bytes, and a plain C string would
// end at the first of them.
std::string socksRequest(int port)
{
    std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    // The port goes out high byte first, as SOCKS5 wants it: 8080 becomes 31 and 144.
    request += char(port >> 8);
    request += char(port & 0xff);
    return request;
}

// Opens a connection to 127.0.0.1:target along the path; the tunnel is ready when it returns true.
bool openSync(tcp::socket &socket, Path path, int mixed, int target)
{
    asio::error_code ec;
    // The direct path dials the sink itself. The other two dial the core's mixed port and name the
    // sink in the handshake.
    socket.connect({asio::ip::address_v4::loopback(), uint16_t(path == Path::Direct ? target : mixed)}, ec);
    if (ec)
        return false;
    socket.set_option(tcp::no_delay(true));
    if (path == Path::Connect) {
        const std::string request = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
        asio::write(socket, asio::buffer(request), ec);
        std::string reply;
        // read_until may take in more than the header. Nothing is lost by that here, as neither
        // sink sends anything before the client does.
        asio::read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\n", ec);
        return !ec && reply.rfind("HTTP/1.1 200", 0) == 0;
    }
    if (path == Path::Socks) {
        asio::write(socket, asio::buffer(socksRequest(target)), ec);
        // Two bytes answer the greeting and ten the request, the length for an IPv4 address.
        // Reading exactly twelve leaves the stream at the start of the tunnel's data. Byte 1 is
        // the chosen method and byte 3 the result, and both must be 0.
        char reply[12];
        asio::read(socket, asio::buffer(reply), ec);
        return !ec && reply[1] == 0 && reply[3] == 0;
    }
    return true;
}

// The same handshakes as openSync, but without blocking, so that many workers can open connections
// on one thread. A change to one belongs in the other too.
awaitable<bool> openAsync(tcp::socket &socket, Path path, int mixed, int target)
{
    auto [ec] = co_await socket.async_connect(
        {asio::ip::address_v4::loopback(), uint16_t(path == Path::Direct ? target : mixed)}, use_nothrow);
    if (ec)
        co_return false;
    socket.set_option(tcp::no_delay(true));
    if (path == Path::Connect) {
        // asio::buffer only points at the text. Being a local of the coroutine, the string lives
        // on in its frame while the write is pending.
        const std::string request = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
        auto [wec, w] = co_await asio::async_write(socket, asio::buffer(request), use_nothrow);
        std::string reply;
        auto [rec, r] =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\n", use_nothrow);
        const bool ok = !wec && !rec && reply.rfind("HTTP/1.1 200", 0) == 0;
        co_return ok;
    }
    if (path == Path::Socks) {
        // Greeting and request in one write; the two replies come back together.
        const std::string request = socksRequest(target);
        auto [wec, w] = co_await asio::async_write(socket, asio::buffer(request), use_nothrow);
        char reply[12];
        auto [rec, r] = co_await asio::async_read(socket, asio::buffer(reply), use_nothrow);
        const bool ok = !wec && !rec && reply[1] == 0 && reply[3] == 0;
        co_return ok;
    }
    co_return true;
}

// MiB/s of one stream of `bytes`, timed until the sink acknowledged all of it.
double bulk(Path path, int mixed, int sinkPort, uint64_t bytes)
{
    asio::io_context io;
    tcp::socket socket(io);
    if (!openSync(socket, path, mixed, sinkPort))
        return 0;
    std::vector<char> chunk(256 * 1024, 'b');
    const auto start = Clock::now();
    // The last piece is cut to what remains. Sizes given in whole MiB divide evenly, at four
    // chunks of 256 KiB each.
    for (uint64_t sent = 0; sent < bytes; sent += chunk.size())
        asio::write(socket,
                    asio::buffer(chunk.data(), size_t(std::min<uint64_t>(chunk.size(), bytes - sent))));
    // The sink answers only at end of stream. Without this, both sides would wait for each other.
    socket.shutdown(tcp::socket::shutdown_send);
    uint64_t acknowledged = 0;
    // Waiting for the count keeps the clock running until the data has arrived. Stopping after the
    // last write would leave out what still sits in socket buffers or in the core.
    asio::read(socket, asio::buffer(&acknowledged, sizeof acknowledged));
    const double elapsed = seconds(Clock::now() - start);
    // A short count yields 0, which cannot win the best of three in main.
    if (acknowledged != bytes)
        return 0;
    // 512 MiB in 0.25 s gives 2048.
    return double(bytes) / (1024.0 * 1024.0) / elapsed;
}

// Transfers per second: each opens a connection, sends 4 KiB, reads them back and closes.
double small(Path path, int mixed, int echoPort, int count, int inFlight, int &failures)
{
    // All workers run on the thread that calls run(), so they can share the plain counter `failed`
    // without a lock.
    asio::io_context io{1};
    std::atomic<int> next{0};
    int failed = 0;
    // The captures live in this lambda object and not in the coroutine frames, so it has to
    // outlast every worker. It does, because run() below returns only once they have finished.
    auto worker = [&]() -> awaitable<void> {
        std::vector<char> out(kSmall, 's');
        std::vector<char> in(kSmall);
        // fetch_add returns the old value, so a count of 10,000 hands out 0 to 9,999 once each. A
        // worker stops when it draws a number beyond that.
        while (next.fetch_add(1) < count) {
            tcp::socket socket(io);
            const bool opened = co_await openAsync(socket, path, mixed, echoPort);
            if (!opened) {
                ++failed;
                continue;
            }
            auto [wec, w] = co_await asio::async_write(socket, asio::buffer(out), use_nothrow);
            auto [rec, r] = co_await asio::async_read(socket, asio::buffer(in), use_nothrow);
            // One failed transfer counts once, even if both the write and the read went wrong.
            if (wec || rec)
                ++failed;
            // The exchange is already over, so an error while closing does not matter.
            asio::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
    };
    const auto start = Clock::now();
    for (int i = 0; i < inFlight; ++i)
        asio::co_spawn(io, worker(), asio::detached);
    io.run();
    const double elapsed = seconds(Clock::now() - start);
    failures = failed;
    // Failed transfers are still part of the count, so the rate holds only when `failures` is 0.
    // main drops it otherwise.
    return count / elapsed;
}

// Reads resident memory from Linux's /proc. The offset 6 skips "VmRSS:", then atol passes over the
// blanks and stops at the unit. The result is 0 if the line is not found.
long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Binds to port 0 to learn a port the kernel considers free. The probe closes on return, which
// lets the core bind that port afterwards.
int freePort()
{
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

} // namespace

int main(int argc, char **argv)
{
    const uint64_t bulkMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const int smallCount = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int held = argc > 3 ? std::atoi(argv[3]) : 1000;
    const int inFlight = argc > 4 ? std::atoi(argv[4]) : 16;

    // Client, core and sink share this process, so a held tunnel costs at least four descriptors:
    // one at the client, two in the core and one at the sink. A thousand tunnels need 4,000, so
    // the soft limit is raised to the hard one.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    Sink sink;
    // A writable array, because mkdtemp replaces the X's in place.
    char home[] = "/tmp/tavren-core-bench-XXXXXX";
    if (!mkdtemp(home))
        return 1;
    const int mixed = freePort();
    const std::string configPath = std::string(home) + "/bench.yaml";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // core reads it. MATCH,DIRECT sends every connection straight on to the sink, which leaves the
    // core's own cost as the difference.
    std::ofstream(configPath) << "mixed-port: " << mixed
                              << "\nmode: rule\nlog-level: silent\nrules:\n  - MATCH,DIRECT\n";
    clash_init(home);
    set_config(const_cast<char *>(configPath.c_str()));
    if (parse_options() != 0) {
        std::fprintf(stderr, "the core did not take the configuration\n");
        return 1;
    }

    std::printf(
        "core_throughput: bulk %llu MiB, %d small transfers of 4 KiB (%d in flight), %d held; best of 3\n",
        static_cast<unsigned long long>(bulkMiB), smallCount, inFlight, held);
    const Path paths[] = {Path::Direct, Path::Connect, Path::Socks};
    // Rates start at 0 and keep the best round, so a path that fails every time prints as 0.
    double bulkRate[3] = {};
    double smallRate[3] = {};
    // Rounds take the paths in turn, so that a change in the machine's load (or in the number of
    // closed connections the kernel still remembers) hits all of them alike.
    for (int round = 0; round < 3; ++round) {
        for (int p = 0; p < 3; ++p)
            bulkRate[p] = std::max(bulkRate[p], bulk(paths[p], mixed, sink.bulkPort(), bulkMiB << 20));
    }
    for (int round = 0; round < 3; ++round) {
        for (int p = 0; p < 3; ++p) {
            int failures = 0;
            const double rate = small(paths[p], mixed, sink.echoPort(), smallCount, inFlight, failures);
            if (failures)
                std::printf("  small %s: %d transfers failed\n", pathName(paths[p]), failures);
            // A round with failures counts as 0 and does not spoil the clean rounds of the same
            // path.
            smallRate[p] = std::max(smallRate[p], failures ? 0.0 : rate);
        }
    }
    for (int p = 0; p < 3; ++p) {
        std::printf("bulk   %s %9.1f MiB/s", pathName(paths[p]), bulkRate[p]);
        if (p)
            std::printf("   ratio %.2f (target >= 0.60)", bulkRate[p] / bulkRate[0]);
        std::printf("\n");
    }
    for (int p = 0; p < 3; ++p) {
        std::printf("small  %s %9.0f transfers/s", pathName(paths[p]), smallRate[p]);
        if (p)
            std::printf("   ratio %.2f (target >= 0.50)", smallRate[p] / smallRate[0]);
        std::printf("\n");
    }

    // Held: every tunnel opened, then all of them still echo after a pause.
    const long rssBefore = residentKiB();
    asio::io_context io;
    std::vector<tcp::socket> tunnels;
    tunnels.reserve(size_t(held));
    const auto start = Clock::now();
    int opened = 0;
    for (int i = 0; i < held; ++i) {
        tunnels.emplace_back(io);
        // Even tunnels use CONNECT and odd ones SOCKS5, which is 500 of each for 1,000. They are
        // opened one after another, so the time printed is a sum.
        opened +=
            openSync(tunnels.back(), i % 2 ? Path::Socks : Path::Connect, mixed, sink.echoPort()) ? 1 : 0;
    }
    const double openTime = seconds(Clock::now() - start);
    // The pause leaves the tunnels idle, so the check below also shows whether an idle one stays
    // open.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int alive = 0;
    // One byte goes out and must come back on each tunnel in turn. A socket that did not connect
    // fails at the write and is not counted.
    for (auto &socket : tunnels) {
        asio::error_code ec;
        char byte = 'h';
        asio::write(socket, asio::buffer(&byte, 1), ec);
        char back = 0;
        if (!ec)
            asio::read(socket, asio::buffer(&back, 1), ec);
        alive += !ec && back == 'h' ? 1 : 0;
    }
    // Memory is read while the tunnels are still open. A growth of 8,000 KiB over 1,000 tunnels
    // prints as 8.0, and std::max keeps a held count of 0 from dividing by zero.
    std::printf("held   %d/%d tunnels opened in %.2f s, %d/%d still echoing after 2 s; process RSS +%ld KiB "
                "(%.1f KiB "
                "per tunnel, both ends in this process)\n",
                opened, held, openTime, alive, held, residentKiB() - rssBefore,
                double(residentKiB() - rssBefore) / std::max(1, held));
    tunnels.clear();
    // rmdir removes only an empty directory, so the configuration file has to go first.
    std::remove(configPath.c_str());
    rmdir(home);
    return 0;
}
