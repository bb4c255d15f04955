// The demo panel is the peer of the client's panel tests and of `./tavren run`: it must speak the
// discovery, panel API and subscription protocol the client expects, and fail on command.

#include "demo_panel.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <QtTest>

#include <map>
#include <set>

using namespace tavren::demo;
using json = nlohmann::ordered_json;
using namespace Qt::StringLiterals;

namespace {

// Builds a new client per call, so no connection or header carries over between requests. A
// refused or broken connection gives a Result that tests false, while an HTTP error status is
// still a Result that tests true. A method other than "POST" goes out as GET, and its body
// argument is dropped.
httplib::Result request(const std::string &base, const std::string &method, const std::string &path,
                        const httplib::Headers &headers = {}, const std::string &body = {})
{
    httplib::Client client(base);
    // Seconds, then microseconds. The limits turn a server that stops answering into a failed
    // check instead of a test that hangs.
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    if (method == "POST")
        return client.Post(path, headers, body, "application/json; charset=utf-8");
    return client.Get(path, headers);
}

// The token goes into the query string as it is, without URL escaping, so a test value such as
// "Wrong" must not need escaping.
std::string discoveryPath(const std::string &skt = DemoPanelOptions::buildDiscoveryToken())
{
    return "/api/pro_info?skt=" + skt + "&platform=linux";
}

httplib::Headers clientHeaders()
{
    return {{"X-CLI", DemoPanelOptions::buildClientKey()}};
}

json bodyOf(const httplib::Result &result)
{
    // Parsing runs with exceptions off: text that is not JSON becomes a discarded value, on which
    // is_object() and contains() are false. A failed request becomes null. Callers can therefore
    // examine a broken answer without catching anything.
    return result ? json::parse(result->body, nullptr, false) : json();
}

} // namespace

// QtTest runs the private slots in the order they are declared, calling each one once per row of
// its _data companion. They share one running panel, except subscription(), which needs start
// options of its own.
class TestDemoPanel : public QObject {
    Q_OBJECT

private:
    DemoPanel m_panel;

    // Returns an empty string when the request fails, the status is not 200 or no token comes
    // back, so callers test empty(). It overloads the login() test slot; QtTest runs the version
    // without arguments.
    std::string login(const std::string &email, const std::string &password)
    {
        auto result = request(m_panel.innerApiBase(), "POST", "/api/v1/passport/auth/login", {},
                              json{{"email", email}, {"password", password}}.dump());
        json body = bodyOf(result);
        // The order matters: the body is indexed only after a 200 answer. On a non-const json, a
        // missing key reads as null, so an answer without auth_data ends here rather than
        // throwing.
        if (!result || result->status != 200 || !body["data"]["auth_data"].is_string())
            return {};
        return body["data"]["auth_data"].get<std::string>();
    }

    // Returns null instead of the data object when the request fails or is refused. The token goes
    // into Authorization bare, without a "Bearer " prefix.
    json subscribeOf(const std::string &token)
    {
        auto result =
            request(m_panel.innerApiBase(), "GET", "/api/v1/user/getSubscribe", {{"Authorization", token}});
        return result && result->status == 200 ? bodyOf(result)["data"] : json();
    }

private slots:
    void initTestCase()
    {
        // A failure here makes QtTest skip the remaining tests, so they need not check that the
        // panel is running.
        QVERIFY2(m_panel.start(DemoPanelOptions::ephemeral()), m_panel.lastError().c_str());
    }

    // QtTest calls this before every test function and again before each data row. Tests such as
    // controlEndpoint, revokedToken and versionDocument change the panel and leave the undoing to
    // this call.
    void init() { m_panel.reset(); }

    void discovery_data()
    {
        // Discovery addresses are counted from 1, not 0.
        QTest::addColumn<int>("index");
        QTest::addColumn<QByteArray>("skt");
        QTest::addColumn<bool>("withClientKey");
        QTest::addColumn<int>("status");
        const QByteArray token = QByteArray::fromStdString(DemoPanelOptions::buildDiscoveryToken());
        QTest::newRow("first") << 1 << token << true << 200;
        QTest::newRow("third") << 3 << token << true << 200;
        // Each refusal row breaks one condition: this one sends the right client key with a wrong
        // token, the next one the right token without the key. A 403 thus has a single possible
        // cause.
        QTest::newRow("wrong skt") << 1 << QByteArray("Wrong") << true << 403;
        QTest::newRow("no X-CLI") << 2 << token << false << 403;
    }

