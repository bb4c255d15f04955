// The control interface and the exports under concurrent use. Plain C++ so that it also runs
// under the thread sanitizer.
#include "support/core_test_support.h"
#include "support/mini_check.h"

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace coretest;

namespace {

// Shared state of the cases, which run in the order main lists them. The directory belongs to
// main, which sets this pointer before the first case, so the cases use it without a null check.
TempDir *home = nullptr;
// Port of the control interface in use. serves sets it and portSwitching moves it, so a case that
// talks to the interface has to run after serves.
int controlPort = 0;
// Chosen once by putConfigs and written into nearly every later configuration, so that switching
// between files keeps the same proxy port.
int mixedPort = 0;

// The only rule sends everything to DIRECT, so in rule mode a tunnel never depends on what the
// Proxy group has selected. The text ends with a newline, which lets callers append another
// top-level key such as "secret: ..." directly.
std::string configText(int mixed, const std::string &mode)
{
    return "mixed-port: " + std::to_string(mixed) + "\nmode: " + mode +
           "\nlog-level: error\n"
           "proxies:\n"
           "  - {name: http-a, type: http, server: 127.0.0.1, port: 9}\n"
           "proxy-groups:\n"
           "  - {name: Proxy, type: select, proxies: [DIRECT, http-a]}\n"
           "rules:\n"
           "  - MATCH,DIRECT\n";
}

// Asks the core through its export and not over HTTP, so the answer is available even while the
// control interface refuses the caller. parse throws if the core returns something that is not
// JSON.
std::string modeNow()
{
    return nlohmann::json::parse(CoreApi::get().configs())["mode"].get<std::string>();
}

// Has to be the first case: it opens the control interface and leaves its port in controlPort for
// the others.
void serves()
{
    controlPort = freePort();
    CHECK_EQ(CoreApi::get().set_ext_controller(static_cast<unsigned long long>(controlPort)), 0LL);
    const auto [status, body] = controlRequest(controlPort, "GET", "/version");
    CHECK_EQ(status, 200);
    // With exceptions switched off, a body that is not JSON gives a discarded value, for which
    // contains is false. The check then fails and the run goes on.
    CHECK(nlohmann::json::parse(body, nullptr, false).contains("version"));
}

void putConfigs()
{
    mixedPort = freePort();
    // The two good files differ only in their mode, so the mode reported afterwards tells which of
    // them the core is running.
    const std::string global = home->write("global.yaml", configText(mixedPort, "global"));
    const std::string direct = home->write("direct.yaml", configText(mixedPort, "direct"));
    home->write("broken.yaml", "mixed-port: [unclosed\n");
    // Holds its port until the function returns. busy.yaml is otherwise a valid configuration, so
    // the taken port is the only reason to refuse it.
    PortBlocker blocker;
    const std::string busy = home->write("busy.yaml", configText(blocker.port(), "rule"));

    // modeAfter is the mode expected once the request has been handled, which shows whether the
    // switch really happened or was really left undone.
    struct Case {
        const char *name;
        std::string target;
        std::string body;
        int status;
        const char *modeAfter;
    };
    // The rows build on each other. The first two switch to global and then to direct; each later
    // row must fail and leave "direct" in place. A row that succeeds has to be placed with the
    // modeAfter of the rows below it in mind.
    const std::vector<Case> cases = {
        {"valid file", "/configs?force=false", nlohmann::json{{"path", global}}.dump(), 204, "global"},
        {"force=true", "/configs?force=true", nlohmann::json{{"path", direct}}.dump(), 204, "direct"},
        {"relative path", "/configs?force=false", R"({"path":"global.yaml"})", 400, "direct"},
        {"missing file", "/configs?force=false", nlohmann::json{{"path", home->path() + "/none.yaml"}}.dump(),
         400, "direct"},
        {"not YAML", "/configs?force=false", nlohmann::json{{"path", home->path() + "/broken.yaml"}}.dump(),
         400, "direct"},
        {"port taken", "/configs?force=false", nlohmann::json{{"path", busy}}.dump(), 400, "direct"},
        {"body not JSON", "/configs?force=false", "path=/tmp/x.yaml", 400, "direct"},
        {"no path", "/configs?force=false", R"({"file":"/tmp/x.yaml"})", 400, "direct"},
        {"path not text", "/configs?force=false", R"({"path":5})", 400, "direct"},
        {"a directory", "/configs?force=false", nlohmann::json{{"path", home->path()}}.dump(), 400, "direct"},
    };
    // Failures are reported by hand with the name of the row, because a plain check in a loop
    // would not tell which row broke.
    for (const auto &c : cases) {
        const auto [status, body] = controlRequest(controlPort, "PUT", c.target, c.body);
        if (status != c.status)
            reportFailure(__FILE__, __LINE__, std::string(c.name) + ": status " + std::to_string(status));
        // A refusal must explain itself: the body has to be a JSON object with a non-empty string
        // under "message". The tests are ordered so that get is reached only when the value is
        // known to be a string.
        if (c.status == 400) {
            const auto json = nlohmann::json::parse(body, nullptr, false);
            if (!json.is_object() || !json.contains("message") || !json["message"].is_string() ||
                json["message"].get<std::string>().empty())
                reportFailure(__FILE__, __LINE__, std::string(c.name) + ": no JSON message in " + body);
        }
        // The status alone is not enough: a refused file could still have been applied in part,
        // and an accepted one not at all.
        if (modeNow() != c.modeAfter)
            reportFailure(__FILE__, __LINE__, std::string(c.name) + ": mode is " + modeNow());
    }
    // A failed switch leaves the running listener alone.
    Socket socket;
    CHECK(socket.connect(mixedPort));
}

void otherRequests()
{
    const auto [status, body] = controlRequest(controlPort, "GET", "/configs");
    CHECK_EQ(status, 200);
    CHECK(nlohmann::json::parse(body, nullptr, false).contains("mixed-port"));
    CHECK_EQ(controlRequest(controlPort, "GET", "/proxies").first, 200);
    CHECK_EQ(controlRequest(controlPort, "GET", "/no/such/thing").first, 404);
    // A known path with an unsupported method gives 405, while an unknown path gives 404.
    CHECK_EQ(controlRequest(controlPort, "POST", "/configs", "{}").first, 405);

    // Too large a body is refused before it is read.
    Socket big;
    CHECK(big.connect(controlPort));
    // Raw requests need this line, port included, because the interface answers 403 when Host is
    // missing or names another port.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(controlPort) + "\r\n";
    // Announces 2,000,000 bytes and sends none of them. A server that waited for the body before
    // judging its size would not answer here.
    big.send("PUT /configs HTTP/1.1\r\n" + host + "Content-Length: 2000000\r\n\r\n");
    // rfind with position 0 can match only at the start, so this asks whether the reply begins
    // with that status.
    CHECK(big.recvUntil("\r\n", 5000).rfind("HTTP/1.1 413", 0) == 0);

    // Two requests on one kept-alive connection both get their answer.
    Socket keep;
    CHECK(keep.connect(controlPort));
    // Both requests leave in a single send, so the second may already sit in the server's buffer
    // while the first is answered. Bytes read past the end of the first request must be kept and
    // not dropped.
    keep.send("GET /version HTTP/1.1\r\n" + host + "\r\nGET /configs HTTP/1.1\r\n" + host + "\r\n");
    std::string replies;
    // Reads in small steps, 20 at most, and stops as soon as "mixed-port" shows up. That text
    // belongs to the answer to /configs, so by then the reply to the first request should be there
    // too.
    for (int i = 0; i < 20 && replies.find("mixed-port") == std::string::npos; ++i)
        keep.recvSome(replies, 250);
    CHECK(replies.find("\"version\"") != std::string::npos);
    CHECK(replies.find("mixed-port") != std::string::npos);

    // A silent or half-sent request only costs its own connection.
    Socket silent;
    CHECK(silent.connect(controlPort));
    // The head stops in the middle of a header name and the socket stays open, so the next request
    // is made while the core is still waiting for the rest of this one.
    silent.send("PUT /configs HTTP/1.1\r\nContent-Le");
    CHECK_EQ(controlRequest(controlPort, "GET", "/version").first, 200);
}

// One raw exchange; returns the status (0 when nothing came back) and the body.
std::pair<int, std::string> rawRequest(const std::string &request)
{
    // Sends the text exactly as given, which lets a case leave out Host or repeat a header.
    Socket socket;
    if (!socket.connect(controlPort))
        return {0, {}};
    // The callers put "Connection: close" in their requests, so the server ends the connection
    // after its answer and the whole reply can be read to its end.
    socket.send(request);
    const std::string reply = socket.recvAll(20000);
    // Anything that does not start with an HTTP/1.1 status line counts as status 0, with the raw
    // bytes handed back for inspection.
    if (reply.rfind("HTTP/1.1 ", 0) != 0)
        return {0, reply};
    const auto headEnd = reply.find("\r\n\r\n");
    // "HTTP/1.1 " is 9 characters long, so for "HTTP/1.1 403 Forbidden" atoi starts at "403" and
    // stops at the space. The body begins 4 bytes after headEnd, behind the blank line.
    return {std::atoi(reply.c_str() + 9), headEnd == std::string::npos ? std::string() : reply.substr(headEnd + 4)};
}

// Tries each set of headers with a GET and with a PUT. To be accepted, a request needs exactly one
// Host, naming the loopback address or localhost in any letter case with the control port, and no
// Origin at all.
void onlyTheLocalClient()
{
    const std::string port = std::to_string(controlPort);
    const std::string rule = home->write("callers.yaml", configText(mixedPort, "rule"));
    const std::string global = home->write("callers-global.yaml", configText(mixedPort, "global"));
    // Starts in rule mode, while the PUT below asks for global, so an accepted and a refused
    // request end in different modes.
    CHECK(CoreApi::get().load(rule));
    const std::string body = nlohmann::json{{"path", global}}.dump();
    // status is what the GET must return; the result expected of the PUT is derived from it in the
    // loop.
    struct Case {
        const char *name;
        std::string headers;
        int status;
    };
    // A web page reaches loopback through DNS rebinding (its own name) and always sends an Origin.
    const std::vector<Case> cases = {
        {"loopback address", "Host: 127.0.0.1:" + port + "\r\n", 200},
        {"localhost", "Host: LocalHost:" + port + "\r\n", 200},
        {"rebound name", "Host: attacker.example:" + port + "\r\n", 403},
        {"no port", "Host: 127.0.0.1\r\n", 403},
        {"other port", "Host: 127.0.0.1:1\r\n", 403},
        {"no Host", "", 403},
        {"two Hosts", "Host: 127.0.0.1:" + port + "\r\nHost: attacker.example\r\n", 403},
        {"with Origin", "Host: 127.0.0.1:" + port + "\r\nOrigin: http://attacker.example\r\n", 403},
        {"Origin null", "Host: localhost:" + port + "\r\nOrigin: null\r\n", 403},
    };
    for (const auto &c : cases) {
        const auto get = rawRequest("GET /configs HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
        if (get.first != c.status)
            reportFailure(__FILE__, __LINE__, std::string(c.name) + ": GET status " + std::to_string(get.first));
        // The body is the same valid one for each row, so only the headers can decide the outcome.
        const auto put = rawRequest("PUT /configs?force=false HTTP/1.1\r\n" + c.headers +
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        // A successful PUT has no content to return and answers 204 where the GET answers 200. A
        // refusal is 403 for both.
        const int putWanted = c.status == 200 ? 204 : 403;
        if (put.first != putWanted)
            reportFailure(__FILE__, __LINE__, std::string(c.name) + ": PUT status " + std::to_string(put.first));
        // A refused caller must not have changed anything, even if it was told 403.
        const std::string modeWanted = c.status == 200 ? "global" : "rule";
        if (modeNow() != modeWanted)
            reportFailure(__FILE__, __LINE__, std::string(c.name) + ": mode is " + modeNow());
        // Goes back to rule mode, because an accepted row has just switched to global and the next
        // row would otherwise start from there.
        CHECK(CoreApi::get().load(rule));
    }
}

// A configuration with a secret: every request must carry it as a bearer token.
void secretRequired()
{
    const std::string port = std::to_string(controlPort);
    const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
    // Both files carry the same secret, so an allowed PUT that switches from one to the other does
    // not open the interface.
    const std::string rule = home->write("secret-rule.yaml", configText(mixedPort, "rule") + "secret: s3cret-Value\n");
    const std::string global =
        home->write("secret-global.yaml", configText(mixedPort, "global") + "secret: s3cret-Value\n");
    const std::string open = home->write("secret-none.yaml", configText(mixedPort, "rule"));
    // Loading through the export needs no token, which is how the test gets back to a known state
    // after each row.
    CHECK(CoreApi::get().load(rule));
    const std::string body = nlohmann::json{{"path", global}}.dump();
    struct Case {
        const char *name;
        std::string headers;
        bool allowed;
    };
    // The header name and the scheme may be in any letter case, but the token must match exactly
    // and appear once. The wrong secret has the right length and differs only in its last
    // character; the shorter and the longer one catch a comparison that stops at the end of the
    // shorter string.
    const std::vector<Case> cases = {
        {"no secret", "", false},
        {"wrong secret", "Authorization: Bearer s3cret-Valuf\r\n", false},
        {"prefix of the secret", "Authorization: Bearer s3cret\r\n", false},
        {"longer than the secret", "Authorization: Bearer s3cret-Value2\r\n", false},
        {"other scheme", "Authorization: Basic s3cret-Value\r\n", false},
        {"secret alone", "Authorization: s3cret-Value\r\n", false},
        {"right and wrong", "Authorization: Bearer s3cret-Value\r\nAuthorization: Bearer x\r\n", false},
        {"right secret", "Authorization: Bearer s3cret-Value\r\n", true},
        {"scheme in lower case", "authorization: bearer s3cret-Value\r\n", true},
    };
    for (const auto &c : cases) {
        // Even /version needs the token, so the rows run over several paths.
        for (const char *path : {"/configs", "/proxies", "/version"}) {
            const auto get =
                rawRequest(std::string("GET ") + path + " HTTP/1.1\r\n" + host + c.headers + "Connection: close\r\n\r\n");
            // The Host line is valid in each request, so a refusal comes from the token alone and
            // is 401, not the 403 given for a bad Host or Origin.
            if (get.first != (c.allowed ? 200 : 401))
                reportFailure(__FILE__, __LINE__,
                              std::string(c.name) + ": GET " + path + " status " + std::to_string(get.first));
            // A refusal must not carry the document along in its body either.
            if (!c.allowed && get.second.find("mixed-port") != std::string::npos)
                reportFailure(__FILE__, __LINE__, std::string(c.name) + ": configuration shown");
        }
        const auto put = rawRequest("PUT /configs?force=false HTTP/1.1\r\n" + host + c.headers +
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        if (put.first != (c.allowed ? 204 : 401))
            reportFailure(__FILE__, __LINE__, std::string(c.name) + ": PUT status " + std::to_string(put.first));
        // Here too the mode has to confirm the status: only the allowed rows may reach global.
        const std::string modeWanted = c.allowed ? "global" : "rule";
        if (modeNow() != modeWanted)
            reportFailure(__FILE__, __LINE__, std::string(c.name) + ": mode is " + modeNow());
        CHECK(CoreApi::get().load(rule));
    }
    // The secret is not part of the configuration shown.
    const auto shown = rawRequest("GET /configs HTTP/1.1\r\n" + host +
                                  "Authorization: Bearer s3cret-Value\r\nConnection: close\r\n\r\n");
    CHECK(shown.second.find("s3cret") == std::string::npos);
    // A configuration without one opens the interface again (as before).
    CHECK(CoreApi::get().load(open));
    // Sent without a token, so it succeeds only if loading the last file removed the requirement.
    CHECK_EQ(controlRequest(controlPort, "GET", "/configs").first, 200);
}

// The local port of every TCP socket of this network namespace, by inode.
std::map<std::string, int> localPortsByInode()
{
    // Keyed by inode because that is what a descriptor's link in /proc/self/fd shows. It lets a
    // caller go from a descriptor to its port.
    std::map<std::string, int> ports;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The columns are separated by blanks, and pairs such as the two queue sizes are
            // joined by a colon into one field. The inode is therefore the tenth word.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // An address looks like 0100007F:1F90, with the port in hexadecimal after the last
            // colon: 1F90 is 8080. A line too short to hold an address has no colon and is
            // skipped.
            const auto colon = local.rfind(':');
            if (colon != std::string::npos)
                ports[inode] = int(std::stoul(local.substr(colon + 1), nullptr, 16));
        }
    }
    return ports;
}

// The core's listeners and accepted connections must not reach a program the host starts.
void socketsCloseOnExec()
{
    // The core runs inside this process, so its sockets appear among our own descriptors and their
    // flags can be read directly.
    auto &core = CoreApi::get();
    const std::string rule = home->write("cloexec.yaml", configText(mixedPort, "rule"));
    CHECK(core.load(rule));
    EchoServer echo;
    CHECK(echo.start());
    Socket control; // a kept-alive connection the core accepted
    CHECK(control.connect(controlPort));
    control.send("GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(controlPort) + "\r\n\r\n");
    // Waiting for the answer makes sure that the core has accepted the connection before the
    // descriptors are scanned.
    CHECK(control.recvUntil("}", 5000).find("version") != std::string::npos);
    Socket tunnel; // and one through the mixed port, with its dial out
    CHECK(tunnel.connect(mixedPort));
    // A 200 to CONNECT likewise proves that the connection on the mixed port is accepted and in
    // use.
    CHECK(httpConnect(tunnel, "127.0.0.1:" + std::to_string(echo.port())).rfind("HTTP/1.1 200", 0) == 0);

    // Taken after both connections are up; an earlier snapshot would not contain their inodes, and
    // the scan would skip them.
    const auto ports = localPortsByInode();
    // Counts the sockets actually examined, so that the case cannot pass just because the scan
    // matched nothing.
    int checked = 0;
    DIR *fds = ::opendir("/proc/self/fd");
    CHECK(fds != nullptr);
    // If the directory could not be opened, the condition gives null at once and the loop does not
    // run.
    while (dirent *entry = fds ? ::readdir(fds) : nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        char target[128] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink does not terminate its result. Reading at most 127 bytes into the zeroed
        // 128-byte buffer keeps a zero at the end.
        if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::strncmp(target, "socket:[", 8) != 0)
            continue;
        // For "socket:[12345]" this skips the 8 characters of "socket:[" and then drops the
        // closing bracket, leaving "12345".
        std::string inode(target + 8);
        inode.pop_back();
        const auto port = ports.find(inode);
        // An accepted connection has the same local port as its listener, so comparing with the
        // two ports finds both kinds of socket.
        if (port == ports.end() || (port->second != controlPort && port->second != mixedPort))
            continue; // not one of the core's (the test's own client ends have other ports)
        ++checked;
        const int fd = std::atoi(entry->d_name);
        // FD_CLOEXEC belongs to the single descriptor, so it has to be set on each listener and on
        // each accepted connection.
        if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC))
            reportFailure(__FILE__, __LINE__, "a core socket on port " + std::to_string(port->second) +
                                                  " is inherited by programs started from this process");
    }
    if (fds)
        ::closedir(fds);
    // Listeners of both ports and the two accepted connections at least.
    CHECK(checked >= 4);
    echo.stop();
}

