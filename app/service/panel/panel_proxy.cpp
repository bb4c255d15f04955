#include "service/panel/panel_proxy.h"

#include "bean/json_text.h"
#include "constant/constant.h"
#include "runtime/async.h"
#include "runtime/http_client.h"
#include "runtime/logging.h"
#include "translation/clash_translation.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace tavren {

namespace {
const QString kLoginFailed = u"登录失败，请稍后重试"_s;
const QString kMask = u"***"_s;

// Members that are, or lead to, a credential: the access token, a password, the subscription
// address (it carries its token) and the user's node password ("uuid" on these panels).
bool isSecretKey(const std::string &key)
{
    static const char *const keys[] = {"auth_data", "token",         "password", "uuid",
                                       "secret",    "subscribe_url", "access_token", "authorization"};
    return std::any_of(std::begin(keys), std::end(keys), [&](const char *k) { return key == k; });
}

void maskInPlace(Json &value)
{
    if (value.is_object()) {
        for (auto &[key, member] : value.items()) {
            if (isSecretKey(key)) {
                // Also wherever it shows up inside other values (a UUID in the avatar address).
                if (member.is_string())
                    rememberLogSecret(QString::fromStdString(member.get<std::string>()));
                member = kMask.toStdString();
            }
            else
                maskInPlace(member);
        }
    } else if (value.is_array()) {
        for (Json &element : value)
            maskInPlace(element);
    }
}

// The server's "message" when the body is a JSON object; an empty text counts as none, since
// the login form reads an empty answer as success. A body that is not a JSON object raises.
std::optional<QString> serverMessage(const HttpError &error)
{
    const std::optional<Json> body = error.response()->json();
    if (!body || !body->is_object())
        throw error;
    const auto message = body->find("message");
    if (message == body->end() || !message->is_string() || message->get_ref<const std::string &>().empty())
        return std::nullopt;
    return qStringFromJson(*message);
}

// What a request was, for log lines: method and address only. The body (with the password) and
// the headers (with the token) stay out.
QString requestOptions(const char *method, const QString &url)
{
    return u"{method: "_s + QString::fromLatin1(method) + u", uri: "_s + url + u"}"_s;
}

HttpHeaders authorization(const QString &token)
{
    return {{"Authorization", token.toUtf8()}};
}

// The "data" member of a JSON answer, or an error naming what is missing.
Json dataOf(const HttpResponse &response)
{
    // Another success status (201, 204...) is not the answer the panel documents.
    if (response.status != 200)
        throw std::runtime_error("unexpected status " + std::to_string(response.status));
    std::optional<Json> body = response.json();
    if (!body || !body->is_object())
        throw std::runtime_error("the answer is not a JSON object");
    const auto data = body->find("data");
    if (data == body->end())
        throw std::runtime_error("the answer has no \"data\"");
    return *data;
}
} // namespace

const QList<QPair<QString, QString>> &PanelProxy::endpoints()
{
    static const QList<QPair<QString, QString>> table = {
        {u"login"_s, u"/api/v1/passport/auth/login"_s},
        {u"register"_s, u"/api/v1/passport/auth/register"_s},
        {u"user_info"_s, u"/api/v1/user/info"_s},
        {u"get_sub"_s, u"/api/v1/user/getSubscribe"_s},
        {u"get_plans"_s, u"/api/v1/user/plan/fetch"_s},
        {u"get_notice"_s, u"/api/v1/user/notice/fetch"_s},
        {u"get_config"_s, u"/api/v1/user/comm/config"_s},
        {u"get_tickets"_s, u"/api/v1/user/ticket/fetch"_s},
        {u"get_traffic_log"_s, u"/api/v1/user/stat/getTrafficLog"_s},
        {u"get_orders"_s, u"/api/v1/user/order/fetch"_s},
    };
    return table;
}

bool PanelProxy::usesInnerApi(const QString &endpoint)
{
    return endpoint == u"login"_s || endpoint == u"get_sub"_s;
}

