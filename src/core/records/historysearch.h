#pragma once

#include "core/records/transcriptsession.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <optional>

namespace tovra {

class SessionIndex;

// Full-text search over saved sessions. A query is cut into case-folded tokens; a session matches
// when every token occurs in its title, event title, attendees, summary, transcript lines or chat
// messages; a match reports how many lines and messages hold a token and up to three excerpts
// that lead to them. The same tokens mark matches for highlighting.
//
// Matching ignores case by Unicode simple case folding, scalar by scalar (fold), the same for the
// query's tokens and for the texts searched, so a query finds what it reads like, written as
// stored or in another case: "İ" finds "İ", "ΣΟΦΊΑΣ" finds "σοφίας", "ẞ" finds "ß", "ＡＢＣ" finds
// "ａｂｃ". A folded scalar has the UTF-16 length of the original, so every position found is a
// position in the original text (a lower-cased copy can be longer or shorter). Excerpts are cut
// and counted in user-perceived characters. Every view that searches a transcript matches here.
//
// Over records in memory it only scans (results, result); over the saved sessions it asks their
// index (fromIndex), which answers by the same rules from what it keeps of each session, and
// reads a file only where the index cannot tell. Pure functions; any thread.
namespace HistorySearch {

constexpr qsizetype snippetContext = 24;
constexpr qsizetype maxSnippets = 3;

// An excerpt that leads to one entry of a session.
struct Snippet
{
    QString entryID; // "s-" + segment UUID or "m-" + chat-message UUID (uuidText form)
    QString text;

    bool operator==(const Snippet &) const = default;
};

struct Result
{
    TranscriptSession session;
    qsizetype hitCount = 0; // lines plus chat messages holding at least one token
    QList<Snippet> snippets; // at most maxSnippets, lines before messages, each in stored order
};

// A result of a saved session as the index gives it: the session's id in place of its record.
struct Found
{
    QUuid id;
    qsizetype hitCount = 0;
    QList<Snippet> snippets;

    bool operator==(const Found &) const = default;
};

// Where the main window sends a session view: the entry to reveal and the query to highlight.
struct Focus
{
    std::optional<QString> entryID;
    QString query;

    bool operator==(const Focus &) const = default;
};
size_t qHash(const Focus &focus, size_t seed = 0);

// One marked occurrence, in code units of the text.
struct Mark
{
    qsizetype start = 0;
    qsizetype length = 0;

    bool operator==(const Mark &) const = default;
};

// Simple case folding of each scalar whose folded form keeps its UTF-16 length; others stay
// (CaseFold::fold).
QString fold(QStringView text);

// The query split at U+0020 and U+3000, empty ones dropped, each folded, in query order (repeats
// kept). Other blanks (a tab) stay inside a token. The index of saved sessions is searched with
// these too (SessionIndex::search).
QStringList tokens(const QString &query);

// The header fields searched: the title, the event title, the attendees and the summary, joined
// by spaces (entry 0 of what the index keeps of a session, SearchPostings).
QString header(const TranscriptSession &session);

// Whether the text holds a token (one of tokens()) by the folding above.
bool containsToken(QStringView text, QStringView token);
bool containsAnyToken(QStringView text, const QStringList &tokens);

// The matching sessions, in input order. With a non-empty prefilter, a session that has an entry
// there is first tested by plain substring tests of its entry for every token (folded, see
// prefilterText); one missing token drops it. Sessions without an entry are matched in full.
QList<Result> results(const QList<TranscriptSession> &sessions, const QString &query,
                      const QHash<QUuid, QString> &prefilter = {});

// One session against the tokens: nothing when a token is found nowhere. Matches in the header
// fields count no hits.
std::optional<Result> result(const TranscriptSession &session, const QStringList &tokens);

// The saved sessions of the index's folder that match the query, each as result() finds it over
// the session's record, in no particular order: from the index (SessionIndex::search), the
// sessions it cannot tell of from their files; every one from the files, read one at a time,
// when the index cannot answer (no index, or one not complete yet). `sessions`: those alone.
// Without `snippets`, the results from the index come without their excerpts (the hit counts,
// which are what the index reads fastest). Nothing when `stopped` says true; it is asked from
// the index's search threads too. The sessions whose texts the index has not read yet (a first
// build, SessionIndex::Found::unread) are matched in their files too, unless `unread` is given:
// then they are left out and set there, for a caller that says what is not searched yet and
// asks again once the index has read them. Blocking (the thread pool).
// How a session file the index cannot tell of is read, by its name in the index's folder: as the
// saved history reads it (HistoryStore::fileReader() in the program); nothing when it cannot be.
// Blocking; any thread.
using FileRead = std::function<std::optional<TranscriptSession>(const QString &fileName)>;
struct IndexQuery
{
    std::function<bool()> stopped;
    std::optional<QList<QUuid>> sessions;
    bool snippets = true;
    // None: each file read as SessionPersistence reads a session file (readStamped).
    FileRead read;
};
std::optional<QList<Found>> fromIndex(SessionIndex &index, const QString &query, const IndexQuery &how = {},
                                      QList<QUuid> *unread = nullptr);

// An excerpt around the first occurrence of the token (line feeds shown as spaces): `context`
// characters either side, "…" where it does not reach the text's start or end; the first
// 2 × `context` characters without "…" when the token does not occur.
QString snippet(const QString &text, const QString &token, qsizetype context = snippetContext);

// The occurrences to mark for the query, token by token in query order, each token's
// occurrences from the start without overlapping one another (those of different tokens may
// overlap). An occurrence that begins or ends inside a user-perceived character marks the whole
// character (the "e" of a decomposed "é" marks the "é").
QList<Mark> highlighted(const QString &text, const QString &query);

// A session's searched text for the prefilter: every searched field (the header, then each
// line's text, then each chat message's text), case-folded, joined by spaces; the index of saved
// sessions stores it too. A token never holds a space, so each of its occurrences in a field is
// one here: the prefilter never drops a session that would match.
QString prefilterText(const TranscriptSession &session);

} // namespace HistorySearch

} // namespace tovra
