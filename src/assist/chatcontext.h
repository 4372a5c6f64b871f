#pragma once

#include "core/records/chatmessage.h"
#include "core/settings/options.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tovra {

// The user text of one question in the chat about a transcript: a context body (the end of the
// transcript cut to a character budget, or, for the on-device model and its small window, a
// meeting summary, the utterances that share words with the question and the latest utterances)
// inside a fixed frame of the meeting subject, the earlier exchange and the question. Every text
// exists in Japanese and in English (`english`: the recognition locale begins with "en").
//
// Lengths, budgets and cut positions are user-perceived characters. Pure functions; any thread.
namespace ChatContext {

// The characters of context a question may carry to the backend that answers it, by the budget
// class of its row of BackendTable: the on-device model's window less the system text (never under
// 400), a server's (a local model, an OpenAI-compatible server) 24000, a hosted API's 100000; a
// non-zero `contextCharLimit` replaces the latter two (at least 500, and at most 24000 for the
// servers).
qsizetype budget(AIBackend effectiveBackend, qint64 contextCharLimit, const QString &systemText);

// The search keys of a question, each once, in no particular order: its lower-case tokens of at
// least two characters, and every window of three consecutive characters that holds no blank,
// line break, punctuation or symbol and at least one kanji, katakana or ASCII letter or digit.
QStringList questionKeys(const QString &question);

// The context body for the on-device model: the clipped summary, the oldest segments that contain
// a key (within half of the room the summary leaves), the newest segments that still fit, under
// their headings; the empty-transcript text when none of the three has anything.
QString composeOnDeviceContext(const std::optional<QString> &summary, const QStringList &segments,
                               const QString &question, qsizetype budget, bool english);

// The context body for every other backend: the last `budget` characters of the transcript behind
// a truncation marker when it is longer; the empty-transcript text for an empty transcript.
QString clippedTranscript(const QString &text, qsizetype budget, bool english);

// The whole user text: introduction, subject, transcript heading, context, the last
// 2 × maxHistoryTurns finished non-empty messages (each cut to historyClip characters), and the
// question.
QString composePrompt(const QString &contextBody, const QString &question, const QList<ChatMessage> &priorMessages,
                      qsizetype maxHistoryTurns, qsizetype historyClip, const QString &subject, bool english);

} // namespace ChatContext
} // namespace tovra
