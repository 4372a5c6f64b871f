#pragma once

#include <QStringList>

namespace tovra {

class SettingsStore;

// Whether the user interface runs in English. The interface exists in Japanese and English; the
// language is the first of the user's preferred languages that is one of those two: the list
// the language setting wrote for this launch (languagesKey in the settings store), else the
// system's UI languages. When none of them is Japanese or English (or the list is empty), the
// interface is English. Computed on every use; callable from any thread.
namespace AppLanguage {

// The stored key of the preferred-languages list that the language setting writes.
inline const QString languagesKey = QStringLiteral("AppleLanguages");

bool isEnglish(const SettingsStore &defaults);
bool isEnglish(const QStringList &preferredLanguages);

} // namespace AppLanguage

} // namespace tovra
