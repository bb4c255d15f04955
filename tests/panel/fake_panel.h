#pragma once

// A loopback panel for the account tests: one discovery server that names `panel` as both the
// API and the inner API base (single texts, so no validation request), and the panel itself.

#include "constant/constant.h"
#include "support/test_http_server.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <memory>

namespace tavren::test {

inline constexpr auto kLoginPath = "/api/v1/passport/auth/login";
inline constexpr auto kUserInfoPath = "/api/v1/user/info";
inline constexpr auto kGetSubPath = "/api/v1/user/getSubscribe";
inline constexpr auto kPlansPath = "/api/v1/user/plan/fetch";

struct FakePanel {
    TestHttpServer discovery;
    TestHttpServer panel;

    FakePanel() { pointAt(panel.baseUrl()); }
    ~FakePanel() { Constant::setBases({}, {}); }

    // Discovery names `base` (a closed port makes the panel unreachable).
    void pointAt(const QString &base)
    {
        discovery.route(
            QStringLiteral("/api/pro_info"),
            Reply::json(200, {{"cli_api", base.toStdString()}, {"inner_api", base.toStdString()}}));
        Constant::setBases({discovery.baseUrl(), discovery.baseUrl(), discovery.baseUrl()}, {});
    }
    // No discovery answer at all: the panel client raises for want of a base.
    void withoutBase()
    {
        discovery.route(QStringLiteral("/api/pro_info"), Reply::empty(404));
        Constant::setBases({discovery.baseUrl(), discovery.baseUrl(), discovery.baseUrl()}, {});
    }

    void answer(const char *path, Reply reply) { panel.route(QString::fromLatin1(path), std::move(reply)); }
    void answerData(const char *path, const nlohmann::ordered_json &data)
    {
        answer(path, Reply::json(200, {{"data", data}}));
    }
    int count(const char *path) const { return panel.count(QString::fromLatin1(path)); }
};

} // namespace tavren::test
