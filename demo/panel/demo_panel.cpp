/*
 * Runs an imitation subscription panel as nine HTTP servers in one process: three discovery, three
 * version, an API, an inner API and a web site, each with its own thread. start() seeds accounts,
 * registers routes by role and binds ports; handlers then answer from state shared in Impl, and a
 * hook logs requests. A client finds the API address through discovery, signs in for an access
 * token, and downloads its subscription with a different token. One mutex guards the shared state,
 * another the starting and stopping of servers; the second may be held while taking the first,
 * never the reverse.
 */
#include "demo_panel.h"
#include "demo_internal.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

namespace tavren::demo {

using json = nlohmann::ordered_json;

namespace {

constexpr const char *jsonType = "application/json";
constexpr const char *htmlType = "text/html; charset=utf-8";
// Turns a plan's gigabytes into bytes. The LL suffix keeps products 64 bits wide: 300 times this
// is 322122547200, far past a 32-bit int.
constexpr int64_t gib = 1024LL * 1024 * 1024;
// Keys of the version document. versionRoutes writes an entry for each of them, whichever platform
// the request named.
constexpr const char *platforms[] = {"windows", "linux", "macos", "android", "ios"};

// Decides which routes a listener gets in routes() and how many worker threads startListener gives
// it. Api and Inner share the panel routes and the scripted faults; the control routes go to Api
// alone.
enum class Role { Discovery, Version, Api, Inner, Web };

int64_t nowSeconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// Callers run on worker threads of several servers and share one engine, so drawing is serialised
// by a lock of its own. Nothing else is locked while it is held, so callers may already hold
// Impl::mutex. The engine's 64-bit range divides evenly by 16, so no digit is favoured.
std::string randomHex(size_t length)
{
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i)
        out += digits[engine() % 16];
    return out;
}

// Cuts 32 random digits into groups of 8, 4, 4, 4 and 12; the last substr takes what is left from
// position 20.
std::string uuid()
{
    std::string hex = randomHex(32);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

// json is the ordered variant, so keys are written in the order the callers inserted them.
// planJson and the version document depend on that.
void sendJson(httplib::Response &res, int status, const json &body)
{
    res.status = status;
    res.set_content(body.dump(), jsonType);
}

// The panel page shows this "message" when the status is outside 2xx. Several control routes also
// use it with 200 as a plain acknowledgement.
void sendMessage(httplib::Response &res, int status, const std::string &message)
{
    sendJson(res, status, json{{"message", message}});
}

// Panel endpoints wrap their payload in "data", which the page's api() unwraps. Discovery, version
// and control documents go through sendJson directly and have no such wrapper.
void sendData(httplib::Response &res, const json &data)
{
    sendJson(res, 200, json{{"data", data}});
}

// Keeps "no value" apart from 0: the key stays in the document with null, which the page tests for
// when it shows prices and expiry dates.
json optionalNumber(const std::optional<int64_t> &value)
{
    return value ? json(*value) : json(nullptr);
}

// One product of the shop: planJson shows it, saveOrder takes the price from it and applyPlan the
// traffic allowance.
struct Plan {
    int64_t id;
    std::string name;
    // Line breaks are written as literal br tags, the one kind of markup the panel page restores
    // after escaping this text.
    std::string content;
    // In cents. An empty price means the plan is not sold for that period, and saveOrder then
    // refuses the order.
    std::optional<int64_t> monthPrice, quarterPrice, halfYearPrice, yearPrice, onetimePrice;
    int64_t transferGb;
    int64_t sort;
};

// Built at first use, which the language makes thread-safe, and constant afterwards. Pointers from
// findPlan therefore stay valid and can be read without a lock. Plan 2 has to stay in the list,
// because seedUsers dereferences it without a test.
const std::vector<Plan> &plans()
{
    static const std::vector<Plan> list = {
        {1, "Starter", "每月 100 GB 流量<br/>最多 3 台设备<br/>标准线路", 1500, 4000, std::nullopt, 15000,
         std::nullopt, 100, 1},
        {2, "Standard", "每月 300 GB 流量<br/>最多 5 台设备<br/>优先线路", 3000, 8500, 16000, 30000,
         std::nullopt, 300, 2},
        {3, "Lifetime", "一次付款，长期有效<br/>每月 1000 GB 流量", std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, 29900, 1000, 3},
    };
    return list;
}

// Returns null for an unknown id, which saveOrder turns into a 422 answer and fetchOrders into an
// empty plan name.
const Plan *findPlan(int64_t id)
{
    for (const auto &plan : plans())
        if (plan.id == id)
            return &plan;
    return nullptr;
}

// Every key of a plan as the panel sends it, in the panel's order.
json planJson(const Plan &plan)
{
    // A constant rather than the current time, so a plan's document is identical from run to run.
    constexpr int64_t created = 1700000000;
    json out;
    out["capacity_limit"] = nullptr;
    out["content"] = plan.content;
    out["created_at"] = created;
    out["group_id"] = 1;
    out["half_year_price"] = optionalNumber(plan.halfYearPrice);
    out["id"] = plan.id;
    out["month_price"] = optionalNumber(plan.monthPrice);
    out["name"] = plan.name;
    out["onetime_price"] = optionalNumber(plan.onetimePrice);
    out["quarter_price"] = optionalNumber(plan.quarterPrice);
    out["renew"] = 1;
    out["reset_price"] = nullptr;
    out["reset_traffic_method"] = nullptr;
    out["show"] = 1;
    out["sort"] = plan.sort;
    out["speed_limit"] = nullptr;
    out["three_year_price"] = nullptr;
    // In gigabytes here, while the user documents send a key of the same name in bytes. applyPlan
    // does the conversion.
    out["transfer_enable"] = plan.transferGb;
    out["two_year_price"] = nullptr;
    out["updated_at"] = created + 86400;
    out["year_price"] = optionalNumber(plan.yearPrice);
    return out;
}

struct Order {
    std::string tradeNo;
    int64_t planId;
    // The name of the price key that was bought, such as "month_price". saveOrder keeps the text
    // as the client sent it.
    std::string period;
    // Price in cents at the time of the order, stored so the list does not depend on the plan's
    // present price.
    int64_t amount;
    int64_t createdAt;
};

// One account with its plan, usage and orders. Entries live in Impl::users under Impl::mutex;
// clientSubscribe works on a copy so it can release that lock early.
struct User {
    std::string email;
    std::string password;
    bool disabled = false;
    // Empty until a plan is applied. Without one, the subscription is built with withNodes false
    // and "plan" is sent as null.
    std::optional<int64_t> planId;
    // Unix seconds. Empty has two meanings that planId tells apart: no plan yet, or a one-time
    // plan that does not expire.
    std::optional<int64_t> expiredAt;
    int64_t createdAt = 0;
    std::optional<int64_t> lastLoginAt;
    // Bytes uploaded, reported as "upload" in the subscription header; the field below is its
    // "download" counterpart. Requests do not change either of them.
    int64_t u = 0;
    int64_t d = 0;
    int64_t transferEnable = 0;
    // In cents, like the balance below. Orders do not draw on either amount.
    int64_t commissionBalance = 0;
    int64_t balance = 0;
    int64_t resetDay = 0;
    std::string uuid;
    // Names the account in the subscription address. It is separate from the access tokens, so
    // revoking those leaves the address working.
    std::string subscriptionToken;
    // Handed out at every sign-in instead of a random token, when set.
    std::string fixedAccessToken;
    std::vector<Order> orders;
    bool secondAccountNodes = false; // its subscription lists the second account's own nodes
};

// Gives the user a plan, both when seeding and when an order is placed; for a user stored in
// Impl::users the caller holds Impl::mutex. The traffic already used is left as it is.
void applyPlan(User &user, const Plan &plan, const std::string &period, int64_t now)
{
    user.planId = plan.id;
    user.transferEnable = plan.transferGb * gib;
    if (period == "onetime_price") {
        // No date at all, which clientSubscribe reads as never expiring as long as a plan is set.
        user.expiredAt.reset();
    } else {
        // An unrecognised period counts as a month, matching the price chain in saveOrder. The two
        // chains have to change together, or a user pays for one length and gets another.
        const int64_t days = period == "year_price"        ? 365
                             : period == "half_year_price" ? 182
                             : period == "quarter_price"   ? 91
                                                           : 30;
        // Extends from the later of now and the present expiry, so unused time is kept: with 10
        // days left, a month gives 40. An account that has expired or has no date counts from now
        // and gets 30.
        user.expiredAt = std::max(user.expiredAt.value_or(now), now) + days * 86400;
    }
    user.resetDay = 30;
}

// Accepts JSON or a form. The last argument of parse turns off exceptions, so malformed text gives
// a discarded value that is not an object and falls through to the form case. Form values arrive
// as text, which is why saveOrder also takes a textual plan_id. httplib puts query parameters into
// params too, so they count as fields; for a repeated key the last value stays. Nothing usable
// gives nullopt.
std::optional<json> readFields(const httplib::Request &req)
{
    json body = json::parse(req.body, nullptr, false);
    if (body.is_object())
        return body;
    if (!req.params.empty()) { // a form body
        json fields = json::object();
        for (const auto &[key, value] : req.params)
            fields[key] = value;
        return fields;
    }
    return std::nullopt;
}

// Missing keys and values of another type both give an empty text, so callers need one test for
// "not given". A password sent as the number 12345678 therefore counts as absent.
std::string textField(const json &fields, const char *key)
{
    auto it = fields.find(key);
    return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool looksLikeEmail(const std::string &email)
{
    const auto at = email.find('@');
    return at != std::string::npos && at > 0 && email.find('.', at) != std::string::npos &&
           email.back() != '.' && email.find(' ') == std::string::npos;
}

// Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a second demo
// bind the same ports silently instead of failing.
void socketOptions(socket_t sock)
{
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

} // namespace

// State behind DemoPanel. Handlers run on worker threads and take `mutex`; stopping a server waits
// for those handlers, so `mutex` must not be held while a listener is stopped. Code that needs
// both locks takes listenerMutex first.
struct DemoPanel::Impl {
    // One server with its accept thread. The slot outlives its server: a stopped listener keeps
    // its name, role and port, so it can be started again as it was.
    struct Listener {
        std::string name;
        Role role;
        int index = 0; // 0..2 for discovery and version
        int port = 0;  // as bound
        // Null means not listening. startListener fills it, stopListener clears it, and setMode
        // tests it to see whether a restart is needed.
        std::unique_ptr<httplib::Server> server;
        std::thread thread;
    };

    // Handlers read this without a lock. That works because start() writes it after stop() has
    // joined the previous servers and before new ones exist.
    DemoPanelOptions options;
    std::string host;
    // The slot numbers are relied on by the accessors below, by the port table and bind order in
    // start(), and by the offset of 3 in setMode. A change of order has to reach all of these.
    std::array<Listener, 9> listeners; // discovery 1-3, version 1-3, api, inner, web
    // True once start() has bound every port, until stop() ends. While it is false, setMode
    // records a mode but touches no listener.
    bool running = false;
    // Guarded by listenerMutex, like `running`. startListener writes it when a bind fails and
    // start() clears it.
    std::string error;
    std::mutex listenerMutex; // start/stop of listeners

    mutable std::mutex mutex; // everything below
    // Wakes handlers that are sitting out a fault's delay, so stop() need not wait for the full
    // time.
    std::condition_variable stopping;
    // Set by stop() before it asks for listenerMutex and cleared by start(). Delayed faults and
    // setMode both watch it in order to give up early.
    bool stopRequested = false;
    std::array<EndpointMode, 3> discoveryModes{};
    std::array<EndpointMode, 3> versionModes{};
    std::string newestVersion;
    std::map<std::string, User> users;         // by e-mail
    // An account can have several entries, since a new sign-in leaves the earlier tokens valid.
    std::map<std::string, std::string> tokens; // access token -> e-mail
    std::map<std::string, Fault> faults;       // by path
    // Grows with each request until clearRequests(), reset() or a new start() empties it.
    std::vector<RecordedRequest> log;

    Listener &api() { return listeners[6]; }
    Listener &inner() { return listeners[7]; }
    Listener &web() { return listeners[8]; }
    const Listener &api() const { return listeners[6]; }
    const Listener &inner() const { return listeners[7]; }
    const Listener &web() const { return listeners[8]; }

    // The port is 0 until the listener has been bound once and stays known after it stops, so the
    // address of a listener that is down can still be given out.
    std::string base(const Listener &listener) const
    {
        return "http://" + host + ":" + std::to_string(listener.port);
    }

    void seedUsers();
    bool startListener(Listener &listener, int port);
    void stopListener(Listener &listener);
    void routes(Listener &listener);
    void discoveryRoutes(httplib::Server &server, int index);
    void versionRoutes(httplib::Server &server, int index);
    void panelRoutes(httplib::Server &server);
    // The panel's endpoints, one each.
    void login(const httplib::Request &req, httplib::Response &res);
    void registerUser(const httplib::Request &req, httplib::Response &res);
    void userInfo(const httplib::Request &req, httplib::Response &res);
    void getSubscribe(const httplib::Request &req, httplib::Response &res);
    void fetchPlans(const httplib::Request &req, httplib::Response &res);
    void fetchOrders(const httplib::Request &req, httplib::Response &res);
    void saveOrder(const httplib::Request &req, httplib::Response &res);
    void fetchNotices(const httplib::Request &req, httplib::Response &res);
    void commConfig(const httplib::Request &req, httplib::Response &res);
    void fetchTickets(const httplib::Request &req, httplib::Response &res);
    void trafficLog(const httplib::Request &req, httplib::Response &res);
    void clientSubscribe(const httplib::Request &req, httplib::Response &res);
    void controlRoutes(httplib::Server &server);
    bool modeAnswer(EndpointMode mode, httplib::Response &res);
    bool checkClient(const httplib::Request &req, httplib::Response &res);
    User *authorize(const httplib::Request &req, httplib::Response &res); // under `mutex`
    void setMode(bool discovery, int index, EndpointMode mode);
    json subscribeJson(const User &user) const;
    json userInfoJson(const User &user) const;
    void record(const std::string &server, const httplib::Request &req, const httplib::Response &res);
};

// Rebuilds the accounts from scratch and drops the sign-ins; the caller holds `mutex`. Registered
// accounts do not survive a start(), but reset() does not come here, so they survive that.
void DemoPanel::Impl::seedUsers()
{
    const int64_t now = nowSeconds();
    users.clear();
    tokens.clear();

    User demo;
    demo.email = DemoPanel::demoEmail;
    demo.password = DemoPanel::demoPassword;
    demo.createdAt = now - 90 * 86400;
    demo.lastLoginAt = now - 86400;
    demo.uuid = "5f0c5a8e-7d1b-4c39-9a8e-2b6f4d1e0a11";
    // Fixed, so the client's cached subscription address stays valid across runs.
    demo.subscriptionToken = "demosubscriptiontoken00000000001";
    demo.commissionBalance = 1250;
    demo.balance = 500;
    applyPlan(demo, *findPlan(2), "month_price", now);
    // Has to follow applyPlan, which sets the reset day to 30.
    demo.resetDay = 12;
    demo.u = 512LL * 1024 * 1024;
    demo.d = gib;
    demo.orders.push_back({"2024010112000000001", 2, "month_price", 3000, now - 20 * 86400});
    users[demo.email] = demo;

    // Has no plan, and a correct password still does not let it in: login, authorize and
    // clientSubscribe each test the flag.
    User disabled;
    disabled.email = DemoPanel::disabledEmail;
    disabled.password = DemoPanel::demoPassword;
    disabled.disabled = true;
    disabled.createdAt = now - 200 * 86400;
    disabled.uuid = uuid();
    disabled.subscriptionToken = randomHex(32);
    users[disabled.email] = disabled;

    // Its access token holds what a script literal must escape, so a client that puts the token
    // into a page can be checked.
    User awkward = demo;
    // The copy keeps the demo account's password, plan and usage. It needs its own e-mail, as that
    // is the map key, and its own subscription token, as clientSubscribe finds the account by it.
    awkward.email = DemoPanel::awkwardTokenEmail;
    awkward.uuid = uuid();
    awkward.subscriptionToken = randomHex(32);
    awkward.fixedAccessToken = DemoPanel::awkwardToken;
    awkward.orders.clear();
    users[awkward.email] = awkward;

    User second = demo;
    second.email = DemoPanel::secondEmail;
    second.uuid = uuid();
    second.subscriptionToken = randomHex(32);
    second.secondAccountNodes = true;
    second.orders.clear();
    users[second.email] = second;
}

// Builds, binds and runs one server; the caller holds listenerMutex. On failure it leaves the
// server null and `error` set, and the listener's port unchanged.
bool DemoPanel::Impl::startListener(Listener &listener, int port)
{
    auto server = std::make_unique<httplib::Server>();
    server->set_socket_options(socketOptions);
    // One request per connection: a stop never waits for an idle keep-alive client.
    server->set_keep_alive_max_count(1);
    server->set_read_timeout(5, 0);
    // A delayed fault occupies a worker while it waits, and faults exist on these two roles, so
    // they get four workers where the others get two.
    const size_t threads = listener.role == Role::Api || listener.role == Role::Inner ? 4 : 2;
    // httplib takes ownership of the pool returned here and deletes it when the server stops
    // listening.
    server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    const std::string name = listener.name;
    // Recorded before the answer is written (a logger runs after it), so a client that has its
    // answer always finds its request in the log.
    server->set_post_routing_handler(
        [this, name](const httplib::Request &req, httplib::Response &res) { record(name, req, res); });
    // The accept thread uses this plain pointer, so the server object must live until that thread
    // is joined. stopListener keeps to that order.
    auto *raw = server.get();
    listener.server = std::move(server);
    // Runs after the server is stored, because routes() reaches it through the listener, and
    // before listening starts, so the first request already finds its handlers.
    routes(listener);

    int bound = port;
    if (port == 0) {
        // Port 0 asks the system for a free port and returns the number it chose, or a negative
        // value on failure.
        bound = raw->bind_to_any_port(host);
    } else if (!raw->bind_to_port(host, port)) {
        bound = -1;
    }
    if (bound <= 0) {
        // Back to null, so later code sees a listener that is not running and has nothing to join.
        listener.server.reset();
        error = listener.name + ": cannot listen on " + host + ":" + std::to_string(port);
        return false;
    }
    listener.port = bound;
    // Binding happens before this thread exists, so a port conflict is reported by the return
    // value. The loop below polls 500 times at 2 ms, which bounds the wait at about a second.
    listener.thread = std::thread([raw] { raw->listen_after_bind(); });
    // stop() is ignored until the accept loop runs, so wait for it.
    for (int i = 0; i < 500 && !raw->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
}

// Ends one server in a fixed order: stop, join, destroy. The join waits for running handlers, so
// the caller must not be a handler of this same server, nor hold `mutex`, which those handlers may
// need. A listener without a server is left alone, so repeated calls do no harm.
void DemoPanel::Impl::stopListener(Listener &listener)
{
    if (!listener.server)
        return;
    listener.server->stop(); // startListener saw the accept loop run, so this reaches it
    if (listener.thread.joinable())
        listener.thread.join();
    listener.server.reset();
}

// Copies a finished exchange into the log. It runs after the route handler has returned and
// released its lock, so taking `mutex` here cannot block on the same request.
void DemoPanel::Impl::record(const std::string &server, const httplib::Request &req,
                             const httplib::Response &res)
{
    RecordedRequest entry;
    entry.server = server;
    entry.method = req.method;
    entry.path = req.path;
    // The query is cut from the raw target, so tests see it as it was sent, still percent-encoded.
    // Without a question mark it stays empty.
    const auto question = req.target.find('?');
    if (question != std::string::npos)
        entry.query = req.target.substr(question + 1);
    for (const auto &[key, value] : req.headers)
        entry.headers.emplace(key, value);
    entry.body = req.body;
    entry.status = res.status;
    {
        // The lock covers the append alone; printing happens outside it, so slow output does not
        // hold up other handlers.
        std::lock_guard lock(mutex);
        log.push_back(std::move(entry));
    }
    if (options.verbose) {
        // Path only: queries carry the subscription token and bodies carry passwords.
        std::printf("[%s] %s %s %d\n", server.c_str(), req.method.c_str(), req.path.c_str(), res.status);
        // Without the flush, output to a pipe or file would sit in a buffer instead of appearing
        // per request.
        std::fflush(stdout);
    }
}

// Returns true when it has written the answer, so the caller stops there. checkClient uses the
// opposite sense: false means it has answered.
bool DemoPanel::Impl::modeAnswer(EndpointMode mode, httplib::Response &res)
{
    switch (mode) {
    case EndpointMode::Ok:
    // Down works by stopping the listener, so a request that still gets this far was already under
    // way and is answered normally.
    case EndpointMode::Down:
        return false;
    case EndpointMode::Error:
        res.status = 503;
        res.set_content("<html><body><h1>503 Service Temporarily Unavailable</h1></body></html>", htmlType);
        return true;
    case EndpointMode::NotFound:
        sendMessage(res, 404, "Not Found");
        return true;
    case EndpointMode::NotJson:
        res.status = 200;
        // Status 200 with HTML: a client that looks at the status alone takes this for success,
        // and it is parsing the body that shows the problem.
        res.set_content("<html><body>maintenance</body></html>", htmlType);
        return true;
    }
    // Reached for a value outside the enumerators, which then behaves like Ok.
    return false;
}

// Discovery and version requests carry the build's token as "skt", the client key as "X-CLI"
// and the operating system's name as "platform".
bool DemoPanel::Impl::checkClient(const httplib::Request &req, httplib::Response &res)
{
    if (req.get_param_value("skt") != options.discoveryToken) {
        sendMessage(res, 403, "invalid skt");
        return false;
    }
    if (req.get_header_value("X-CLI") != options.clientKey) {
        sendMessage(res, 403, "invalid client");
        return false;
    }
    // get_param_value gives an empty text for a missing parameter, so absent and empty are refused
    // alike. The value itself is not compared with the platform list.
    if (req.get_param_value("platform").empty()) {
        sendMessage(res, 422, "platform is required");
        return false;
    }
    return true;
}

// Registers the document that tells a client where the other servers are. The index is the
// zero-based slot, captured by value because the handler outlives this call.
void DemoPanel::Impl::discoveryRoutes(httplib::Server &server, int index)
{
    server.Get("/api/pro_info", [this, index](const httplib::Request &req, httplib::Response &res) {
        EndpointMode mode;
        {
            std::lock_guard lock(mutex);
            // Read at each request, so a mode change takes effect on the next one without a
            // restart.
            mode = discoveryModes[static_cast<size_t>(index)];
        }
        // The scripted mode goes first: a failing address fails for every caller, including one
        // without the right token. Each function has already written its answer when the test
        // succeeds.
        if (modeAnswer(mode, res) || !checkClient(req, res))
            return;
        json doc;
        doc["cli_api"] = json::array({base(api())}); // a list: the client checks each entry
        doc["inner_api"] = base(inner());            // one text: used as it stands
        doc["url"] = base(web());
        doc["name"] = "Tavren Demo";
        sendJson(res, 200, doc);
    });
}

// Registers the document that maps each platform to its versions and download addresses, under the
// same mode and client checks as discovery.
void DemoPanel::Impl::versionRoutes(httplib::Server &server, int index)
{
    server.Get("/api/pro_version_info", [this, index](const httplib::Request &req, httplib::Response &res) {
        EndpointMode mode;
        std::string newest;
        {
            std::lock_guard lock(mutex);
            mode = versionModes[static_cast<size_t>(index)];
            // Copied under the same lock as the mode, because setNewestVersion can replace the
            // text while the document is being built.
            newest = newestVersion;
        }
        if (modeAnswer(mode, res) || !checkClient(req, res))
            return;
        json doc = json::object();
        for (const char *platform : platforms) {
            json versions = json::object(); // newest first
            auto address = [&](const std::string &version) {
                return base(web()) + "/download/" + platform + "/tavren-pro-" + version;
            };
            versions[newest] = address(newest);
            // Adds an older release so the list has a second entry. With "1.2.0" as newest the
            // keys are "1.2.0" then "0.9.0"; if the newest is 0.9.0 itself, one entry is enough.
            if (newest != "0.9.0")
                versions["0.9.0"] = address("0.9.0");
            doc[platform] = versions;
        }
        sendJson(res, 200, doc);
    });
}

// Turns the Authorization header into the signed-in user, or writes a 403 and returns null, after
// which the caller just returns. The pointer leads into `users`, so the caller must hold `mutex`
// before the call and for as long as it uses the result.
User *DemoPanel::Impl::authorize(const httplib::Request &req, httplib::Response &res)
{
    // The token exactly as login handed it out: no scheme word in front.
    auto it = tokens.find(req.get_header_value("Authorization"));
    if (it == tokens.end()) {
        sendMessage(res, 403, "未登录或登陆已过期");
        return nullptr;
    }
    // Looked up again at each request instead of trusting the sign-in, so a disabled account is
    // turned away even with a token that is still listed.
    auto user = users.find(it->second);
    if (user == users.end() || user->second.disabled) {
        sendMessage(res, 403, "该账户已被停止使用");
        return nullptr;
    }
    return &user->second;
}

json DemoPanel::Impl::userInfoJson(const User &user) const
{
    json out;
    out["email"] = user.email;
    out["transfer_enable"] = user.transferEnable;
    out["created_at"] = user.createdAt;
    out["expired_at"] = optionalNumber(user.expiredAt);
    out["commission_balance"] = user.commissionBalance;
    out["plan_id"] = optionalNumber(user.planId);
    out["uuid"] = user.uuid;
    // Points at the web listener, which serves the same picture for any path under /avatar/.
    out["avatar_url"] = base(web()) + "/avatar/" + user.uuid + ".png";
    out["last_login_at"] = optionalNumber(user.lastLoginAt);
    out["balance"] = user.balance;
    out["telegram_id"] = nullptr;
    return out;
}

// The account's traffic and plan together with the address to download the subscription from.
// Without a plan, "plan", "plan_id" and "reset_day" are null rather than left out.
json DemoPanel::Impl::subscribeJson(const User &user) const
{
    const Plan *plan = user.planId ? findPlan(*user.planId) : nullptr;
    json out;
    out["d"] = user.d;
    out["u"] = user.u;
    out["email"] = user.email;
    out["expired_at"] = optionalNumber(user.expiredAt);
    out["plan"] = plan ? planJson(*plan) : json(nullptr);
    out["plan_id"] = optionalNumber(user.planId);
    out["reset_day"] = user.planId ? json(user.resetDay) : json(nullptr);
    // Names the API listener even when the request came through the inner one. clientSubscribe
    // looks the token up again when this address is opened.
    out["subscribe_url"] = base(api()) + "/api/v1/client/subscribe?token=" + user.subscriptionToken;
    out["token"] = user.subscriptionToken;
    out["transfer_enable"] = user.transferEnable;
    out["uuid"] = user.uuid;
    return out;
}

// Checks the credentials and opens a session by adding an entry to `tokens`. An unreadable body is
// treated like empty fields and gets the same 422.
void DemoPanel::Impl::login(const httplib::Request &req, httplib::Response &res)
{
    auto fields = readFields(req);
    const std::string email = fields ? textField(*fields, "email") : std::string();
    const std::string password = fields ? textField(*fields, "password") : std::string();
    if (email.empty() || password.empty()) {
        sendJson(
            res, 422,
            json{{"message", "邮箱和密码不能为空"}, {"errors", {{"email", {"邮箱和密码不能为空"}}}}});
        return;
    }
    std::lock_guard lock(mutex);
    auto it = users.find(email);
    // An unknown e-mail and a wrong password share one answer. The disabled test comes after it,
    // so its 403 appears only once the password was right.
    if (it == users.end() || it->second.password != password) {
        sendMessage(res, 401, "邮箱或密码错误");
        return;
    }
    if (it->second.disabled) {
        sendMessage(res, 403, "该账户已被停止使用");
        return;
    }
    it->second.lastLoginAt = nowSeconds();
    // An account with a fixed token gets the same one at each sign-in, so its map entry is simply
    // written again; the others get 40 new random digits.
    const std::string token =
        it->second.fixedAccessToken.empty() ? randomHex(40) : it->second.fixedAccessToken;
    tokens[token] = email;
    // Two different tokens: "token" belongs in the subscription address, "auth_data" is what later
    // requests send in the Authorization header.
    sendData(res, json{{"token", it->second.subscriptionToken}, {"is_admin", 0}, {"auth_data", token}});

}

// Checks the fields in order, answers at the first failure, then creates the account and signs it
// in at once. The field checks need no shared state and run before the lock.
void DemoPanel::Impl::registerUser(const httplib::Request &req, httplib::Response &res)
{
    auto fields = readFields(req);
    if (!fields) {
        sendMessage(res, 422, "请求格式错误");
        return;
    }
    const std::string email = textField(*fields, "email");
    const std::string password = textField(*fields, "password");
    const std::string invite = textField(*fields, "invite_code");
    if (!looksLikeEmail(email)) {
        sendJson(res, 422,
                 json{{"message", "邮箱格式不正确"}, {"errors", {{"email", {"邮箱格式不正确"}}}}});
        return;
    }
    // Counts bytes and accepts exactly 8; the test refuses 7 and fewer.
    if (password.size() < 8) {
        sendJson(res, 422,
                 json{{"message", "密码必须大于8个字符"},
                      {"errors", {{"password", {"密码必须大于8个字符"}}}}});
        return;
    }
    // A missing code is refused only when the options demand one. A code that is given has to
    // match in either case.
    if (invite.empty() && options.requireInviteCode) {
        sendMessage(res, 422, "必须使用邀请码才可以注册");
        return;
    }
    if (!invite.empty() && invite != DemoPanel::inviteCode) {
        sendMessage(res, 422, "邀请码无效");
        return;
    }
    // Held from the duplicate test to the insertion, so two simultaneous registrations of one
    // e-mail cannot both succeed.
    std::lock_guard lock(mutex);
    if (users.count(email)) {
        sendMessage(res, 422, "邮箱已在系统中存在");
        return;
    }
    User user;
    user.email = email;
    user.password = password;
    user.createdAt = nowSeconds();
    user.lastLoginAt = user.createdAt;
    user.uuid = uuid();
    user.subscriptionToken = randomHex(32);
    if (!invite.empty())
        user.balance = 1000; // a welcome credit for invited users
    // Stored without a plan, so the subscription has withNodes false until an order is placed.
    users[email] = user;
    const std::string token = randomHex(40);
    tokens[token] = email;
    sendData(res, json{{"token", user.subscriptionToken}, {"is_admin", 0}, {"auth_data", token}});

}

void DemoPanel::Impl::userInfo(const httplib::Request &req, httplib::Response &res)
{
    // The lock stays until the document is built, because authorize returns a pointer into the
    // map.
    std::lock_guard lock(mutex);
    if (User *user = authorize(req, res))
        sendData(res, userInfoJson(*user));

}

void DemoPanel::Impl::getSubscribe(const httplib::Request &req, httplib::Response &res)
{
    std::lock_guard lock(mutex);
    if (User *user = authorize(req, res))
        sendData(res, subscribeJson(*user));

}

// The list is the same for each account, but a valid sign-in is still required.
void DemoPanel::Impl::fetchPlans(const httplib::Request &req, httplib::Response &res)
{
    std::lock_guard lock(mutex);
    if (!authorize(req, res))
        return;
    json list = json::array();
    for (const auto &plan : plans())
        list.push_back(planJson(plan));
    sendData(res, list);

}

void DemoPanel::Impl::fetchOrders(const httplib::Request &req, httplib::Response &res)
{
    std::lock_guard lock(mutex);
    User *user = authorize(req, res);
    if (!user)
        return;
    json list = json::array();
    // Backwards, because saveOrder appends: the newest order comes first.
    for (auto it = user->orders.rbegin(); it != user->orders.rend(); ++it) {
        const Plan *plan = findPlan(it->planId);
        list.push_back(json{{"trade_no", it->tradeNo},
                            {"plan_id", it->planId},
                            {"plan_name", plan ? plan->name : std::string()},
                            {"period", it->period},
                            {"total_amount", it->amount},
                            {"status", 3},
                            {"created_at", it->createdAt}});
    }
    sendData(res, list);

}

// The demo's shop takes no money: an order is paid and applied at once.
void DemoPanel::Impl::saveOrder(const httplib::Request &req, httplib::Response &res)
{
    // Parsing uses nothing but the request, so it is done before the lock is taken.
    auto fields = readFields(req);
    std::lock_guard lock(mutex);
    User *user = authorize(req, res);
    if (!user)
        return;
    // No plan has id 0, so a missing or unusable plan_id ends in the "no such plan" answer below.
    int64_t planId = 0;
    std::string period = "month_price";
    if (fields) {
        auto id = fields->find("plan_id");
        // JSON clients send a number and form clients send text. atoll makes 2 of "2" and 0 of
        // "abc", and 0 is refused later.
        if (id != fields->end() && id->is_number_integer())
            planId = id->get<int64_t>();
        else if (id != fields->end() && id->is_string())
            planId = std::atoll(id->get<std::string>().c_str());
        if (!textField(*fields, "period").empty())
            period = textField(*fields, "period");
    }
    const Plan *plan = findPlan(planId);
    if (!plan) {
        sendMessage(res, 422, "套餐不存在");
        return;
    }
    // Picks the price for the period, with anything unrecognised falling to the monthly one. Plan
    // 1 with "quarter_price" costs 4000; with "half_year_price" it has no price and the order is
    // refused.
    const std::optional<int64_t> price = period == "onetime_price"     ? plan->onetimePrice
                                         : period == "quarter_price"   ? plan->quarterPrice
                                         : period == "half_year_price" ? plan->halfYearPrice
                                         : period == "year_price"      ? plan->yearPrice
                                                                       : plan->monthPrice;
    // Tested before applyPlan, so a refused order leaves the account untouched.
    if (!price) {
        sendMessage(res, 422, "该订阅周期无法进行购买");
        return;
    }
    const int64_t now = nowSeconds();
    applyPlan(*user, *plan, period, now);
    // Seconds alone would repeat for two orders in the same second; six random digits tell them
    // apart.
    Order order{std::to_string(now) + randomHex(6), plan->id, period, *price, now};
    user->orders.push_back(order);
    sendData(res, order.tradeNo);

}

void DemoPanel::Impl::fetchNotices(const httplib::Request &req, httplib::Response &res)
{
    std::lock_guard lock(mutex);
    if (authorize(req, res))
        sendData(res, json::array({json{{"id", 1},
                                        {"title", "欢迎使用 Tavren 演示服务"},
                                        {"content", "这是演示面板的公告。"},
                                        {"created_at", 1700000000}}}));

}

void DemoPanel::Impl::commConfig(const httplib::Request &req, httplib::Response &res)
{
    std::lock_guard lock(mutex);
    if (authorize(req, res))
        sendData(res, json{{"is_telegram", 0},
                           {"stripe_pk", nullptr},
                           {"withdraw_methods", json::array()},
                           {"currency", "CNY"},
                           {"currency_symbol", "¥"}});

}

void DemoPanel::Impl::fetchTickets(const httplib::Request &req, httplib::Response &res)
{
    std::lock_guard lock(mutex);
    // The list is always empty, which the panel page shows as having no tickets.
    if (authorize(req, res))
        sendData(res, json::array());

}

void DemoPanel::Impl::trafficLog(const httplib::Request &req, httplib::Response &res)
{
    std::lock_guard lock(mutex);
    User *user = authorize(req, res);
    if (!user)
        return;
    json list = json::array();
    // Integer division drops the time of day and leaves midnight UTC: 1700000000 becomes
    // 1699920000.
    const int64_t today = nowSeconds() / 86400 * 86400;
    // Invents three days, today first, by splitting the totals evenly. The division drops a
    // remainder of up to 2 bytes, so the days can add up to slightly less than the total.
    for (int day = 0; day < 3; ++day)
        list.push_back(json{{"u", user->u / 3},
                            {"d", user->d / 3},
                            {"record_at", today - day * 86400},
                            {"server_rate", "1.00"}});
    sendData(res, list);

}

// The subscription download: Clash YAML with the headers subscription servers send.
void DemoPanel::Impl::clientSubscribe(const httplib::Request &req, httplib::Response &res)
{
    const std::string token = req.get_param_value("token");
    detail::SubscriptionParams params;
    // A copy, so the YAML can be built after the lock is released.
    User user;
    {
        std::lock_guard lock(mutex);
        // Valid only inside this block, since it points into the map that the lock guards.
        const User *found = nullptr;
        for (const auto &[email, candidate] : users)
            if (!token.empty() && candidate.subscriptionToken == token)
                found = &candidate;
        // Plain text instead of the panel's JSON, because this address serves a subscription file.
        // Unknown tokens and disabled accounts get the same answer.
        if (!found || found->disabled) {
            res.status = 403;
            res.set_content("token is error", "text/plain; charset=utf-8");
            return;
        }
        user = *found;
    }
    params.proxiesYaml = options.proxiesYaml;
    params.protocolProxiesYaml = options.protocolProxiesYaml;
    params.secondAccountNodes = user.secondAccountNodes;
    // Needs a plan that has no expiry date or one still ahead. Otherwise the client still gets a
    // 200 and a document, built with this flag false.
    params.withNodes = user.planId.has_value() && (!user.expiredAt || *user.expiredAt > nowSeconds());
    params.ruleProviders = options.ruleProviders;
    params.extraNodes = options.extraNodes;
    params.apiBase = base(api());
    params.delayTestUrl = options.delayTestUrl;
    // For the freshly seeded demo account this starts "upload=536870912; download=1073741824;
    // total=322122547200". Without an expiry date nothing follows "expire=".
    std::string info = "upload=" + std::to_string(user.u) + "; download=" + std::to_string(user.d) +
                       "; total=" + std::to_string(user.transferEnable) +
                       "; expire=" + (user.expiredAt ? std::to_string(*user.expiredAt) : std::string());
    res.set_header("subscription-userinfo", info);
    res.set_header("profile-update-interval", "24");
    // The filename* form carries a percent-encoded UTF-8 name, so the space is written as %20.
    res.set_header("content-disposition", "attachment;filename*=UTF-8''Tavren%20Demo");
    res.set_header("profile-web-page-url", base(api()));
    res.set_content(detail::buildSubscriptionYaml(params), "text/yaml; charset=utf-8");
}

// Registers the pages and panel endpoints. Both the API and the inner API call it on their own
// server, and the handlers work on the same Impl, so a token from one is accepted by the other.
void DemoPanel::Impl::panelRoutes(httplib::Server &server)
{
    // Turns a member function into a callable httplib can store. The inner lambda captures by
    // value, because it is kept long after this function has returned.
    auto handler = [this](void (Impl::*endpoint)(const httplib::Request &, httplib::Response &)) {
        return [this, endpoint](const httplib::Request &req, httplib::Response &res) { (this->*endpoint)(req, res); };
    };
    // The same document for all three addresses; the script inside reads the path and the part
    // after "#" to choose the view.
    auto page = [](const httplib::Request &, httplib::Response &res) {
        res.set_content(detail::panelPageHtml(), htmlType);
    };
    server.Get("/", page);
    server.Get("/index.html", page);
    server.Get("/payment_success", page);
    // Reports what a page of this origin finds in local storage, then goes on to `next`.
    server.Get("/__demo/storage-probe", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(detail::storageProbeHtml(), htmlType);
    });
    // Just acknowledges the post. The body reaches tests through the log that record() keeps.
    server.Post("/__demo/storage-report", [](const httplib::Request &, httplib::Response &res) {
        sendMessage(res, 200, "ok");
    });
    server.Post("/__demo/get_order", [](const httplib::Request &, httplib::Response &res) {
        sendMessage(res, 200, "ok");
    });
    server.Post("/api/v1/passport/auth/login", handler(&Impl::login));
    server.Post("/api/v1/passport/auth/register", handler(&Impl::registerUser));
    server.Get("/api/v1/user/info", handler(&Impl::userInfo));
    server.Get("/api/v1/user/getSubscribe", handler(&Impl::getSubscribe));
    server.Get("/api/v1/user/plan/fetch", handler(&Impl::fetchPlans));
    server.Get("/api/v1/user/order/fetch", handler(&Impl::fetchOrders));
    server.Post("/api/v1/user/order/save", handler(&Impl::saveOrder));
    server.Get("/api/v1/user/notice/fetch", handler(&Impl::fetchNotices));
    server.Get("/api/v1/user/comm/config", handler(&Impl::commConfig));
    server.Get("/api/v1/user/ticket/fetch", handler(&Impl::fetchTickets));
    server.Get("/api/v1/user/stat/getTrafficLog", handler(&Impl::trafficLog));
    server.Get("/api/v1/client/subscribe", handler(&Impl::clientSubscribe));
}

// Stores a mode and brings the listener in line with it, from a test's thread or from a control
// request. The index is 1 to 3; anything else is ignored.
void DemoPanel::Impl::setMode(bool discovery, int index, EndpointMode mode)
{
    if (index < 1 || index > 3)
        return;
    const auto slot = static_cast<size_t>(index - 1);
    {
        // Released before the wait below, because both stop() and running handlers need `mutex` in
        // order to finish.
        std::lock_guard lock(mutex);
        (discovery ? discoveryModes : versionModes)[slot] = mode;
    }
    // A control request may race with stop(), which waits for this very handler: give way to it.
    std::unique_lock lock(listenerMutex, std::defer_lock);
    // A blocking lock could hang: stop() holds listenerMutex while joining the API server, which
    // in turn waits for this handler. stop() sets the flag before it takes that lock, so the loop
    // is sure to see it.
    while (!lock.try_lock()) {
        {
            std::lock_guard stateLock(mutex);
            if (stopRequested)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!running)
        return;
    // Discovery uses slots 0 to 2 and version 3 to 5, so version address 2 is slot 4.
    Listener &listener = listeners[discovery ? slot : slot + 3];
    // Down needs the socket closed. The other modes are read by the handlers themselves, so a
    // server that is already running needs nothing more.
    if (mode == EndpointMode::Down) {
        stopListener(listener);
    } else if (!listener.server) {
        // Back on the port it had, so the address the client knows answers again.
        if (!startListener(listener, listener.port))
            std::cerr << "tavren-demo: " << error << "\n";
    }
}

// Test control, on the API server only.
void DemoPanel::Impl::controlRoutes(httplib::Server &server)
{
    // Gives the addresses as actually bound, which is how a caller learns them when ports were
    // chosen by the system.
    server.Get("/__demo/ping", [this](const httplib::Request &, httplib::Response &res) {
        json doc{{"name", "tavren-demo"},
                 {"api", base(api())},
                 {"inner_api", base(inner())},
                 {"url", base(web())}};
        sendJson(res, 200, doc);
    });
    // Makes the handler for either address group. A body may carry "newest", "index" with "mode",
    // or both; without "index" no listener is touched.
    auto setEndpoint = [this](bool discovery) {
        return [this, discovery](const httplib::Request &req, httplib::Response &res) {
            json body = json::parse(req.body, nullptr, false);
            if (!body.is_object()) {
                sendMessage(res, 400, "a JSON object is expected");
                return;
            }
            if (!discovery && body.contains("newest") && body["newest"].is_string()) {
                // Confined to this block, as setMode below locks the same non-recursive mutex.
                std::lock_guard lock(mutex);
                newestVersion = body["newest"].get<std::string>();
            }
            if (body.contains("index")) {
                // A value that is not an integer becomes 0, which the range test below refuses.
                const int index = body["index"].is_number_integer() ? body["index"].get<int>() : 0;
                auto mode = endpointModeFromText(body.value("mode", std::string()));
                if (index < 1 || index > 3 || !mode) {
                    sendMessage(res, 400, "index 1..3 and mode ok|error|404|text|down expected");
                    return;
                }
                // Stopping a listener joins its thread; this handler runs on the API server's.
                setMode(discovery, index, *mode);
            }
            sendMessage(res, 200, "ok");
        };
    };
    server.Post("/__demo/discovery", setEndpoint(true));
    server.Post("/__demo/version", setEndpoint(false));
    server.Post("/__demo/fault", [this](const httplib::Request &req, httplib::Response &res) {
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) {
            sendMessage(res, 400,
                        "{\"path\": ..., \"status\": ..., \"body\": ..., \"delayMs\": ..., \"times\": ...}");
            return;
        }
        // Starts from the struct's own defaults, and body.value keeps them for each key that is
        // not given.
        Fault fault;
        fault.status = body.value("status", fault.status);
        fault.body = body.value("body", fault.body);
        fault.contentType = body.value("contentType", fault.contentType);
        fault.delayMs = body.value("delayMs", fault.delayMs);
        fault.times = body.value("times", fault.times);
        std::lock_guard lock(mutex);
        // Replaces any fault already set for the path, including its remaining count.
        faults[body["path"].get<std::string>()] = fault;
        sendMessage(res, 200, "ok");
    });
    server.Post("/__demo/revoke", [this](const httplib::Request &, httplib::Response &res) {
        std::lock_guard lock(mutex);
        // Ends the sessions but keeps the accounts, so clients get 403 until they sign in again.
        tokens.clear();
        sendMessage(res, 200, "ok");
    });
    server.Get("/__demo/requests", [this](const httplib::Request &, httplib::Response &res) {
        json list = json::array();
        // The listing does not include its own request, which record() appends after this handler
        // has returned.
        std::lock_guard lock(mutex);
        for (const auto &entry : log) {
            json headers = json::object();
            for (const auto &[key, value] : entry.headers)
                headers[key] = value;
            list.push_back(json{{"server", entry.server},
                                {"method", entry.method},
                                {"path", entry.path},
                                {"query", entry.query},
                                {"headers", headers},
                                {"body", entry.body},
                                {"status", entry.status}});
        }
        sendJson(res, 200, list);
    });
}

// Gives a new server the handlers for its role. startListener calls it on each start, since a
// restarted listener has a new server object.
void DemoPanel::Impl::routes(Listener &listener)
{
    httplib::Server &server = *listener.server;
    switch (listener.role) {
    case Role::Discovery:
        discoveryRoutes(server, listener.index);
        break;
    case Role::Version:
        versionRoutes(server, listener.index);
        break;
    case Role::Api:
    case Role::Inner:
        // A scripted answer replaces the real one for its path.
        server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            // Copied out so that the map entry can be erased and the lock given up before the
            // delay and the answer.
            Fault fault;
            {
                std::lock_guard lock(mutex);
                // The path without its query, so a fault covers each method and query on it. Both
                // API servers draw from the same entry and the same count.
                auto it = faults.find(req.path);
                if (it == faults.end())
                    return httplib::Server::HandlerResponse::Unhandled;
                fault = it->second;
                // A positive count is used up: with times 2 the first request leaves 1, the second
                // makes it 0 and erases the entry, and the third is answered normally. A count of
                // 0 or less stays until cleared.
                if (it->second.times > 0 && --it->second.times == 0)
                    faults.erase(it);
            }
            if (fault.delayMs > 0) {
                // wait_for gives up the mutex while it sleeps, so other requests go on, and ends
                // early once stop() sets the flag.
                std::unique_lock lock(mutex);
                stopping.wait_for(lock, std::chrono::milliseconds(fault.delayMs),
                                  [this] { return stopRequested; });
            }
            res.status = fault.status;
            res.set_content(fault.body, fault.contentType);
            return httplib::Server::HandlerResponse::Handled;
        });
        panelRoutes(server);
        if (listener.role == Role::Api)
            controlRoutes(server);
        // Gives unknown paths a JSON body like the panel's other errors. The test for an empty
        // body leaves a scripted or handler-written 404 as it is.
        server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
            if (res.body.empty() && res.status == 404)
                sendMessage(res, 404, "Not Found");
        });
        break;
    case Role::Web:
        server.Get("/", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(detail::siteHtml(), htmlType);
        });
        // Any file name is accepted and echoed as text, so the addresses in the version document
        // can be opened without real downloads.
        server.Get(R"(/download/.*)", [](const httplib::Request &req, httplib::Response &res) {
            res.set_content("Tavren Pro demo download: " + req.path + "\n", "text/plain; charset=utf-8");
        });
        // The client's connectivity check and avatar service point here in a default build.
        server.Get("/connectivity", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("ok\n", "text/plain; charset=utf-8");
        });
        server.Get(R"(/avatar/.*)", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\" width=\"64\" "
                            "height=\"64\"><rect width=\"64\" height=\"64\" fill=\"#90CAF9\"/><circle cx=\"32\" "
                            "cy=\"25\" r=\"12\" fill=\"#fff\"/><path d=\"M10 60 C10 44 20 39 32 39 C44 39 54 44 54 "
                            "60 Z\" fill=\"#fff\"/></svg>",
                            "image/svg+xml");
        });
        break;
    }
}

