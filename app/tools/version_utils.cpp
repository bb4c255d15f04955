/*
 * Decides which of two version texts is newer. Each text is cut at "+" and split at the dots, and
 * every piece must parse as a number; one refused piece on either side makes compareVersions fall
 * back to the two complete texts, suffixes included.
 */
#include "tools/version_utils.h"

#include <QList>
#include <QStringView>

#include <limits>
#include <optional>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
// A decimal whole number with an optional leading sign, nothing else (no spaces).
std::optional<qint64> parseNumber(QStringView piece)
{
    qsizetype i = 0;
    bool negative = false;
    if (!piece.isEmpty() && (piece[0] == u'+' || piece[0] == u'-')) {
        negative = piece[0] == u'-';
        i = 1;
    }
    // Refuses an empty piece and a lone sign, so "1..2" is not a version.
    if (i == piece.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < piece.size(); ++i) {
        const char16_t c = piece[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Tests before multiplying, since signed overflow is undefined: after 922337203685477580 a
        // digit 7 still fits, an 8 is refused.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt; // too large to be a number here: falls back to text
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

std::optional<QList<qint64>> parseVersion(const QString &text)
{
    const qsizetype plus = text.indexOf(u'+');
    const QStringView kept = plus < 0 ? QStringView(text) : QStringView(text).left(plus);
    QList<qint64> numbers;
    for (const QStringView piece : kept.split(u'.')) {
        const auto number = parseNumber(piece);
        if (!number)
            return std::nullopt;
        numbers.append(*number);
    }
    // Pads short versions, so "1.2" equals "1.2.0" and compareVersions can read indexes 0 to 2
    // without a bounds check.
    while (numbers.size() < 3)
        numbers.append(0);
    return numbers;
}
} // namespace

int VersionUtils::compareVersions(const QString &a, const QString &b)
{
    const auto left = parseVersion(a);
    const auto right = parseVersion(b);
    if (!left || !right) {
        const int order = QString::compare(a, b, Qt::CaseSensitive);
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    for (int i = 0; i < 3; ++i) {
        if (left->at(i) > right->at(i))
            return 1;
        if (left->at(i) < right->at(i))
            return -1;
    }
    return 0;
}

bool VersionUtils::needsUpdate(const QString &installed, const QString &newest)
{
    return compareVersions(installed, newest) < 0;
}

} // namespace tavren
