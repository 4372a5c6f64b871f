#pragma once

#include <QCoreApplication>
#include <QString>

namespace tovra {

// The string catalogue. User-visible texts are written in Japanese in the code and looked up,
// with the Japanese text as the key, in one context ("Tovra"); the English translation lives in
// translations/tovra_en.ts and is compiled into the program. Write every user-visible text as
// Tr::tr("…") so that lupdate finds it; texts with a value take it as "%1".
class Tr
{
    Q_DECLARE_TR_FUNCTIONS(Tovra)
};

namespace Catalogue {

// Switches the texts of Tr::tr between Japanese (the source texts) and English. Main thread;
// takes effect for every lookup made afterwards. Returns false when the English catalogue could
// not be loaded (the texts then stay Japanese).
bool setEnglish(bool english);
// The language in force; any thread may ask.
bool isEnglish();

// Qt's own texts (standard buttons, file dialogs, context menus) in the interface language:
// Qt's Japanese catalogue ("qt_ja.qm" with the catalogues it names, from qt6-translations-l10n)
// for the Japanese interface, Qt's built-in English texts for the English one. The catalogue is
// read from `folder`, by default Qt's translations folder. Main thread. False when the Japanese
// catalogue could not be loaded (Qt's texts then stay English).
bool setQtTexts(bool english, const QString &folder = {});

} // namespace Catalogue

} // namespace tovra