HttpClient &PanelProxy::httpClient()
{
    // Shared by every PanelProxy and kept to the end of the process, like the discovery client.
    static HttpClient *client = new HttpClient(HttpClientOptions{
        .headers = {{"User-Agent", Constant::clientKey().toUtf8()}},
        .connectTimeout = 8000ms,
        .sendTimeout = 15000ms,
        .receiveTimeout = 15000ms,
        // A hostile panel must not hold sign-in for ever nor fill the memory.
        .totalTimeout = 30000ms,
        .maxBodyBytes = 2 * 1024 * 1024,
        // The token and the sign-in body go to the panel's own origin only.
        .crossOriginRedirect = CrossOriginRedirect::refuse,
    });
    return *client;
}

QString PanelProxy::maskedBody(const QByteArray &body)
{
    // Log lines carry a few KiB at most, whatever the panel sent.
    if (std::optional<Json> json = parseJson(body)) {
        maskInPlace(*json);
        return bodyForLog(toJsonQString(*json));
    }
    // Not JSON as a whole (cut short, say): still hide anything shaped like a secret member.
    static const QRegularExpression member(
        u"(\"(?:auth_data|token|password|uuid|secret|subscribe_url|access_token|authorization)\"\\s*:\\s*)\"(?:[^\"\\\\]|\\\\.)*\"?"_s);
    QString text = QString::fromUtf8(body);
    text.replace(member, u"\\1\""_s + kMask + u"\""_s);
    return bodyForLog(text);
}

QCoro::Task<QString> PanelProxy::getFullUrl(QString endpoint) const
{
    QString path;
    for (const auto &[name, value] : endpoints()) {
        if (name == endpoint)
            path = value;
    }
    std::optional<QString> base;
    if (usesInnerApi(endpoint)) {
        base = co_await Constant::getInnerApiUrl();
        qCInfo(lcPanelProxy).noquote()
            << u"Using inner_api for endpoint: "_s + endpoint + u", baseUrl: "_s + base.value_or(u"null"_s);
    } else {
        base = co_await Constant::getApiUrl();
        qCInfo(lcPanelProxy).noquote()
            << u"Using normal api for endpoint: "_s + endpoint + u", baseUrl: "_s + base.value_or(u"null"_s);
    }
    if (!base)
        throw PanelUrlError("Unable to get API URL for endpoint: " + endpoint.toStdString());
    co_return *base + path;
}

QCoro::Task<LoginResult> PanelProxy::login(QString email, QString password) const
{
    const QString url = co_await getFullUrl(u"login"_s);
    try {
        const Json body = {{"email", jsonFromQString(email)}, {"password", jsonFromQString(password)}};
        const HttpResponse response = co_await httpClient().postJson(QUrl(url), body);
        // The body carries the access token: only the status is logged.
        qCInfo(lcPanelProxy).noquote()
            << u"login response: "_s + QString::number(response.status) + u", url: "_s + url;
        if (response.status != 200)
            co_return LoginResult::failure(kLoginFailed, LoginErrorType::unknown);
        const Json data = dataOf(response);
        const auto authData = data.is_object() ? data.find("auth_data") : data.end();
        // An empty token would count as signed in with nothing to sign requests with.
        if (!data.is_object() || authData == data.end() || !authData->is_string() ||
            authData->get_ref<const std::string &>().empty())
            throw std::runtime_error("the answer has no \"auth_data\" text");
        co_return LoginResult::success(qStringFromJson(*authData));
    } catch (const HttpError &error) {
        qCCritical(lcPanelProxy).noquote() << u"login error: "_s + error.toString();
        if (error.response()) {
            const std::optional<QString> text = serverMessage(error);
            const int status = error.response()->status;
            if (status == 401)
                co_return LoginResult::failure(text.value_or(u"用户名或密码错误，请检查后重试"_s),
                                               LoginErrorType::invalidCredentials);
            if (status == 403)
                co_return LoginResult::failure(text.value_or(u"账户已被禁用，请联系客服"_s),
                                               LoginErrorType::accountDisabled);
            if (status < 500)
                co_return LoginResult::failure(text.value_or(kLoginFailed), LoginErrorType::unknown);
            co_return LoginResult::failure(text.value_or(u"服务器暂时不可用，请稍后重试"_s),
                                           LoginErrorType::serverError);
        }
        if (error.isTimeout())
            co_return LoginResult::failure(u"请求超时，请检查网络连接"_s, LoginErrorType::timeout);
        if (error.kind() == HttpError::Kind::connectionError)
            co_return LoginResult::failure(u"网络连接失败，请检查网络设置"_s, LoginErrorType::networkError);
        co_return LoginResult::failure(kLoginFailed, LoginErrorType::unknown);
    } catch (...) {
        qCCritical(lcPanelProxy).noquote()
            << u"login unknown error: "_s + describeException(std::current_exception());
    }
    co_return LoginResult::failure(kLoginFailed, LoginErrorType::unknown);
}

