#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tovra {

// The recognition languages as the settings window and the onboarding show them: which of them
// this system can transcribe (the system speech engine's own check), their names, and the one to
// switch to. Main thread.
namespace SpeechLocales {

// The locales with a speech model here: the given query's answer, else the system speech
// engine's installed locales.
QStringList installed(const std::function<QStringList()> &query);
// Whether the locale is one of them (letter case aside, as the engine compares).
bool available(const QString &localeID, const QStringList &installed);
// The locale's name in the language list ("日本語(ja-JP)"), else its identifier.
QString displayName(const QString &localeID);
// The names of the installed locales, joined for a sentence; empty when there is none.
QString names(const QStringList &installed);
// The language to switch to: the first of the language list that has a model, else the first
// installed locale; none when nothing is installed.
std::optional<QString> switchTarget(const QStringList &installed);

} // namespace SpeechLocales

} // namespace tovra
