#pragma once

#include "translation/clash_translation.h"

namespace tavren {

// Texts of the screens beyond ClashTranslations' table, by locale key: Chinese keys that show as
// written in Chinese and need an entry only in the other languages. Looked up after that table.
class ScreenTexts {
public:
    static const QMap<QString, TranslationMap> &keys();
};

} // namespace tavren
