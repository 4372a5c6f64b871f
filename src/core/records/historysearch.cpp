/*
 * Finds the sessions that hold every word of a query in their header fields, transcript or chat,
 * and supplies hit counts, excerpts and highlight ranges. tokens() splits and folds the query
 * once; find() compares these folded keys with unfolded text, folding the text as it goes.
 * results() scans sessions in memory, while fromIndex() asks a SessionIndex and reads files only
 * for what the index leaves open. Both judge a session they hold in full through result(), so the
 * words may be spread over different entries of it.
 */
#include "core/records/historysearch.h"

#include "core/base/hashing.h"
#include "core/base/uuidtext.h"
#include "core/records/sessionindex.h"
#include "core/records/sessionpersistence.h"
#include "core/text/casefold.h"
#include "core/text/graphemes.h"

#include <QDir>
#include <QFileInfo>
#include <QTextBoundaryFinder>

namespace tovra::HistorySearch {

QString fold(QStringView text)
{
    return CaseFold::fold(text);
}

namespace {

// Whether the text, folded, holds the folded key at `i`.
inline bool matchesAt(QStringView text, qsizetype i, QStringView key)
{
    // The key must arrive folded, as only the text side is folded here. Each side advances by
    // whole scalars, so a surrogate pair is compared as one character.
    qsizetype t = i;
    qsizetype k = 0;
    while (k < key.size()) {
        if (t >= text.size())
            return false;
        qsizetype textUnits = 0;
        qsizetype keyUnits = 0;
        if (CaseFold::scalar(CaseFold::scalarAt(text, t, textUnits)) != CaseFold::scalarAt(key, k, keyUnits))
            return false;
        t += textUnits;
        k += keyUnits;
    }
    return true;
}

// The first position at or after `from` where the text, folded, holds the folded key; -1 when
// there is none. The match is key.size() code units long.
qsizetype find(QStringView text, QStringView key, qsizetype from = 0)
{
    // Negative when the key is longer than the text; neither loop below then accepts a position.
    const qsizetype last = text.size() - key.size();
    if (key.isEmpty())
        return from <= text.size() ? from : -1;
    const char16_t first = key[0].unicode();
    if (first >= 0x3000 && first < 0xA000) {
        // Nothing folds into these, so candidates are the unit itself: let the vectorised
        // search find them.
        for (qsizetype i = text.indexOf(QChar(first), from); i >= 0 && i <= last;
             i = text.indexOf(QChar(first), i + 1)) {
            if (matchesAt(text, i, key))
                return i;
        }
        return -1;
    }
    for (qsizetype i = from; i <= last; ++i) {
        const char16_t unit = text[i].unicode();
        // An ASCII unit is settled by its first comparison: "Q" (0x51) plus 0x20 is "q" (0x71).
        // Other characters may fold to a different unit, even to ASCII, as the Kelvin sign U+212A
        // does in Unicode case folding, so they go on to matchesAt().
        if (unit < 0x80) {
            if ((unit >= u'A' && unit <= u'Z' ? unit + 0x20 : unit) != first)
                continue;
        } else if (unit >= 0x3000 && unit < 0xA000) {
            continue; // folds to itself, and `first` is none of these
        } else if (QChar::isLowSurrogate(unit) && i > 0 && QChar::isHighSurrogate(text[i - 1].unicode())) {
            continue; // the second half of a pair
        }
        if (matchesAt(text, i, key))
            return i;
    }
    return -1;
}

bool contains(QStringView text, QStringView key)
{
    return find(text, key) >= 0;
}

// Whether every code unit of the text is a user-perceived character of its own: printable ASCII,
// CJK punctuation, kana, ideographs and full-width forms, none of which joins its neighbours.
bool everyUnitIsACharacter(QStringView text)
{
    // The gaps between the ranges matter: U+3099 and U+309A are combining voiced marks, and
    // combining tone marks start at U+302A. Text with one of them, or with a control character,
    // takes the slower path in excerpt().
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x20 && u <= 0x7E) || (u >= 0x3000 && u <= 0x3029) || (u >= 0x3041 && u <= 0x3096)
            || (u >= 0x309B && u <= 0x30FF) || (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x4E00 && u <= 0x9FFF)
            || (u >= 0xFF01 && u <= 0xFF5E);
    });
}