// The running file is in rule mode and the files offered, inside or outside, are in global mode. A
// file that is wrongly accepted therefore shows up as a change of mode.
void pathsConfinedToHome()
{
    TempDir elsewhere;
    const std::string rule = home->write("confined.yaml", configText(mixedPort, "rule"));
    const std::string inside = home->write("confined-global.yaml", configText(mixedPort, "global"));
    const std::string outside = elsewhere.write("foreign.yaml", configText(mixedPort, "global"));
    // A sibling whose name starts with the home directory's name is still outside it.
    const std::string sibling = home->path() + "-sibling";
    ::mkdir(sibling.c_str(), 0700);
    // A check that only compares the beginning of the path with the home directory would let this
    // file through.
    const std::string siblingFile = sibling + "/foreign.yaml";
    FILE *f = std::fopen(siblingFile.c_str(), "w");
    if (f) {
        const std::string text = configText(mixedPort, "global");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    const std::string linkOut = home->path() + "/link-out.yaml";
    const std::string linkIn = home->path() + "/link-in.yaml";
    // Together the two links show that the target decides and not the place of the link: one leads
    // out and is refused, the other stays inside and is accepted.
    CHECK_EQ(::symlink(outside.c_str(), linkOut.c_str()), 0);
    CHECK_EQ(::symlink(inside.c_str(), linkIn.c_str()), 0);
    // A file of the user's that is not a configuration: its lines must not come back.
    const std::string secret = home->write("secret.yaml", "mode: the-secret-line\n");

    struct Case {
        const char *name;
        std::string path;
        int status;
    };
    // The dot-dot row goes up from home and down into the other directory by its last path
    // component. With /tmp/h and /tmp/e it reads /tmp/h/../e/foreign.yaml: it starts with the home
    // path but ends up outside.
    const std::vector<Case> cases = {
        {"file in home", inside, 204},
        {"link in home to a file in home", linkIn, 204},
        {"file elsewhere", outside, 400},
        {"link in home to a file elsewhere", linkOut, 400},
        {"dot-dot out of home", home->path() + "/../" + elsewhere.path().substr(elsewhere.path().rfind('/') + 1) +
                                    "/foreign.yaml",
         400},
        {"sibling with the same prefix", siblingFile, 400},
        {"system file", "/etc/passwd", 400},
        {"missing file elsewhere", "/nonexistent/x.yaml", 400},
    };
    // Holds the body of the first refusal, against which the later ones are compared.
    std::string outsideMessage;
    for (const auto &c : cases) {
        // Reloaded before each row, since an accepted row leaves the core in global mode.
        CHECK(CoreApi::get().load(rule));
        const auto [status, body] =
            controlRequest(controlPort, "PUT", "/configs?force=false", nlohmann::json{{"path", c.path}}.dump());
        if (status != c.status)
            reportFailure(__FILE__, __LINE__, std::string(c.name) + ": status " + std::to_string(status));
        const std::string modeWanted = c.status == 204 ? "global" : "rule";
        if (modeNow() != modeWanted)
            reportFailure(__FILE__, __LINE__, std::string(c.name) + ": mode is " + modeNow());
        // Missing and foreign files get the same answer: the interface is no file-existence oracle.
        if (c.status == 400) {
            // The bodies must be equal byte for byte. As the paths differ from row to row, this
            // also means that the message cannot repeat the path.
            if (outsideMessage.empty())
                outsideMessage = body;
            else if (body != outsideMessage)
                reportFailure(__FILE__, __LINE__, std::string(c.name) + ": answer differs: " + body);
        }
    }
    // This file lies inside home, so it is refused for its content and not for its place. The
    // message has to say so without quoting the value it did not accept.
    const auto [status, body] =
        controlRequest(controlPort, "PUT", "/configs?force=false", nlohmann::json{{"path", secret}}.dump());
    CHECK_EQ(status, 400);
    CHECK(body.find("the-secret-line") == std::string::npos);
    CHECK(body.find("message") != std::string::npos);
    // The sibling directory lies outside the temporary directories and has to be removed by hand,
    // the file first because rmdir needs an empty directory.
    std::remove(siblingFile.c_str());
    ::rmdir(sibling.c_str());
}

// Names that are not UTF-8 are refused on validation and load; the process lives on.
void invalidUtf8Refused()
{
    auto &core = CoreApi::get();
    const std::string good = home->write("utf8-good.yaml", configText(mixedPort, "rule"));
    CHECK(core.load(good));
    // The rows cover bytes that are not allowed, a broken sequence, an overlong form, a surrogate
    // and a sequence cut off at the end of the file. The last one sits in a YAML comment, so
    // checking only the parsed names would miss it.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"proxy name", "proxies:\n  - {name: \"bad\xff\xfe\", type: http, server: 127.0.0.1, port: 9}\n"},
        {"group name", "proxy-groups:\n  - {name: \"g\xc3\x28\", type: select, proxies: [DIRECT]}\n"},
        {"overlong form", "proxies:\n  - {name: \"\xc0\xaf\", type: http, server: 127.0.0.1, port: 9}\n"},
        {"surrogate", "proxies:\n  - {name: \"\xed\xa0\x80\", type: http, server: 127.0.0.1, port: 9}\n"},
        {"truncated at the end", "mode: rule\n# \xe4\xb8"},
    };
    for (const auto &[name, text] : cases) {
        // The same file is overwritten for each row.
        const std::string path = home->write("utf8-bad.yaml", text);
        if (core.validate(path))
            reportFailure(__FILE__, __LINE__, std::string(name) + ": validated");
        if (core.load(path))
            reportFailure(__FILE__, __LINE__, std::string(name) + ": loaded");
        // None of the bad files defines a group called Proxy, so finding it proves that the
        // configuration loaded before the loop is still the one running.
        const auto proxies = nlohmann::json::parse(core.proxies(), nullptr, false);
        if (proxies.is_discarded() || !proxies["proxies"].contains("Proxy"))
            reportFailure(__FILE__, __LINE__, std::string(name) + ": the old configuration is gone");
    }
    // Well-formed multi-byte names are fine.
    const std::string chinese = home->write(
        "utf8-zh.yaml", "proxies:\n  - {name: \"\xe9\xa6\x99\xe6\xb8\xaf 01\", type: http, server: 127.0.0.1, port: 9}\n");
    CHECK(core.validate(chinese));
    CHECK(core.load(chinese));
    const auto proxies = nlohmann::json::parse(core.proxies(), nullptr, false);
    // The name must come back from the JSON with the same bytes it had in the file.
    CHECK(!proxies.is_discarded() && proxies["proxies"].contains("\xe9\xa6\x99\xe6\xb8\xaf 01"));
    // The file just loaded names no mixed-port and no groups, so the usual configuration is put
    // back.
    CHECK(core.load(good));
}

