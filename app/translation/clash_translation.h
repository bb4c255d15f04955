#pragma once

#include <QHash>
#include <QList>
#include <QLocale>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace tavren {

// Text key -> translated text, keeping the order in which the entries were added.
class TranslationMap {
public:
    // A repeated key keeps its first position and takes the new value.
    void insert(const QString &key, const QString &value);

    qsizetype size() const { return m_keys.size(); }
    bool contains(const QString &key) const { return m_values.contains(key); }
    // A null QString when the key is absent.
    QString value(const QString &key) const { return m_values.value(key); }
    const QStringList &keys() const { return m_keys; }

private:
    QStringList m_keys;
    QHash<QString, QString> m_values;
};

class ClashTranslations {
public:
    // Locale key ("en_US", "zh_CN") -> its texts. Built on first use and shared afterwards.
    static const QMap<QString, TranslationMap> &keys();
};

using TranslationParams = QList<QPair<QString, QString>>;

// Resolves text keys against ClashTranslations for one locale (none: every key shows as written).
class Translator {
public:
    Translator() = default;
    explicit Translator(std::optional<QLocale> locale) : m_locale(std::move(locale)) {}

    const std::optional<QLocale> &locale() const { return m_locale; }

    QString tr(const QString &key) const;
    // Every "@name" of a parameter is replaced by its value, parameters taken in order.
    QString trParams(const QString &key, const TranslationParams &params) const;

    // "language_COUNTRY" of a locale, e.g. "zh_CN"; QLocale has already replaced deprecated codes.
    static QString localeKey(const QLocale &locale);
    // The translator of the process-wide current locale.
    static Translator current() { return Translator(currentLocale()); }

    static void setCurrentLocale(std::optional<QLocale> locale);
    static std::optional<QLocale> currentLocale();

private:
    std::optional<QLocale> m_locale;
};

// The process-wide current locale, chosen once by the application root.
inline void setCurrentLocale(std::optional<QLocale> locale)
{
    Translator::setCurrentLocale(std::move(locale));
}
inline std::optional<QLocale> currentLocale()
{
    return Translator::currentLocale();
}

// Lookups against the current locale.
inline QString translate(const QString &key)
{
    return Translator::current().tr(key);
}
inline QString translateParams(const QString &key, const TranslationParams &params)
{
    return Translator::current().trParams(key, params);
}

// The current locale's lookup for QML.
class TranslationBridge : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    Q_INVOKABLE QString tr(const QString &key) const;
    // A map has no order of its own: parameters are applied in key order.
    Q_INVOKABLE QString trParams(const QString &key, const QVariantMap &params) const;
};

} // namespace tavren
