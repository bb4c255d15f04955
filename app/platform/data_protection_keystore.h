#pragma once

// The place where the protection key of Linux and macOS lives. Kept free of Qt: the Secret
// Service headers come from GLib, whose "signals" members clash with Qt's keywords.

#include <chrono>
#include <functional>
#include <string>

namespace tavren::keystore {

enum class Status {
    Found,       // `key` holds the stored key
    Missing,     // the store answered and holds no key
    Unavailable, // no store answered, or it refused; `error` says why
};

struct Result {
    Status status = Status::Unavailable;
    std::string key; // the key as text (base64)
    std::string error;
};

Result load();
// Stores `key`, replacing any earlier one. Found on success.
Result store(const std::string &key);

// The same without waiting: `done` runs once, on a thread of the key store's own, with the
// answer, or with Unavailable when no answer came within `limit` (the request is then given up).
using Done = std::function<void(Result)>;
void loadAsync(std::chrono::milliseconds limit, Done done);
void storeAsync(const std::string &key, std::chrono::milliseconds limit, Done done);

} // namespace tavren::keystore