    void discovery()
    {
        QFETCH(int, index);
        QFETCH(QByteArray, skt);
        QFETCH(bool, withClientKey);
        QFETCH(int, status);
        auto result = request(m_panel.discoveryBase(index), "GET", discoveryPath(skt.toStdString()),
                              withClientKey ? clientHeaders() : httplib::Headers{});
        // Must come before result is dereferenced: on failure QVERIFY returns from the slot, and a
        // Result without a response must not be read.
        QVERIFY(result);
        QCOMPARE(result->status, status);
        if (status != 200)
            return;
        // Compares the start of the value, so a charset suffix after the type is accepted.
        QVERIFY(result->get_header_value("Content-Type").find("application/json") == 0);
        json doc = bodyOf(result);
        QVERIFY(doc["cli_api"].is_array());
        // The listed API bases are an array whose first entry must be this panel's own, while
        // inner_api and url are plain strings.
        QCOMPARE(doc["cli_api"][0].get<std::string>(), m_panel.apiBase());
        QCOMPARE(doc["inner_api"].get<std::string>(), m_panel.innerApiBase());
        QCOMPARE(doc["url"].get<std::string>(), m_panel.webBase());
        // The client validates a listed API base by fetching it bare.
        auto validation =
            request(m_panel.apiBase(), "GET", "/", {{"User-Agent", DemoPanelOptions::buildClientKey()}});
        QVERIFY(validation);
        QCOMPARE(validation->status, 200);
    }