QCoro::Task<std::optional<QString>> PanelProxy::registerUser(QString email, QString password,
                                                             QString inviteCode) const
{
    const QString url = co_await getFullUrl(u"register"_s);
    try {
        const Json body = {{"email", jsonFromQString(email)},
                           {"password", jsonFromQString(password)},
                           {"invite_code", jsonFromQString(inviteCode)},
                           {"email_code", ""}};
        const HttpResponse response = co_await httpClient().postJson(QUrl(url), body);
        qCInfo(lcPanelProxy).noquote() << u"register response: "_s + QString::number(response.status) +
                                              u", "_s + maskedBody(response.body) + u" url: "_s + url;
        if (response.status == 200)
            co_return std::nullopt;
        co_return translate(u"注册失败"_s);
    } catch (const HttpError &error) {
        qCCritical(lcPanelProxy).noquote() << u"register error: "_s + error.toString();
        if (!error.response()) {
            qCInfo(lcPanelProxy).noquote()
                << u"request options: "_s + requestOptions("POST", url) + u", msg: "_s + error.message();
            co_return translate(u"注册失败"_s);
        }
        const HttpResponse &response = *error.response();
        qCInfo(lcPanelProxy).noquote() << u"response.data: "_s + maskedBody(response.body) +
                                              u", headers: "_s + response.headersText() + u", options: "_s +
                                              requestOptions("POST", url);
        if (const std::optional<QString> text = serverMessage(error))
            co_return *text;
        co_return translate(u"注册失败"_s);
    }
}

QCoro::Task<std::optional<UserInfo>> PanelProxy::getUserInfo(QString token) const
{
    const QString url = co_await getFullUrl(u"user_info"_s);
    try {
        const HttpResponse response = co_await httpClient().get(QUrl(url), authorization(token));
        qCInfo(lcPanelProxy).noquote()
            << u"getInfo response: "_s + maskedBody(response.body) + u", url: "_s + url;
        QString why;
        std::optional<UserInfo> record = UserInfo::fromJson(dataOf(response), &why);
        if (!record)
            throw std::runtime_error("user record: " + why.toStdString());
        co_return record;
    } catch (...) {
        qCCritical(lcPanelProxy).noquote()
            << u"getInfo error: "_s + describeException(std::current_exception()) + u", url: "_s + url;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<Subscribe>> PanelProxy::getSubscribe(QString token) const
{
    const QString url = co_await getFullUrl(u"get_sub"_s);
    try {
        const HttpResponse response = co_await httpClient().get(QUrl(url), authorization(token));
        // The body holds the subscription address and its token: only the status is logged.
        qCInfo(lcPanelProxy).noquote()
            << u"getSubscribe response: "_s + QString::number(response.status) + u", url: "_s + url;
        QString why;
        std::optional<Subscribe> record = Subscribe::fromJson(dataOf(response), &why);
        if (!record)
            throw std::runtime_error("subscription record: " + why.toStdString());
        co_return record;
    } catch (...) {
        qCCritical(lcPanelProxy).noquote()
            << u"getSubscribe error: "_s + describeException(std::current_exception());
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QList<Plan>>> PanelProxy::getPlans(QString token) const
{
    const QString url = co_await getFullUrl(u"get_plans"_s);
    try {
        const HttpResponse response = co_await httpClient().get(QUrl(url), authorization(token));
        qCInfo(lcPanelProxy).noquote()
            << u"getPlans response: "_s + maskedBody(response.body) + u", url: "_s + url;
        QString why;
        std::optional<QList<Plan>> plans = Plan::listFromJson(dataOf(response), &why);
        if (!plans)
            throw std::runtime_error("plan list: " + why.toStdString());
        co_return plans;
    } catch (...) {
        qCCritical(lcPanelProxy).noquote()
            << u"getPlans error: "_s + describeException(std::current_exception());
    }
    co_return std::nullopt;
}

} // namespace tavren