// Creates the state alone; no port is bound and no thread runs until start().
DemoPanel::DemoPanel() : d(std::make_unique<Impl>()) {}

// Stops the servers first, since destroying a std::thread that was not joined ends the program.
DemoPanel::~DemoPanel()
{
    stop();
}

// Begins a fresh run: old servers stopped, state reseeded, ports bound. It either brings up all
// nine listeners or returns false with none running and the reason in lastError().
bool DemoPanel::start(const DemoPanelOptions &options)
{
    // Called before the lock, because stop() takes the same non-recursive mutex.
    stop();
    std::lock_guard startLock(d->listenerMutex);
    d->options = options;
    d->host = options.host;
    d->error.clear();
    {
        std::lock_guard lock(d->mutex);
        // Has to be cleared before any server runs, or fault delays would end at once and setMode
        // would give up.
        d->stopRequested = false;
        d->discoveryModes = options.discoveryModes;
        d->versionModes = options.versionModes;
        d->newestVersion = options.newestVersion;
        d->faults.clear();
        d->log.clear();
        d->seedUsers();
    }
    for (int i = 0; i < 3; ++i) {
        // Resets the slot, including the old port. Assigning over a thread requires that it is no
        // longer joinable, which stop() has ensured.
        d->listeners[static_cast<size_t>(i)] = {};
        d->listeners[static_cast<size_t>(i)].name = "discovery" + std::to_string(i + 1);
        d->listeners[static_cast<size_t>(i)].role = Role::Discovery;
        d->listeners[static_cast<size_t>(i)].index = i;
        d->listeners[static_cast<size_t>(i + 3)] = {};
        d->listeners[static_cast<size_t>(i + 3)].name = "version" + std::to_string(i + 1);
        d->listeners[static_cast<size_t>(i + 3)].role = Role::Version;
        d->listeners[static_cast<size_t>(i + 3)].index = i;
    }
    d->api() = {};
    d->api().name = "api";
    d->api().role = Role::Api;
    d->inner() = {};
    d->inner().name = "inner";
    d->inner().role = Role::Inner;
    d->web() = {};
    d->web().name = "web";
    d->web().role = Role::Web;

    // In the same slot order as `listeners`, so one index serves both arrays.
    std::array<int, 9> ports = {
        options.discoveryPorts[0], options.discoveryPorts[1], options.discoveryPorts[2],
        options.versionPorts[0],   options.versionPorts[1],   options.versionPorts[2],
        options.apiPort,           options.innerApiPort,      options.webPort};
    // The API, inner API and web ports first: the discovery and version documents name them.
    const std::array<size_t, 9> order = {6, 7, 8, 0, 1, 2, 3, 4, 5};
    bool ok = true;
    for (size_t slot : order) {
        // 0 is allowed and means any free port. The range is tested here so that a bad number gets
        // its own message.
        if (ports[slot] < 0 || ports[slot] > 65535) {
            d->error = d->listeners[slot].name + ": no usable port";
            ok = false;
            break;
        }
        if (!d->startListener(d->listeners[slot], ports[slot])) {
            ok = false;
            break;
        }
    }
    // Still under listenerMutex, so a concurrent setMode waits until the listeners are complete.
    d->running = ok;
    if (ok) {
        // An address scripted as down at start was bound once so its port is known; it
        // listens again on that port when set back.
        for (int i = 0; i < 3; ++i) {
            if (options.discoveryModes[static_cast<size_t>(i)] == EndpointMode::Down)
                d->stopListener(d->listeners[static_cast<size_t>(i)]);
            if (options.versionModes[static_cast<size_t>(i)] == EndpointMode::Down)
                d->stopListener(d->listeners[static_cast<size_t>(i + 3)]);
        }
        return true;
    }
    // Undoes a partial start. `error` keeps the message of the failure that ended the loop, as
    // stopping does not write it.
    for (auto &listener : d->listeners)
        d->stopListener(listener);
    return false;
}

