#pragma once

#include <QHash>
#include <QString>

namespace tavren {

// English for the screens' own Chinese texts. ClashTranslations keeps the core-era table as it
// is; these are consulted after it, for an English locale only, so a Chinese or other locale
// still shows the texts as written.
class ScreenTexts {
public:
    // Chinese text -> English text.
    static const QHash<QString, QString> &english();
};

} // namespace tavren