// A large subscription's document lists every node once, in order.
void manyProxies()
{
    auto &core = CoreApi::get();
    constexpr int count = 5000;
    // Builds 5000 nodes, n0 to n4999, and one group that lists them all in the same order.
    std::string text = "proxies:\n";
    for (int i = 0; i < count; ++i)
        text += "  - {name: n" + std::to_string(i) + ", type: http, server: 127.0.0.1, port: 9}\n";
    text += "proxy-groups:\n  - {name: All, type: select, proxies: [";
    for (int i = 0; i < count; ++i)
        text += (i ? ",n" : "n") + std::to_string(i);
    text += "]}\n";
    const std::string path = home->write("many.yaml", text);
    CHECK(core.load(path));
    // ordered_json keeps the keys in document order. The default json type sorts them, which would
    // put n10 before n2 and hide a wrong order.
    const auto json = nlohmann::ordered_json::parse(core.proxies(), nullptr, false);
    CHECK(!json.is_discarded());
    // Indexing into a discarded value would throw, so the case ends here after the failed check.
    if (json.is_discarded())
        return;
    const auto &proxies = json["proxies"];
    CHECK_EQ(proxies.size(), size_t(count + 4)); // DIRECT, REJECT, All, GLOBAL
    CHECK_EQ(proxies["All"]["all"].size(), size_t(count));
    // Nothing has been selected in this group yet, so its first member is the current one.
    CHECK_EQ(proxies["All"]["now"].get<std::string>(), std::string("n0"));
    auto it = proxies.begin();
    // DIRECT and REJECT come before the nodes. With 5000 nodes this moves 2 + 5000 - 1 = 5001
    // steps from position 0, which is the place of n4999.
    std::advance(it, 2 + count - 1);
    CHECK_EQ(it.key(), "n" + std::to_string(count - 1));
    CHECK_EQ(controlRequest(controlPort, "GET", "/proxies").first, 200);
}

