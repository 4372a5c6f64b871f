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
bool isEnglish();

} // namespace Catalogue

} // namespace tovra
