#pragma once

#include <QMetaType>
#include <QString>

#include <optional>

namespace tavren {

// Why a sign-in failed. The login page maps each kind to its text in this order.
enum class LoginErrorType {
    invalidCredentials,
    networkError,
    serverError,
    accountDisabled,
    timeout,
    unknown,
};

// The outcome of a sign-in: the access token on success, a user-readable text and a kind on failure.
struct LoginResult {
    bool isSuccess = false;
    std::optional<QString> authData;
    std::optional<QString> message;
    std::optional<LoginErrorType> errorType;

    static LoginResult success(QString authData)
    {
        LoginResult result;
        result.isSuccess = true;
        result.authData = std::move(authData);
        return result;
    }
    static LoginResult failure(QString message, LoginErrorType errorType)
    {
        LoginResult result;
        result.message = std::move(message);
        result.errorType = errorType;
        return result;
    }

    bool operator==(const LoginResult &) const = default;
};

} // namespace tavren

Q_DECLARE_METATYPE(tavren::LoginErrorType)