// A tunnel whose sides both stay silent is closed after the idle limit; a busy one is not.
void idleTunnelsClosed()
{
    auto &core = CoreApi::get();
    EchoServer echo;
    CHECK(echo.start());
    // The limit of 2 seconds is short enough to test, and the loop below outlasts it.
    const std::string path = home->write("idle.yaml", configText(mixedPort, "rule") + "tunnel-idle-timeout: 2\n");
    CHECK(core.load(path));
    const std::string target = "127.0.0.1:" + std::to_string(echo.port());

    Socket idle;
    CHECK(idle.connect(mixedPort));
    CHECK(httpConnect(idle, target).rfind("HTTP/1.1 200", 0) == 0);
    // The tunnel first carries data and then falls silent, so it is known to work before it is
    // expected to close.
    CHECK(idle.send("ping") && idle.recvExactly(4, 5000) == "ping");

    Socket busy;
    CHECK(busy.connect(mixedPort));
    CHECK(httpConnect(busy, target).rfind("HTTP/1.1 200", 0) == 0);
    // Traffic every 100 ms for 3 s, longer than the limit.
    bool busyAlive = true;
    // 30 rounds of 100 ms make at least 3 seconds with gaps far below the limit, so only a limit
    // on the total age of a tunnel would close this one.
    for (int i = 0; i < 30 && busyAlive; ++i) {
        busyAlive = busy.send("x") && busy.recvExactly(1, 5000) == "x";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    CHECK(busyAlive);
    CHECK(idle.waitClosed(20000));
    // Once its traffic stops, the busy tunnel falls under the same limit.
    CHECK(busy.waitClosed(20000));
    // Loads a file without the limit so that it does not stay in force for later cases.
    const std::string rule = home->write("idle-off.yaml", configText(mixedPort, "rule"));
    CHECK(core.load(rule));
    echo.stop();
}

void portSwitching()
{
    auto &core = CoreApi::get();
    const int next = freePort();
    // controlPort still holds the old port until the end of this case, so the old and the new one
    // can be compared.
    CHECK_EQ(core.set_ext_controller(static_cast<unsigned long long>(next)), 0LL);
    CHECK_EQ(controlRequest(next, "GET", "/version").first, 200);
    Socket old;
    CHECK(!old.connect(controlPort));
    // A port that cannot be bound fails, and the interface in use stays.
    PortBlocker blocker;
    CHECK(core.set_ext_controller(static_cast<unsigned long long>(blocker.port())) != 0);
    // Larger than the highest port, 65535. Cut down to 16 bits it would become 4464 and might be
    // bound, so it has to be refused before any narrowing.
    CHECK(core.set_ext_controller(70000ULL) != 0);
    CHECK_EQ(controlRequest(next, "GET", "/version").first, 200);
    // The cases that follow talk to the interface through this variable.
    controlPort = next;
}

// Choosing a file and applying it are two steps: set_config takes the name and parse_options loads
// it.
void setConfigAndParseOptions()
{
    auto &core = CoreApi::get();
    const std::string rule = home->write("rule.yaml", configText(mixedPort, "rule"));
    CHECK(core.set_config(const_cast<char *>((home->path() + "/none.yaml").c_str())) != 0);
    CHECK(core.parse_options() != 0);
    // "direct" is what putConfigs left behind, so no case that changes the mode may be placed
    // between the two.
    CHECK_EQ(modeNow(), std::string("direct"));
    CHECK_EQ(core.set_config(const_cast<char *>(rule.c_str())), 0LL);
    CHECK_EQ(int(core.parse_options()), 0);
    CHECK_EQ(modeNow(), std::string("rule"));
    // A relative name is taken from the home directory.
    CHECK_EQ(core.set_config(const_cast<char *>("global.yaml")), 0LL);
    CHECK_EQ(int(core.parse_options()), 0);
    CHECK_EQ(modeNow(), std::string("global"));
}

// Runs the exports, configuration switches over HTTP and proxy traffic side by side. No tunnel and
// no switch may fail meanwhile.
void concurrentUse()
{
    auto &core = CoreApi::get();
    EchoServer echo;
    CHECK(echo.start());
    // Both files use the same mixed port, so a switch has no reason to interrupt the listener the
    // tunnels connect to.
    const std::string a = home->write("a.yaml", configText(mixedPort, "rule"));
    const std::string b = home->write("b.yaml", configText(mixedPort, "global"));
    CHECK(core.load(a));
    // Every mode then ends at DIRECT, whatever the threads below switch.
    CHECK_EQ(core.select("GLOBAL", "DIRECT"), 0L);

    // The threads write these and this function reads them, so they are atomic; a plain int would
    // be a data race.
    std::atomic<bool> stop{false};
    std::atomic<int> tunnels{0};
    std::atomic<int> tunnelFailures{0};
    std::atomic<int> switches{0};
    std::atomic<int> switchFailures{0};
    std::vector<std::thread> threads;
    // Adding t to i makes the two threads alternate out of step: in rounds with the same number,
    // one changes the mode and the other the log level.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            int i = 0;
            while (!stop.load()) {
                core.configs();
                core.proxies();
                core.traffic();
                // Briefly selects a node other than DIRECT. Tunnels do not suffer from it, because
                // neither the rule nor GLOBAL leads through this group.
                core.select("Proxy", (i % 2) ? "DIRECT" : "http-a");
                core.select("Proxy", "DIRECT");
                core.select("GLOBAL", "DIRECT");
                core.changeField((i + t) % 2 ? R"({"mode":"direct"})" : R"({"log-level":"error"})");
                core.validate(a);
                // Each call gets a port of its own and nobody waits for the answer, so tests are
                // still running while configurations change.
                core.testDelay("DIRECT", "http://127.0.0.1:9/", 200, Inbox::newPort());
                ++i;
            }
        });
    }
    threads.emplace_back([&] {
        int i = 0;
        while (!stop.load()) {
            // Starts with b, since a is already loaded, and then alternates, so a switch normally
            // replaces the configuration with a different one.
            const auto [status, body] = controlRequest(controlPort, "PUT", "/configs",
                                                       nlohmann::json{{"path", i++ % 2 ? a : b}}.dump());
            ++switches;
            if (status != 204)
                ++switchFailures;
        }
    });
    threads.emplace_back([&] {
        const std::string payload(1024, 'x');
        while (!stop.load()) {
            Socket s;
            // Opens a new connection each time and compares the echoed bytes. A refused
            // connection, a failed CONNECT or lost data all count as one failure.
            const bool ok =
                s.connect(mixedPort) &&
                httpConnect(s, "127.0.0.1:" + std::to_string(echo.port())).rfind("HTTP/1.1 200", 0) == 0 &&
                s.send(payload) && s.recvExactly(payload.size(), 5000) == payload;
            ++tunnels;
            if (!ok)
                ++tunnelFailures;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    // The threads use the locals of this function by reference, so they must be joined before the
    // results are read, the echo server stops and the function returns.
    for (auto &thread : threads)
        thread.join();
    // Zero failures mean something only if enough work was done, hence the lower bounds on tunnels
    // and switches.
    CHECK(tunnels.load() > 10);
    CHECK_EQ(tunnelFailures.load(), 0);
    CHECK(switches.load() > 2);
    CHECK_EQ(switchFailures.load(), 0);
    echo.stop();
}

} // namespace

int main()
{
    auto &core = CoreApi::get();
    if (!core.handle) {
        std::fprintf(stderr, "cannot load the core: %s\n", core.error.c_str());
        return 1;
    }
    TempDir dir;
    home = &dir;
    // The core has to know its home directory before any case loads a file, as relative names and
    // the limits on paths refer to it.
    core.clash_init(const_cast<char *>(dir.path().c_str()));
    // The order matters. serves and putConfigs choose the ports the rest rely on, and
    // setConfigAndParseOptions expects the mode that putConfigs left.
    return runCases({
        {"serves", serves},
        {"putConfigs", putConfigs},
        {"otherRequests", otherRequests},
        {"portSwitching", portSwitching},
        {"setConfigAndParseOptions", setConfigAndParseOptions},
        {"onlyTheLocalClient", onlyTheLocalClient},
        {"secretRequired", secretRequired},
        {"socketsCloseOnExec", socketsCloseOnExec},
        {"pathsConfinedToHome", pathsConfinedToHome},
        {"invalidUtf8Refused", invalidUtf8Refused},
        {"manyProxies", manyProxies},
        {"idleTunnelsClosed", idleTunnelsClosed},
        {"concurrentUse", concurrentUse},
    });
}