    void failingDiscovery_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("status"); // 0: connection refused
        QTest::addColumn<bool>("jsonObject");
        // The mode is stored as an int and cast back in the test, which spares the enum a
        // meta-type registration. jsonObject separates the failures: the 404 answer is a JSON
        // object, the 503 and "not JSON" answers are not.
        QTest::newRow("error") << int(EndpointMode::Error) << 503 << false;
        QTest::newRow("404") << int(EndpointMode::NotFound) << 404 << true;
        QTest::newRow("not JSON") << int(EndpointMode::NotJson) << 200 << false;
        QTest::newRow("down") << int(EndpointMode::Down) << 0 << false;
    }

    void failingDiscovery()
    {
        QFETCH(int, mode);
        QFETCH(int, status);
        QFETCH(bool, jsonObject);
        // Taken while the server is still up: the test needs the address to connect to when the
        // server is down, and to compare with after it returns.
        const std::string first = m_panel.discoveryBase(1);
        m_panel.setDiscoveryMode(1, EndpointMode(mode));
        auto result = request(first, "GET", discoveryPath(), clientHeaders());
        if (status == 0) {
            // Down means that no HTTP answer arrives, which is different from an error status.
            QVERIFY(!result);
        } else {
            QVERIFY(result);
            QCOMPARE(result->status, status);
            QCOMPARE(bodyOf(result).is_object(), jsonObject);
            // Checked for the 200 answer as well: a client must not find an API list in a failing
            // reply, whatever its status.
            QVERIFY(!bodyOf(result).contains("cli_api"));
        }
        // Only the scripted address fails.
        auto second = request(m_panel.discoveryBase(2), "GET", discoveryPath(), clientHeaders());
        QVERIFY(second);
        QCOMPARE(second->status, 200);
        // And it comes back on the same address.
        m_panel.setDiscoveryMode(1, EndpointMode::Ok);
        // A client that remembered the address must be able to use it again, so the port may not
        // change while the server is down.
        QCOMPARE(m_panel.discoveryBase(1), first);
        auto again = request(first, "GET", discoveryPath(), clientHeaders());
        QVERIFY(again);
        QCOMPARE(again->status, 200);
    }

    void controlEndpoint()
    {
        // The same scripting as setDiscoveryMode, but over HTTP, so that a separate process can
        // use it. The command goes to the API server and takes effect on discovery server 2.
        auto down =
            request(m_panel.apiBase(), "POST", "/__demo/discovery", {}, R"({"index":2,"mode":"down"})");
        QVERIFY(down);
        QCOMPARE(down->status, 200);
        QVERIFY(!request(m_panel.discoveryBase(2), "GET", discoveryPath(), clientHeaders()));
        // Posted to the API base, yet it takes effect on the inner API server too, because it is
        // matched by path. The status and body come back exactly as given here.
        auto fault = request(m_panel.apiBase(), "POST", "/__demo/fault", {},
                             R"({"path":"/api/v1/passport/auth/login","status":502,"body":"{}","times":1})");
        QVERIFY(fault);
        auto faulty = request(m_panel.innerApiBase(), "POST", "/api/v1/passport/auth/login", {}, "{}");
        QVERIFY(faulty);
        QCOMPARE(faulty->status, 502);
        QCOMPARE(faulty->body, std::string("{}"));
        QVERIFY(!login(DemoPanel::demoEmail, DemoPanel::demoPassword).empty()); // used up after one answer

        // The log keeps what the client sent, for tests that check headers and bodies.
        auto log = m_panel.requests();
        // The 502 identifies the entry: the login after it was answered normally. An entry holds
        // the answer's status beside the name of the server that received the request.
        auto hit =
            std::find_if(log.begin(), log.end(), [](const RecordedRequest &r) { return r.status == 502; });
        QVERIFY(hit != log.end());
        QCOMPARE(hit->server, std::string("inner"));
        QCOMPARE(hit->path, std::string("/api/v1/passport/auth/login"));
    }

    void login_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("demo account") << QString::fromUtf8(DemoPanel::demoEmail)
                                      << QString::fromUtf8(DemoPanel::demoPassword) << 200 << QString();
        // One character longer than the right password, with a known address. The next row has an
        // unknown address, and both expect the same status and text, so the answer does not tell
        // which part was wrong.
        QTest::newRow("wrong password")
            << QString::fromUtf8(DemoPanel::demoEmail) << QStringLiteral("demo123456") << 401
            << QStringLiteral("邮箱或密码错误");
        QTest::newRow("unknown account")
            << QStringLiteral("nobody@tavren.test") << QStringLiteral("demo12345") << 401
            << QStringLiteral("邮箱或密码错误");
        // The password is correct here, so the 403 comes from the account's state and not from the
        // credentials.
        QTest::newRow("disabled account")
            << QString::fromUtf8(DemoPanel::disabledEmail) << QString::fromUtf8(DemoPanel::demoPassword)
            << 403 << QStringLiteral("该账户已被停止使用");
        QTest::newRow("empty") << QString() << QString() << 422 << QStringLiteral("邮箱和密码不能为空");
    }

    void login()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(int, status);
        QFETCH(QString, message);
        // Sent directly rather than through the login helper, which reduces a refusal to an empty
        // string and loses the status and message checked below.
        auto result =
            request(m_panel.innerApiBase(), "POST", "/api/v1/passport/auth/login", {},
                    json{{"email", email.toStdString()}, {"password", password.toStdString()}}.dump());
        QVERIFY(result);
        QCOMPARE(result->status, status);
        json body = bodyOf(result);
        if (status == 200) {
            QVERIFY(body["data"]["auth_data"].is_string());
            QVERIFY(!body["data"]["auth_data"].get<std::string>().empty());
        } else {
            QCOMPARE(QString::fromStdString(body["message"].get<std::string>()), message);
        }
    }

    void authenticated_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("header"); // 0 none, 1 the token, 2 "Bearer " + token, 3 another text
        QTest::addColumn<int>("status");
        // Three paths with four header cases each give twelve rows. Both path and header case go
        // into the row name, so a failure shows which pair broke.
        for (const char *path :
             {"/api/v1/user/info", "/api/v1/user/getSubscribe", "/api/v1/user/plan/fetch"}) {
            QTest::addRow("%s token", path) << QByteArray(path) << 1 << 200;
            QTest::addRow("%s none", path) << QByteArray(path) << 0 << 403;
            // The panel expects the bare token, so the usual "Bearer " form is refused like a
            // wrong one.
            QTest::addRow("%s bearer", path) << QByteArray(path) << 2 << 403;
            QTest::addRow("%s wrong", path) << QByteArray(path) << 3 << 403;
        }
    }

    void authenticated()
    {
        QFETCH(QByteArray, path);
        QFETCH(int, header);
        QFETCH(int, status);
        // The token comes from the inner API server and is used on the API server below, so both
        // must accept the same sessions.
        const std::string token = login(DemoPanel::demoEmail, DemoPanel::demoPassword);
        QVERIFY(!token.empty());
        httplib::Headers headers;
        if (header == 1)
            headers = {{"Authorization", token}};
        else if (header == 2)
            headers = {{"Authorization", "Bearer " + token}};
        else if (header == 3)
            headers = {{"Authorization", "x" + token}};
        auto result = request(m_panel.apiBase(), "GET", path.toStdString(), headers);
        QVERIFY(result);
        QCOMPARE(result->status, status);
        // Read before the status check, so refusals are indexed too: a JSON object without "data"
        // gives null here.
        json data = bodyOf(result)["data"];
        if (status != 200)
            return;
        if (path.endsWith("info")) {
            QCOMPARE(data["email"].get<std::string>(), std::string(DemoPanel::demoEmail));
        } else if (path.endsWith("getSubscribe")) {
            QVERIFY(data["plan_id"].is_number_integer());
            QVERIFY(data["plan"]["name"].is_string());
            // rfind with position 0 is a prefix test. subscription() relies on the same rule when
            // it cuts the base off this URL.
            QVERIFY(data["subscribe_url"].get<std::string>().rfind(m_panel.apiBase(), 0) == 0);
        } else {
            QVERIFY(data.is_array() && data.size() >= 2);
            for (const auto &plan : data) {
                // An exact count: adding or removing a field of a plan in the panel means changing
                // this number as well.
                QCOMPARE(plan.size(), size_t(21));
                QVERIFY(plan["id"].is_number_integer());
                // A price may be null, but a fraction or a string is refused.
                QVERIFY(plan["month_price"].is_null() || plan["month_price"].is_number_integer());
            }
        }
    }

    void revokedToken()
    {
        const std::string token = login(DemoPanel::demoEmail, DemoPanel::demoPassword);
        // The login has to come first, so that a token exists to be revoked. It then gets the same
        // 403 as a token that was never issued.
        m_panel.revokeTokens();
        auto result = request(m_panel.apiBase(), "GET", "/api/v1/user/info", {{"Authorization", token}});
        QVERIFY(result);
        QCOMPARE(result->status, 403);
    }

    void subscription_data()
    {
        QTest::addColumn<QByteArray>("proxiesYaml");
        QTest::addColumn<QByteArray>("protocolYaml");
        QTest::addColumn<QStringList>("names"); // the list starts with these, in this order
        QTest::addColumn<QByteArray>("email");  // the account; empty: the demo account
        QTest::newRow("fixed list") << QByteArray() << QByteArray() << QStringList{u"Demo HTTP"_s, u"Demo SOCKS5"_s}
                                    << QByteArray();
        // The second account's own names, none of the demo account's and no node with a secret.
        QTest::newRow("second account, fixed list")
            << QByteArray() << QByteArray() << QStringList{u"Second HTTP"_s, u"Second Black Hole"_s}
            << QByteArray(DemoPanel::secondEmail);
        // Live B carries a username and password and P SS a password, so neither may reach this
        // account. Live A alone remains, renamed "Second Live A", and the test requires the list
        // to hold exactly that one node.
        QTest::newRow("second account, live and protocol nodes")
            << QByteArray("proxies:\n  - {name: Live A, type: http, server: 127.0.0.1, port: 1}\n"
                          "  - {name: Live B, type: socks5, server: 127.0.0.1, port: 2, username: u, password: p}\n")
            << QByteArray("- {name: P SS, type: ss, server: 127.0.0.1, port: 3, cipher: aes-128-gcm, password: x}\n")
            << QStringList{u"Second Live A"_s} << QByteArray(DemoPanel::secondEmail);
        QTest::newRow("live nodes")
            << QByteArray("proxies:\n  - {name: Live A, type: http, server: 127.0.0.1, port: 1}\n"
                          "  - {name: Live B, type: socks5, server: 127.0.0.1, port: 2}\n")
            << QByteArray() << QStringList{u"Live A"_s, u"Live B"_s} << QByteArray();
        // The YAML has an unclosed bracket. The panel must still start and fall back to its fixed
        // list.
        QTest::newRow("unreadable nodes") << QByteArray("proxies: [") << QByteArray() << QStringList{u"Demo HTTP"_s} << QByteArray();
        QTest::newRow("protocol nodes first")
            << QByteArray("proxies:\n  - {name: Live A, type: http, server: 127.0.0.1, port: 1}\n")
            << QByteArray("- {name: P SS, type: ss, server: 127.0.0.1, port: 3, cipher: aes-128-gcm, password: x}\n"
                          "- {name: P VLESS, type: vless, server: 127.0.0.1, port: 4, uuid: "
                          "b831381d-6324-4d53-ad4f-8cda48b30811, tls: true, skip-cert-verify: true}\n")
            << QStringList{u"P SS"_s, u"P VLESS"_s, u"Live A"_s} << QByteArray();
        // Text that cannot be read costs only its own nodes: Live A from the other option is still
        // listed.
        QTest::newRow("unreadable protocol nodes")
            << QByteArray("proxies:\n  - {name: Live A, type: http, server: 127.0.0.1, port: 1}\n")
            << QByteArray("- [") << QStringList{u"Live A"_s} << QByteArray();
    }

    void subscription()
    {
        QFETCH(QByteArray, proxiesYaml);
        QFETCH(QByteArray, protocolYaml);
        QFETCH(QStringList, names);
        QFETCH(QByteArray, email);
        // The node lists are start options, so the shared panel cannot be used. Ephemeral options
        // let both panels run at the same time.
        DemoPanel panel;
        DemoPanelOptions options = DemoPanelOptions::ephemeral();
        options.proxiesYaml = proxiesYaml.toStdString();
        options.protocolProxiesYaml = protocolYaml.toStdString();
        QVERIFY2(panel.start(options), panel.lastError().c_str());

        // This local variable hides the login helper, which asks the shared panel and would return
        // a token that belongs to the wrong one.
        auto login =
            request(panel.innerApiBase(), "POST", "/api/v1/passport/auth/login", {},
                    json{{"email", email.isEmpty() ? std::string(DemoPanel::demoEmail) : email.toStdString()},
                         {"password", DemoPanel::demoPassword}}
                        .dump());
        QVERIFY(login && login->status == 200);
        const std::string token = bodyOf(login)["data"]["auth_data"];
        auto subscribe =
            request(panel.innerApiBase(), "GET", "/api/v1/user/getSubscribe", {{"Authorization", token}});
        QVERIFY(subscribe && subscribe->status == 200);
        const std::string url = bodyOf(subscribe)["data"]["subscribe_url"];
        const std::string path = url.substr(panel.apiBase().size());

        // No Authorization header: the token inside the URL is what admits the client.
        auto result = request(panel.apiBase(), "GET", path, {{"User-Agent", "clash"}});
        QVERIFY(result);
        QCOMPARE(result->status, 200);
        QVERIFY(result->get_header_value("subscription-userinfo").find("total=") != std::string::npos);
        QVERIFY(result->has_header("profile-update-interval"));

        // Plain lists: not every client reads YAML aliases.
        QVERIFY(result->body.find("*1") == std::string::npos);
        YAML::Node config = YAML::Load(result->body);
        QVERIFY(config["mixed-port"].IsScalar());
        // The value is discarded on purpose: as<int>() throws when the text is not a number, and
        // that fails the test.
        config["mixed-port"].as<int>(); // a number
        // Collects the names a group or rule may refer to, starting with the two built-in targets.
        // Nodes are added next and groups further down, before the first lookup.
        std::set<std::string> known = {"DIRECT", "REJECT"};
        for (const auto &proxy : config["proxies"])
            known.insert(proxy["name"].as<std::string>());
        // Checks just the start of the list, so the demo account may have more nodes after these.
        // The second account's list is held to the exact length below.
        for (qsizetype i = 0; i < names.size(); ++i)
            QCOMPARE(QString::fromStdString(config["proxies"][size_t(i)]["name"].as<std::string>()), names.at(i));
        if (!email.isEmpty()) {
            QCOMPARE(qsizetype(config["proxies"].size()), names.size());
            QVERIFY(result->body.find("password") == std::string::npos);
        }
        // Under the selector: an automatic group and a fallback group over every node, both
        // tested against a loopback address only.
        std::map<std::string, YAML::Node> groups;
        // Keyed by type, and emplace keeps the first group of a type. A size of 3 therefore means
        // three different types: select, url-test and fallback.
        for (const auto &group : config["proxy-groups"])
            groups.emplace(group["type"].as<std::string>(), YAML::Node(group));
        QCOMPARE(groups.size(), size_t(3));
        for (const char *type : {"url-test", "fallback"}) {
            const YAML::Node group = groups[type];
            QVERIFY2(group.IsMap(), type);
            QCOMPARE(group["proxies"].size(), config["proxies"].size());
            QVERIFY(group["url"].as<std::string>().rfind("http://127.0.0.1:", 0) == 0);
            // The group must also appear by name among the selector's members, or a user could not
            // choose it.
            bool listed = false;
            for (const auto &member : groups["select"]["proxies"])
                listed = listed || member.as<std::string>() == group["name"].as<std::string>();
            QVERIFY2(listed, type);
        }
        // A separate pass, because the selector names other groups: each group name must be known
        // before members are checked.
        for (const auto &group : config["proxy-groups"])
            known.insert(group["name"].as<std::string>());
        // Every group member and every rule target must exist, or a core rejects the file.
        for (const auto &group : config["proxy-groups"])
            for (const auto &member : group["proxies"])
                QVERIFY2(known.count(member.as<std::string>()), member.as<std::string>().c_str());
        for (const auto &rule : config["rules"]) {
            const auto text = rule.as<std::string>();
            std::vector<std::string> fields;
            std::stringstream stream(text);
            for (std::string field; std::getline(stream, field, ',');)
                fields.push_back(field);
            // The target's place depends on the rule: "MATCH,Proxy" has it in field 1,
            // "DOMAIN,example.com,DIRECT" in field 2. Further fields are not examined.
            const std::string target = fields[0] == "MATCH" ? fields[1] : fields[2];
            QVERIFY2(known.count(target), text.c_str());
        }

        auto unknown =
            request(panel.apiBase(), "GET", "/api/v1/client/subscribe?token=nope", {{"User-Agent", "clash"}});
        QVERIFY(unknown);
        QCOMPARE(unknown->status, 403);
    }

    void registration_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("invite");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("with invite") << u"new1@tavren.test"_s << u"newpass123"_s << u"DEMOINVITE"_s << 200
                                     << QString();
        QTest::newRow("without invite")
            << u"new2@tavren.test"_s << u"newpass123"_s << QString() << 200 << QString();
        // A fresh address and a long enough password leave the invite code as the one reason for
        // the refusal. The two rows below isolate their causes in the same way.
        QTest::newRow("bad invite") << u"new3@tavren.test"_s << u"newpass123"_s << u"NOPE"_s << 422
                                    << u"邀请码无效"_s;
        QTest::newRow("taken") << QString::fromUtf8(DemoPanel::demoEmail) << u"newpass123"_s << QString()
                               << 422 << u"邮箱已在系统中存在"_s;
        QTest::newRow("short password")
            << u"new4@tavren.test"_s << u"short"_s << QString() << 422 << u"密码必须大于8个字符"_s;
    }

    void registration()
    {
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, invite);
        QFETCH(int, status);
        QFETCH(QString, message);
        // The four keys are sent in each row; a row without an invite sends an empty string, not a
        // missing key.
        json body{{"email", email.toStdString()},
                  {"password", password.toStdString()},
                  {"invite_code", invite.toStdString()},
                  {"email_code", ""}};
        auto result = request(m_panel.apiBase(), "POST", "/api/v1/passport/auth/register", {}, body.dump());
        QVERIFY(result);
        QCOMPARE(result->status, status);
        if (status != 200) {
            QCOMPARE(QString::fromStdString(bodyOf(result)["message"].get<std::string>()), message);
            return;
        }
        // The new account signs in and has no plan until one is bought.
        const std::string token = login(email.toStdString(), password.toStdString());
        QVERIFY(!token.empty());
        json subscribe = subscribeOf(token);
        // Needed before the null checks: subscribeOf returns null on failure, and plan_id read
        // from that would be null as well and pass.
        QVERIFY(subscribe.is_object());
        QVERIFY(subscribe["plan_id"].is_null());
        QVERIFY(subscribe["expired_at"].is_null());
    }

    void versionDocument()
    {
        m_panel.setNewestVersion("2.3.4");
        auto result = request(m_panel.versionBase(2), "GET",
                              "/api/pro_version_info?skt=" + DemoPanelOptions::buildDiscoveryToken() +
                                  "&platform=windows",
                              clientHeaders());
        QVERIFY(result);
        QCOMPARE(result->status, 200);
        json doc = bodyOf(result);
        // The request names windows, but the document must cover the three platforms whatever was
        // asked for.
        for (const char *platform : {"windows", "linux", "macos"}) {
            QVERIFY(doc[platform].is_object());
            // begin() is the first key as written because json is ordered_json here; the default
            // nlohmann type sorts its keys.
            QCOMPARE(doc[platform].begin().key(), std::string("2.3.4")); // newest first
        }
        m_panel.setVersionMode(2, EndpointMode::NotFound);
        // The token is wrong as well, yet 404 is expected: the scripted mode decides before the
        // token is looked at.
        auto failed = request(m_panel.versionBase(2), "GET", "/api/pro_version_info?skt=x&platform=linux",
                              clientHeaders());
        QVERIFY(failed);
        QCOMPARE(failed->status, 404);
    }

    void webPages()
    {
        for (const char *path : {"/", "/payment_success"}) {
            auto result = request(m_panel.apiBase(), "GET", path);
            QVERIFY(result);
            QCOMPARE(result->status, 200);
            QVERIFY(result->get_header_value("Content-Type").find("text/html") == 0);
            QVERIFY(result->body.find("localStorage.getItem('authorization')") != std::string::npos);
            // A route counts as present either as a quoted string, 'plan', or as an object key,
            // plan:, so the page's script may use both styles.
            for (const char *route : {"plan", "order", "ticket", "profile", "invite", "traffic"})
                QVERIFY2(result->body.find(std::string("'") + route + "'") != std::string::npos ||
                             result->body.find(std::string(route) + ":") != std::string::npos,
                         route);
        }
        // The web base serves a page of its own, which must show the demo account's address.
        auto site = request(m_panel.webBase(), "GET", "/");
        QVERIFY(site);
        QCOMPARE(site->status, 200);
        QVERIFY(site->body.find(DemoPanel::demoEmail) != std::string::npos);
    }

    void arguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("discoveryModes");
        QTest::newRow("none") << QStringList{} << true << u"ok,ok,ok"_s;
        // An index without a mode means error, and unnamed servers stay ok. In the next row,
        // "1:404,3:down" leaves server 2 ok.
        QTest::newRow("fail 1,2") << QStringList{u"--fail-discovery=1,2"_s} << true << u"error,error,ok"_s;
        QTest::newRow("modes") << QStringList{u"--fail-discovery=1:404,3:down"_s} << true << u"404,ok,down"_s;
        QTest::newRow("index 4") << QStringList{u"--fail-discovery=4"_s} << false << QString();
        QTest::newRow("bad mode") << QStringList{u"--fail-discovery=1:maybe"_s} << false << QString();
        // 70000 is above 65535, the highest TCP port.
        QTest::newRow("bad port") << QStringList{u"--api-port=70000"_s} << false << QString();
        QTest::newRow("unknown") << QStringList{u"--frobnicate"_s} << false << QString();
    }

    void arguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, valid);
        QFETCH(QString, discoveryModes);
        std::vector<std::string> list;
        for (const auto &argument : arguments)
            list.push_back(argument.toStdString());
        std::string error;
        auto parsed = parseArguments(list, error);
        QCOMPARE(parsed.has_value(), valid);
        if (!valid) {
            // A refusal must come with a text that can be shown to the user.
            QVERIFY(!error.empty());
            return;
        }
        // Joined into one string such as "error,error,ok", so that a mismatch prints all the modes
        // together.
        QStringList modes;
        for (auto mode : parsed->options.discoveryModes)
            modes << QString::fromStdString(endpointModeText(mode));
        QCOMPARE(modes.join(u','), discoveryModes);
        // The fixed ports follow the client's build values.
        QCOMPARE(parsed->options.discoveryPorts, DemoPanelOptions::defaultDiscoveryPorts());
    }
};

// Runs without a GUI application, so no display is needed. The .moc include below has to stay,
// because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestDemoPanel)
#include "test_demo_panel.moc"
