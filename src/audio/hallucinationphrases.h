#pragma once

#include <QString>
#include <QStringList>

namespace tovra {

// Phrases that Whisper models produce from silence or noise (the closing lines of videos they
// were trained on); a text that is one of them, give or take a few characters, is dropped.
namespace HallucinationPhrases {

const QStringList &ja();
const QStringList &en();

// Lower case, trimmed, without the punctuation and spaces that vary between outputs.
QString normalizeForMatch(const QString &text);

// Whether the text is a known phrase, or holds one with at most four characters (user-perceived
// characters) more. The language code picks the list: "en…" English, "ja…" Japanese, any other
// both (Japanese first).
bool isHallucination(const QString &text, const QString &language);

} // namespace HallucinationPhrases

} // namespace tovra