// [from, to) of the text, with "…" where it does not reach the text's start or end.
QString cutOut(const QString &text, qsizetype from, qsizetype to)
{
    // Two more than the stretch itself, for an ellipsis at either end.
    QString cut;
    cut.reserve(to - from + 2);
    if (from > 0)
        cut += u'…';
    cut += QStringView(text).sliced(from, to - from);
    if (to < text.size())
        cut += u'…';
    return cut;
}

// The excerpt around [start, end) of the text, which has its line feeds replaced.
QString excerpt(const QString &text, qsizetype start, qsizetype end, qsizetype context)
{
    if (everyUnitIsACharacter(text)) {
        // Every position is a boundary: the same cut, counted in code units.
        return cutOut(text, std::max<qsizetype>(start - context, 0), std::min(end + context, text.size()));
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    // A match can start or end inside a character, for instance before a combining mark. It is
    // first widened to whole characters, and the context is counted from there.
    finder.setPosition(start);
    qsizetype from = finder.isAtBoundary() ? start : finder.toPreviousBoundary();
    for (qsizetype i = 0; i < context && from > 0; ++i) {
        finder.setPosition(from);
        from = finder.toPreviousBoundary();
    }
    // The finder answers -1 when there is no further boundary; that becomes the start of the text
    // here and its end in the last line.
    from = std::max<qsizetype>(from, 0);
    finder.setPosition(end);
    qsizetype to = finder.isAtBoundary() ? end : finder.toNextBoundary();
    for (qsizetype i = 0; i < context && to >= 0 && to < text.size(); ++i) {
        finder.setPosition(to);
        to = finder.toNextBoundary();
    }
    return cutOut(text, from, to < 0 ? text.size() : to);
}

QString snippetForKey(const QString &text, const QString &key, qsizetype context)
{
    QString flat = text;
    if (flat.contains(u'\n'))
        flat.replace(u'\n', u' ');
    const qsizetype at = find(flat, key);
    // A key that does not occur gives the beginning of the text, twice the context long.
    if (at < 0)
        return Graphemes::leading(flat, context * 2);
    return excerpt(flat, at, at + key.size(), context);
}

} // namespace

size_t qHash(const Focus &focus, size_t seed)
{
    size_t h = seed;
    hashCombine(h, focus.entryID);
    hashCombine(h, focus.query);
    return h;
}

QString header(const TranscriptSession &session)
{
    QStringList parts{session.title, session.eventTitle.value_or(QString())};
    if (session.attendees)
        parts.append(*session.attendees);
    if (session.summary)
        parts.append(*session.summary);
    // Keys from tokens() contain no space, so none can match across the seam between two fields.
    return parts.join(u' ');
}

QStringList tokens(const QString &query)
{
    QStringList found;
    const QString folded = CaseFold::fold(query);
    qsizetype start = 0;
    // Runs one step past the end, so that the last word is closed by the same code as the others.
    // "ABC  会議" gives "abc" and "会議"; the empty stretch between the two spaces is dropped by the
    // length test.
    for (qsizetype i = 0; i <= folded.size(); ++i) {
        if (i < folded.size() && folded.at(i) != u' ' && folded.at(i) != u'\u3000')
            continue;
        if (i > start)
            found.append(folded.mid(start, i - start));
        start = i + 1;
    }
    return found;
}

bool containsToken(QStringView text, QStringView token)
{
    return contains(text, token);
}

bool containsAnyToken(QStringView text, const QStringList &tokens)
{
    return std::any_of(tokens.cbegin(), tokens.cend(), [text](const QString &token) { return contains(text, token); });
}

std::optional<Result> result(const TranscriptSession &session, const QStringList &keys)
{
    const QString head = header(session);
    // Each key must occur somewhere, but not all in the same place. The header and the transcript
    // are tried before the chat, and the first key found nowhere rejects the session before any
    // excerpt is made.
    for (const QString &key : keys) {
        if (contains(head, key))
            continue;
        const bool inSegments = std::any_of(session.segments.cbegin(), session.segments.cend(),
                                            [&key](const TranscriptSegment &s) { return contains(s.text, key); });
        if (inSegments)
            continue;
        const bool inChat = std::any_of(session.chat.cbegin(), session.chat.cend(),
                                        [&key](const ChatMessage &m) { return contains(m.text, key); });
        if (!inChat)
            return std::nullopt;
    }

    Result found{session, 0, {}};
    // Counts entries, not occurrences: the first key found in an entry supplies its excerpt, and
    // the return keeps a second key from counting it again. Counting goes on after the excerpts
    // are full. A session that matches only in its header is a result with 0 hits.
    const auto visit = [&keys, &found](const QString &text, QStringView prefix, const QUuid &id) {
        for (const QString &key : keys) {
            if (!contains(text, key))
                continue;
            ++found.hitCount;
            if (found.snippets.size() < maxSnippets)
                found.snippets.append({prefix.toString() + uuidText(id), snippetForKey(text, key, snippetContext)});
            return;
        }
    };
    // Transcript before chat, so chat excerpts only get the places the transcript leaves free.
    for (const TranscriptSegment &segment : session.segments)
        visit(segment.text, u"s-", segment.id);
    for (const ChatMessage &message : session.chat)
        visit(message.text, u"m-", message.id);
    return found;
}

