#pragma once

#include <QStringList>

namespace tovra {

class UserDefaults;

// Whether the user interface runs in English. The interface exists in Japanese and English; the
// language is the first of the user's preferred languages that is one of those two: the list
// the language setting wrote for this launch ("AppleLanguages" in the user defaults), else the
// system's UI languages. When none of them is Japanese or English (or the list is empty), the
// interface is English. Computed on every use; callable from any thread.
namespace AppLanguage {

bool isEnglish(const UserDefaults &defaults);
bool isEnglish(const QStringList &preferredLanguages);

} // namespace AppLanguage

} // namespace tovra
