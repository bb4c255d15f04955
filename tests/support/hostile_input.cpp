/*
 * Builds a fixed table of awkward JSON texts, each labelled with how a reader should classify it.
 * Callers get a reference to one shared list, which is assembled on the first call.
 */
#include "support/hostile_input.h"

namespace tavren::test {

namespace {
std::string repeat(const std::string &part, int times)
{
    std::string out;
    // The count must not be negative: the cast would turn it into a huge size.
    out.reserve(part.size() * size_t(times));
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}

QList<HostileInput> build()
{
    using K = HostileInput::Kind;
    constexpr int kDeep = 10000;
    QList<HostileInput> inputs;
    // The brackets balance, so the nesting depth alone makes this text invalid.
    inputs.append({"deep arrays", repeat("[", kDeep) + repeat("]", kDeep), K::invalid});
    inputs.append({"deep objects", repeat(R"({"email":)", kDeep) + "1" + repeat("}", kDeep), K::invalid});
    inputs.append({"deep, unclosed", repeat(R"({"plan":[)", kDeep), K::invalid});
    inputs.append(
        {"deep inside a member", R"({"plan":)" + repeat("[", kDeep) + repeat("]", kDeep) + "}", K::invalid});
    inputs.append({"truncated object", R"({"email":"a@b.c","plan_id":)", K::invalid});
    inputs.append({"truncated string", R"({"email":"a@b)", K::invalid});
    inputs.append({"truncated escape", R"({"email":"\u12)", K::invalid});
    inputs.append({"empty text", "", K::invalid});
    inputs.append({"html error page", "<html><body>502 Bad Gateway</body></html>", K::invalid});
    // The text opens with a complete object, so a reader that stops after the first value would
    // wrongly accept it.
    inputs.append({"trailing garbage", R"({"email":"a"} x)", K::invalid});
    inputs.append({"two documents", R"({"email":"a"}{"email":"b"})", K::invalid});
    // A plain literal, not a raw one, because the \x escapes have to become real bytes.
    inputs.append({"bad UTF-8", "{\"email\":\"\xff\xfe\xc3\"}", K::invalid, true});
    inputs.append({"overlong UTF-8", "{\"email\":\"\xc0\xaf\"}", K::invalid, true});
    // The text itself is plain ASCII, so badUtf8 stays false; the fault is a high surrogate with
    // no low one after it.
    inputs.append({"lone surrogate escape", R"({"email":"\ud800"})", K::invalid});
    inputs.append({"array", "[1,2,3]", K::notObject});
    inputs.append({"string", R"("text")", K::notObject});
    inputs.append({"number", "42", K::notObject});
    inputs.append({"null", "null", K::notObject});
    inputs.append({"wrong member types",
                   R"({"email":5,"plan_id":"7","transfer_enable":1.5,"uuid":[],"d":true,"expired_at":{}})",
                   K::object});
    // The second number is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one;
    // the first fits neither.
    inputs.append({"number past 64 bits",
                   R"({"plan_id":123456789012345678901234567890,"d":18446744073709551615})", K::object});
    inputs.append({"50 MB string", R"({"email":")" + std::string(50u << 20, 'a') + R"("})", K::object});
    return inputs;
}
} // namespace

const QList<HostileInput> &hostileJsonInputs()
{
    static const QList<HostileInput> inputs = build();
    return inputs;
}

} // namespace tavren::test