QList<Result> results(const QList<TranscriptSession> &sessions, const QString &query,
                      const QHash<QUuid, QString> &prefilter)
{
    QList<Result> found;
    const QStringList keys = tokens(query);
    if (keys.isEmpty() || sessions.isEmpty())
        return found;
    for (const TranscriptSession &session : sessions) {
        if (!prefilter.isEmpty()) {
            const auto entry = prefilter.constFind(session.id);
            // A session without an entry is not skipped but searched in full.
            if (entry != prefilter.cend()) {
                // A plain, case-sensitive comparison, which works only because the entry is
                // expected to be folded as prefilterText() does it. It can only rule a session
                // out; result() still decides and counts.
                const bool all = std::all_of(keys.cbegin(), keys.cend(),
                                             [&entry](const QString &key) { return entry->contains(key); });
                if (!all)
                    continue;
            }
        }
        if (std::optional<Result> one = result(session, keys))
            found.append(std::move(*one));
    }
    return found;
}

namespace {

Found foundOf(const TranscriptSession &session, const Result &result)
{
    return {session.id, result.hitCount, result.snippets};
}

// The session files of the folder (the names loadAll() reads), or those of `sessions`.
QStringList sessionFiles(const QString &folder, const std::optional<QList<QUuid>> &sessions)
{
    if (sessions) {
        QStringList names;
        // The names are not checked against the disk; one that cannot be read is passed over by
        // the loop in fromIndex().
        for (const QUuid &id : *sessions)
            names.append(SessionPersistence::fileName(id));
        return names;
    }
    QStringList names;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        if (QFileInfo(name).suffix() == u"json")
            names.append(name);
    }
    return names;
}

} // namespace