// Ends all servers and waits for their threads; it may be called again or without a start. It must
// not be called from a request handler, because the joins wait for that handler.
void DemoPanel::stop()
{
    {
        // The flag changes under the mutex the waiting handlers use, so none can test it and then
        // miss the notification.
        std::lock_guard lock(d->mutex);
        d->stopRequested = true;
    }
    d->stopping.notify_all();
    std::lock_guard lock(d->listenerMutex);
    // All accept loops are told first and joined after, so the waits overlap.
    for (auto &listener : d->listeners) {
        if (listener.server)
            listener.server->stop();
    }
    for (auto &listener : d->listeners)
        d->stopListener(listener);
    d->running = false;
}

bool DemoPanel::isRunning() const
{
    // start() and stop() hold this lock while they work, so the call waits for them and does not
    // report a half-finished state.
    std::lock_guard lock(d->listenerMutex);
    return d->running;
}

std::string DemoPanel::lastError() const
{
    std::lock_guard lock(d->listenerMutex);
    return d->error;
}

// Takes 1 to 3 and gives an empty text otherwise. The address is the last one bound, even while
// the listener is down.
std::string DemoPanel::discoveryBase(int index) const
{
    return index >= 1 && index <= 3 ? d->base(d->listeners[static_cast<size_t>(index - 1)]) : std::string();
}

