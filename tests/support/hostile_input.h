#pragma once

// Outside JSON that must fail cleanly (or, where it is valid, read without harm): shared by every
// test that reads JSON from a peer or from the cache.

#include <QList>
#include <QString>

#include <string>

namespace tavren::test {

struct HostileInput {
    enum class Kind {
        invalid,   // does not parse (syntax, truncation, bad UTF-8, nesting past the cap)
        notObject, // valid JSON, but not an object
        object,    // a valid object (its members may still have the wrong types)
    };
    const char *name;
    std::string text;
    Kind kind;
    bool badUtf8 = false; // holds bytes that are not UTF-8 (a QString would repair them)
};

// Built once per process; the largest entry holds a 50 MB string.
const QList<HostileInput> &hostileJsonInputs();

} // namespace tavren::test