std::optional<QList<Found>> fromIndex(SessionIndex &index, const QString &query, const IndexQuery &how,
                                      QList<QUuid> *unread)
{
    // Cleared before the first return, so the caller never sees ids from an earlier query.
    if (unread)
        unread->clear();
    const std::function<bool()> &stopped = how.stopped;
    QList<Found> found;
    const QStringList keys = tokens(query);
    if (keys.isEmpty())
        return found;
    SessionIndex::SearchOptions options;
    options.sessions = how.sessions;
    options.entries = how.snippets ? maxSnippets : 0;
    options.stopped = stopped;
    // The index hands back the position of the matching key, not its text, so the keys must keep
    // their order until the search is over.
    options.excerpt = [&keys](const QString &text, qsizetype token) {
        return snippetForKey(text, keys.at(token), snippetContext);
    };
    const std::optional<SessionIndex::Found> answer = index.search(keys, options);
    // Asked before the answer is used: a missing answer leads to reading the whole folder below,
    // which a stopped search must not begin.
    const bool halted = stopped && stopped();
    if (halted)
        return std::nullopt;
    QStringList files;
    if (answer) {
        found.reserve(answer->hits.size());
        for (const SessionIndex::Hit &hit : answer->hits) {
            Found one{hit.id, hit.hitCount, {}};
            one.snippets.reserve(hit.entries.size());
            for (const SessionIndex::Hit::Entry &entry : hit.entries)
                one.snippets.append({entry.entryID, entry.text});
            found.append(std::move(one));
        }
        for (const QUuid &id : answer->unknown)
            files.append(SessionPersistence::fileName(id));
        // A caller that passes a list gets these sessions back unsearched; without a list they are
        // read here, and the result is complete but slower.
        if (unread) {
            *unread = answer->unread;
        } else {
            for (const QUuid &id : answer->unread)
                files.append(SessionPersistence::fileName(id));
        }
    } else {
        // The index gave no answer at all, so every session file in question is read.
        files = sessionFiles(index.folder(), how.sessions);
    }
    QByteArray buffer;
    const auto readStamped = [&index, &buffer](const QString &name) -> std::optional<TranscriptSession> {
        tovra::Result<SessionPersistence::StampedSession> file =
            SessionPersistence::readStamped(index.folder() + u'/' + name, buffer);
        if (!file)
            return std::nullopt;
        return std::move(file).value().session;
    };
    const FileRead readFile = how.read ? how.read : FileRead(readStamped);
    // Of two files of one session, the session's file is searched, never its copy
    // (SessionIndex::isSessionFile); the file read of each session, and its result's place.
    QHash<QUuid, std::pair<QString, qsizetype>> read;
    for (const QString &name : std::as_const(files)) {
        if (stopped && stopped())
            return std::nullopt;
        const std::optional<TranscriptSession> file = readFile(name);
        // The id inside the file counts, not the one its name suggests, so a file of a session
        // that was not asked for is dropped here.
        if (!file || (how.sessions && !how.sessions->contains(file->id)))
            continue;
        const TranscriptSession &session = *file;
        const auto earlier = read.constFind(session.id);
        if (earlier != read.cend() && !SessionIndex::isSessionFile(session.id, name, earlier->first))
            continue;
        std::optional<Result> one = result(session, keys);
        // -1 stands for a session that was read but has no result.
        qsizetype at = earlier != read.cend() ? earlier->second : -1;
        if (at >= 0 && one) {
            found[at] = foundOf(session, *one);
        } else if (at >= 0) {
            found.removeAt(at);
            // The results behind the removed one move up. With place 2 removed, a stored 5 becomes
            // 4 and a stored 1 stays.
            for (auto &place : read) {
                if (place.second > at)
                    --place.second;
            }
            at = -1;
        } else if (one) {
            at = found.size();
            found.append(foundOf(session, *one));
        }
        // Recorded even without a match, so that a copy met later is not searched in place of the
        // session's own file.
        read.insert(session.id, {name, at});
    }
    return found;
}

QString snippet(const QString &text, const QString &token, qsizetype context)
{
    return snippetForKey(text, fold(token), context);
}

QList<Mark> highlighted(const QString &text, const QString &query)
{
    QList<Mark> marks;
    const QStringList keys = tokens(query);
    if (keys.isEmpty())
        return marks;
    // A match that begins or ends inside a user-perceived character marks the whole character,
    // as the search counts it; the matches of one key inside one character make one mark.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const auto before = [&finder, &text](qsizetype position) {
        // The two ends of the text are boundaries already and need no finder.
        if (position <= 0 || position >= text.size())
            return position;
        finder.setPosition(position);
        return finder.isAtBoundary() ? position : std::max<qsizetype>(finder.toPreviousBoundary(), 0);
    };
    const auto after = [&finder, &text](qsizetype position) {
        if (position <= 0 || position >= text.size())
            return position;
        finder.setPosition(position);
        return finder.isAtBoundary() ? position : std::min<qsizetype>(finder.toNextBoundary(), text.size());
    };
    for (const QString &key : keys) {
        const qsizetype first = marks.size();
        // The search resumes behind the match, so matches of one key do not overlap: "aa" in
        // "aaaa" is found at 0 and 2. Keys are never empty, so each round moves forward.
        for (qsizetype at = find(text, key); at >= 0; at = find(text, key, at + key.size())) {
            const qsizetype start = before(at);
            const qsizetype end = after(at + key.size());
            // Only marks of the same key are joined. If the last one covers [0, 3) and the next
            // match widens to the same character, its start 0 lies before 3 and the mark is
            // extended rather than doubled.
            if (marks.size() > first && marks.last().start + marks.last().length > start)
                marks.last().length = end - marks.last().start;
            else
                marks.append({start, end - start});
        }
    }
    // The marks are grouped by key in query order, not sorted by position, and those of different
    // keys may overlap.
    return marks;
}

QString prefilterText(const TranscriptSession &session)
{
    // Covers the same fields as result(). A field left out here would make results() drop sessions
    // that match only in it.
    QStringList parts{header(session)};
    parts.reserve(1 + session.segments.size() + session.chat.size());
    for (const TranscriptSegment &segment : session.segments)
        parts.append(segment.text);
    for (const ChatMessage &message : session.chat)
        parts.append(message.text);
    return CaseFold::fold(parts.join(u' '));
}

} // namespace tovra::HistorySearch