// Version addresses begin at slot 3, so index 1 becomes 1 + 2.
std::string DemoPanel::versionBase(int index) const
{
    return index >= 1 && index <= 3 ? d->base(d->listeners[static_cast<size_t>(index + 2)]) : std::string();
}

// Takes no lock: the port is settled once start() has returned, so ask after that. When port 0 was
// requested, this holds the number the system chose.
std::string DemoPanel::apiBase() const
{
    return d->base(d->api());
}

std::string DemoPanel::innerApiBase() const
{
    return d->base(d->inner());
}

std::string DemoPanel::webBase() const
{
    return d->base(d->web());
}

// Returns after the listener has stopped or come back, so a test can connect right away and see
// the new state.
void DemoPanel::setDiscoveryMode(int index, EndpointMode mode)
{
    d->setMode(true, index, mode);
}

void DemoPanel::setVersionMode(int index, EndpointMode mode)
{
    d->setMode(false, index, mode);
}

// Applies from the next version request. A later reset() or start() goes back to the version in
// the options.
void DemoPanel::setNewestVersion(const std::string &version)
{
    std::lock_guard lock(d->mutex);
    d->newestVersion = version;
}

// The same table as the control route uses: it acts on both API servers and replaces an earlier
// fault for the path.
void DemoPanel::setFault(const std::string &path, const Fault &fault)
{
    std::lock_guard lock(d->mutex);
    d->faults[path] = fault;
}

void DemoPanel::clearFaults()
{
    std::lock_guard lock(d->mutex);
    d->faults.clear();
}

void DemoPanel::revokeTokens()
{
    std::lock_guard lock(d->mutex);
    d->tokens.clear();
}

// Returns a copy, so the caller can go through it while new requests are being logged.
std::vector<RecordedRequest> DemoPanel::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->log;
}

void DemoPanel::clearRequests()
{
    std::lock_guard lock(d->mutex);
    d->log.clear();
}

// Returns to normal answers between tests without restarting the API. Endpoints go to Ok, not to
// the modes given at start, and accounts, orders and access tokens stay.
void DemoPanel::reset()
{
    for (int i = 1; i <= 3; ++i) {
        setDiscoveryMode(i, EndpointMode::Ok);
        setVersionMode(i, EndpointMode::Ok);
    }
    // Taken after the loop, because setMode locks the same mutex.
    std::lock_guard lock(d->mutex);
    d->faults.clear();
    d->log.clear();
    d->newestVersion = d->options.newestVersion;
}

} // namespace tavren::demo
