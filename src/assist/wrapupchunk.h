#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace tovra {

// Text helpers of the summaries, the wrap-ups and the chat context: transcripts packed into
// chunks of whole lines, lists of short texts trimmed and de-duplicated, texts clipped at a
// Japanese full stop or with "…", and the correction glossary read as replacements and preferred
// spellings.
//
// Lengths and limits are user-perceived characters (a carriage return before a line feed is one
// character, so it does not end a line). Texts compare equal when canonically equivalent.
// Pure functions; any thread.
namespace WrapUpChunk {

// The glossary, in the order of its lines.
struct Glossary
{
    QList<QPair<QString, QString>> pairs; // replace first by second
    QStringList terms; // whole lines that give no usable pair: preferred spellings

    bool operator==(const Glossary &) const = default;
};

// The text's non-empty lines (not trimmed) packed in order into chunks joined by line feeds, each
// at most `limit` characters long unless it is a single longer line, which is never cut.
QStringList chunks(const QString &text, qsizetype limit);

// The texts trimmed of blanks and line breaks, without empty ones and without repeats (the first
// occurrence kept), in their order.
QStringList dedupe(const QStringList &texts);

// The text itself when it has at most `limit` characters; otherwise its first `limit`
// characters, ended at the last "。" among them when that stands past half the limit, else
// followed by "…".
QString clip(const QString &text, qsizetype limit);

// One entry per non-blank line: a pair when the line splits at its separator ("→", else "=>",
// else "->", the first that occurs, at its first occurrence) into two different, non-empty sides;
// otherwise the trimmed line as a term.
Glossary parseGlossary(const QString &glossary);

// The to-dos of an earlier wrap-up's to-do section that are handed on to today's: its "- " lines
// of at least 5 characters (after the dash and the blanks around it), in order, except those whose
// first 8 characters occur in one of today's to-dos (exact comparison), each ending in a
// continuation tag: its own when it has one ("(… から継続)", "（継続）", "(carried over …)"),
// else one naming the earlier day's label. At most maxItems of them.
QStringList carryOver(const QString &priorTodoSection, const QStringList &todayItems, const QString &priorLabel,
                      bool english, qsizetype maxItems);

} // namespace WrapUpChunk

} // namespace tovra
