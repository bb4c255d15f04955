#pragma once

#include "bean/sub_plan.h"
#include "bean/subscribe.h"
#include "bean/user_info.h"
#include "service/panel/login_result.h"

#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>
#include <stdexcept>

namespace tavren {

class HttpClient;

// Raised when neither discovery nor memory gives a base for an endpoint.
class PanelUrlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The panel's HTTP API: sign-in, registration, the user record, the subscription record and the
// plan list. Each request operation first resolves its address with getFullUrl(), whose error
// (no base) reaches the caller; every other failure is turned into a result.
class PanelProxy {
public:
    // Endpoint name -> path on its base.
    static const QList<QPair<QString, QString>> &endpoints();
    // The names served by the inner API base.
    static bool usesInnerApi(const QString &endpoint);
    // The shared panel client: "User-Agent" = client key, connect 8 s, send and receive 15 s.
    static HttpClient &httpClient();

    // Throws PanelUrlError "Unable to get API URL for endpoint: <name>".
    QCoro::Task<QString> getFullUrl(QString endpoint) const;

    QCoro::Task<LoginResult> login(QString email, QString password) const;
    // Absent on success, else the text to show. ("register" is a reserved word in C++.)
    QCoro::Task<std::optional<QString>> registerUser(QString email, QString password,
                                                     QString inviteCode) const;
    QCoro::Task<std::optional<UserInfo>> getUserInfo(QString token) const;
    QCoro::Task<std::optional<Subscribe>> getSubscribe(QString token) const;
    // All plans in the panel's order; absent when any one of them does not read.
    QCoro::Task<std::optional<QList<Plan>>> getPlans(QString token) const;

    // A response body for a log line, with the values of "auth_data" and "token" members masked
    // at any depth. Text that is not JSON is returned as it is.
    static QString maskedBody(const QByteArray &body);
};

} // namespace tavren
