/*
 * Keeps the rows of a timeline as small entries, a kind and an index into the lines or the
 * messages, and turns a change of either list into an insertion at the end, a repaint of some rows
 * or, failing both, a new merge and a reset. m_times runs beside the lines and m_rowMatches beside
 * the rows, so a change of the lists has to bring them along. The search builds on the marks: the
 * focus gives tokens, the tokens mark rows, and the marks give the count, the position and the
 * steps. A followed list changes first and is reported afterwards, so m_segmentCount tells how
 * many lines have rows.
 */
#include "views/timelinemodel.h"

#include "core/base/uuidtext.h"

#include <algorithm>

namespace tovra {

namespace {

// Returned by reference into one of the two lists, because callers keep a pointer to the time
// while they compare; it holds only as long as that list is left unchanged.
const QDateTime &timeOf(const TimelineEntry &entry, const QList<TranscriptSegment> &segments,
                        const QList<ChatMessage> &chat)
{
    return entry.kind == TimelineEntry::Kind::Segment ? segments[entry.index].createdAt : chat[entry.index].createdAt;
}

} // namespace

TimelineModel::TimelineModel(QObject *parent)
    : QAbstractListModel(parent)
{}

QList<TimelineEntry> TimelineModel::merged(const QList<TranscriptSegment> &segments, const QList<ChatMessage> &chat)
{
    QList<TimelineEntry> entries;
    entries.reserve(segments.size() + chat.size());
    for (int i = 0; i < segments.size(); ++i)
        entries.append({TimelineEntry::Kind::Segment, i});
    for (int i = 0; i < chat.size(); ++i)
        entries.append({TimelineEntry::Kind::Message, i});
    std::stable_sort(entries.begin(), entries.end(), [&](const TimelineEntry &a, const TimelineEntry &b) {
        return timeOf(a, segments, chat) < timeOf(b, segments, chat);
    });
    return entries;
}

QString TimelineModel::segmentID(const TranscriptSegment &segment)
{
    return QStringLiteral("s-") + uuidText(segment.id);
}

QString TimelineModel::messageID(const ChatMessage &message)
{
    return QStringLiteral("m-") + uuidText(message.id);
}

void TimelineModel::setSegments(const QList<TranscriptSegment> &segments)
{
    // The comparison with the old lines makes sense only while the model reads its own list;
    // coming back from a followed list goes straight to a full assignment.
    if (m_segments == &m_ownSegments) {
        const auto old = m_ownSegments.size();
        // Lines appended after the others, which stay as they were: only they can be new rows.
        if (segments.size() > old && (old == 0 || segments[old - 1].id == m_ownSegments[old - 1].id)
            && std::equal(m_ownSegments.cbegin(), m_ownSegments.cend(), segments.cbegin())) {
            m_ownSegments = segments;
            // m_segmentCount still holds the old count here, and segmentsAppended() takes from it
            // where the new lines begin.
            segmentsAppended();
            return;
        }
        if (segments == m_ownSegments)
            return;
    }
    m_ownSegments = segments;
    m_segments = &m_ownSegments;
    segmentsAssigned();
}

void TimelineModel::followSegments(const QList<TranscriptSegment> &lines)
{
    m_segments = &lines;
    m_ownSegments.clear();
    segmentsAssigned();
}

// The list has grown already while m_segmentCount still counts the lines that have rows, so the
// new ones are [m_segmentCount, size). A list that did not grow cannot be an append and is taken
// as assigned anew.
void TimelineModel::segmentsAppended()
{
    const QList<TranscriptSegment> &segments = *m_segments;
    const auto old = m_segmentCount;
    if (segments.size() <= old) {
        segmentsAssigned();
        return;
    }
    // Lines that sort after the last row become rows at the end; any other order is a new merge.
    const QDateTime *last = m_entries.isEmpty() ? nullptr : &timeOf(m_entries.last(), segments, m_chat);
    bool after = true;
    // Each new line is held against the one before it, so the batch must be in time order itself
    // as well as start no earlier than the last row.
    for (auto i = old; i < segments.size() && after; ++i) {
        after = !last || !(segments[i].createdAt < *last);
        last = &segments[i].createdAt;
    }
    // Equal times put segments before messages, so a message at the end with the same time as a
    // new line makes it a full rebuild.
    if (after && !m_entries.isEmpty() && m_entries.last().kind == TimelineEntry::Kind::Message
        && !(m_chat[m_entries.last().index].createdAt < segments[old].createdAt))
        after = false;
    if (!after) {
        segmentsAssigned();
        return;
    }
    // The count and the times are brought up to date inside the insertion, so the new rows have
    // their session times when views hear of them.
    appendRows(TimelineEntry::Kind::Segment, old, segments.size(), [this, old] {
        m_segmentCount = m_segments->size();
        retime(old);
    });
}

void TimelineModel::segmentsEdited(qsizetype first, qsizetype last)
{
    // Clamped to lines that have rows: with 5 lines known, an edit of 3 to 8 becomes 3 to 4.
    first = std::max<qsizetype>(first, 0);
    last = std::min(last, m_segmentCount - 1);
    if (first > last)
        return;
    // Their rows, looked for from the end, where the lines edited while a meeting runs are (the
    // newest one's speaker, the last batch's corrections).
    int top = int(m_entries.size());
    int bottom = -1;
    for (qsizetype row = m_entries.size() - 1, left = last - first + 1; row >= 0 && left > 0; --row) {
        const TimelineEntry &e = m_entries[row];
        if (e.kind == TimelineEntry::Kind::Segment && e.index >= first && e.index <= last) {
            top = int(row);
            bottom = std::max(bottom, int(row));
            --left;
        }
    }
    if (bottom < 0)
        return;
    matchRows(top, bottom);
    Q_EMIT dataChanged(index(top), index(bottom));
    Q_EMIT searchChanged();
}

void TimelineModel::segmentsAssigned()
{
    const bool countChanged = m_segments->size() != m_segmentCount;
    m_segmentCount = m_segments->size();
    retime(0);
    rebuild();
    if (countChanged)
        Q_EMIT contentGrew();
}

void TimelineModel::setSessionStart(const QDateTime &start)
{
    if (start == m_sessionStart && start.isValid() == m_sessionStart.isValid())
        return;
    m_sessionStart = start;
    retime(0);
    Q_EMIT repaintNeeded();
}

// m_timing carries its state from line to line, so a start above 0 works only when it equals the
// number of lines timed so far; any other change has to begin at 0, with a fresh SessionTime.
void TimelineModel::retime(qsizetype from)
{
    if (from <= 0) {
        from = 0;
        m_timing = SessionTime(m_sessionStart);
        m_times.clear();
    }
    m_times.resize(from);
    for (qsizetype i = from; i < m_segmentCount; ++i)
        m_times.append(m_timing.next((*m_segments)[i]));
}

std::optional<double> TimelineModel::sessionTimeAt(int row) const
{
    if (row < 0 || row >= m_entries.size() || m_entries[row].kind != TimelineEntry::Kind::Segment)
        return std::nullopt;
    return m_times.value(m_entries[row].index);
}

void TimelineModel::setChat(const QList<ChatMessage> &chat)
{
    const auto old = m_chat.size();
    if (chat.size() == old) {
        if (chat == m_chat)
            return;
        // Only messages' texts or flags changed (a reply streaming): repaint those rows.
        bool sameIDs = true;
        // IDs and times must match place by place: a changed time could move a row, which a
        // repaint cannot show.
        for (int i = 0; i < chat.size() && sameIDs; ++i)
            sameIDs = chat[i].id == m_chat[i].id && chat[i].createdAt == m_chat[i].createdAt;
        if (sameIDs) {
            const bool lastTextChanged = old > 0 && chat.last().text != m_chat.last().text;
            const QList<ChatMessage> before = m_chat;
            // Replaced before the rows are announced, since rowsChangedFor() looks up the row and
            // matches its text in m_chat.
            m_chat = chat;
            for (int i = 0; i < chat.size(); ++i)
                if (!(chat[i] == before[i]))
                    rowsChangedFor(messageID(chat[i]));
            Q_EMIT searchChanged();
            if (lastTextChanged)
                Q_EMIT contentGrew();
            return;
        }
    }
    const bool lastTextChanged =
        (chat.isEmpty() ? QString() : chat.last().text) != (m_chat.isEmpty() ? QString() : m_chat.last().text);
    const bool countChanged = chat.size() != old;
    // Messages appended after the last row: insert only them.
    if (chat.size() > old && (old == 0 || chat[old - 1].id == m_chat[old - 1].id)) {
        const QDateTime *last = m_entries.isEmpty() ? nullptr : &timeOf(m_entries.last(), *m_segments, m_chat);
        bool after = true;
        // A message with the same time as the last row may still be appended, unlike a line,
        // because the merge puts it last in a tie anyway.
        for (auto i = old; i < chat.size() && after; ++i) {
            after = !last || !(chat[i].createdAt < *last);
            last = &chat[i].createdAt;
        }
        bool unchanged = true;
        for (auto i = 0; i < old && unchanged; ++i)
            unchanged = chat[i] == m_chat[i];
        if (after && unchanged) {
            appendRows(TimelineEntry::Kind::Message, old, chat.size(), [this, &chat] { m_chat = chat; });
            return;
        }
    }
    m_chat = chat;
    rebuild();
    if (countChanged || lastTextChanged)
        Q_EMIT contentGrew();
}

void TimelineModel::setVolatile(const QString &text)
{
    if (text == m_volatile)
        return;
    // The volatile line sits just after the entries and is in neither list, so its row number is
    // the entry count.
    const int row = int(m_entries.size());
    if (m_volatile.isEmpty()) {
        beginInsertRows({}, row, row);
        m_volatile = text;
        endInsertRows();
    } else if (text.isEmpty()) {
        beginRemoveRows({}, row, row);
        m_volatile.clear();
        endRemoveRows();
    } else {
        m_volatile = text;
        Q_EMIT dataChanged(index(row), index(row));
    }
    Q_EMIT contentGrew();
}

void TimelineModel::setSpeakerNames(const std::optional<SpeakerPalette::Names> &names)
{
    if (names == m_names)
        return;
    m_names = names;
    Q_EMIT repaintNeeded();
}

void TimelineModel::setSearchFocus(const std::optional<HistorySearch::Focus> &focus)
{
    if (focus.has_value() == m_focus.has_value()
        && (!focus || (focus->entryID == m_focus->entryID && focus->query == m_focus->query)))
        return;
    m_focus = focus;
    // Tokens first, then the marks of all rows from them, then the signals, whose receivers ask
    // for the count and the position.
    m_tokens = focus ? HistorySearch::tokens(focus->query) : QStringList();
    matchAllRows();
    Q_EMIT repaintNeeded();
    Q_EMIT searchChanged();
}

void TimelineModel::setHighlightID(const std::optional<QString> &id)
{
    if (id == m_highlight)
        return;
    m_highlight = id;
    Q_EMIT repaintNeeded();
}

TimelineModel::RowKind TimelineModel::rowKind(int row) const
{
    if (row >= m_entries.size())
        return RowKind::Volatile;
    return m_entries[row].kind == TimelineEntry::Kind::Segment ? RowKind::Segment : RowKind::Message;
}

const TranscriptSegment *TimelineModel::segmentAt(int row) const
{
    if (row < 0 || row >= m_entries.size() || m_entries[row].kind != TimelineEntry::Kind::Segment)
        return nullptr;
    return &(*m_segments)[m_entries[row].index];
}

const ChatMessage *TimelineModel::messageAt(int row) const
{
    if (row < 0 || row >= m_entries.size() || m_entries[row].kind != TimelineEntry::Kind::Message)
        return nullptr;
    return &m_chat[m_entries[row].index];
}

QString TimelineModel::idAt(int row) const
{
    if (const auto *s = segmentAt(row))
        return segmentID(*s);
    if (const auto *m = messageAt(row))
        return messageID(*m);
    if (row == m_entries.size() && !m_volatile.isEmpty())
        return volatileID;
    return {};
}

int TimelineModel::rowOf(const QString &id) const
{
    if (id == volatileID)
        return m_volatile.isEmpty() ? -1 : int(m_entries.size());
    std::optional<QUuid> uuid;
    if (id.startsWith(QLatin1String("s-")) || id.startsWith(QLatin1String("m-")))
        uuid = parseUUID(QStringView(id).mid(2));
    if (!uuid)
        return -1;
    const bool segment = id.startsWith(QLatin1Char('s'));
    // Newest rows are the ones asked for most (the end, the line being heard late in a meeting)
    // but a search target can be anywhere: a plain scan from the end.
    for (int row = int(m_entries.size()) - 1; row >= 0; --row) {
        const auto &e = m_entries[row];
        if (segment && e.kind == TimelineEntry::Kind::Segment && (*m_segments)[e.index].id == *uuid)
            return row;
        if (!segment && e.kind == TimelineEntry::Kind::Message && m_chat[e.index].id == *uuid)
            return row;
    }
    return -1;
}

QStringList TimelineModel::searchMatchIDs() const
{
    if (m_matches)
        return *m_matches;
    QStringList ids;
    ids.reserve(m_matchCount);
    // m_matchCount equals the number of marks set, so the scan can stop at the last match rather
    // than at the last row.
    for (size_t row = 0; row < m_rowMatches.size() && ids.size() < m_matchCount; ++row)
        if (m_rowMatches[row])
            ids.append(idAt(int(row)));
    m_matches = ids;
    return ids;
}

// m_rowMatches must already have a place for each row in the range. The count moves by the
// difference between the new and the old mark: from 1 to 0 takes one off and an equal mark adds
// nothing, so a row can be matched again without being counted twice.
void TimelineModel::matchRows(int first, int last)
{
    m_matches.reset();
    for (int row = std::max(first, 0); row <= last && row < int(m_entries.size()); ++row) {
        bool match = false;
        if (!m_tokens.isEmpty()) {
            // The history search's matching, so that the timeline finds what the history list found.
            const TimelineEntry &e = m_entries[row];
            const QString &text =
                e.kind == TimelineEntry::Kind::Segment ? (*m_segments)[e.index].text : m_chat[e.index].text;
            match = HistorySearch::containsAnyToken(text, m_tokens);
        }
        char &kept = m_rowMatches[size_t(row)];
        m_matchCount += int(match) - int(kept);
        kept = char(match);
    }
}

void TimelineModel::matchAllRows()
{
    m_rowMatches.assign(m_entries.size(), 0);
    m_matchCount = 0;
    if (!m_tokens.isEmpty())
        matchRows(0, int(m_entries.size()) - 1);
    // Needed here too: without tokens matchRows() is not called, and the cached ids of the last
    // query would stay.
    m_matches.reset();
}

std::optional<QString> TimelineModel::currentSearchTarget() const
{
    if (m_navTarget)
        return m_navTarget;
    if (m_focus && m_focus->entryID)
        return m_focus->entryID;
    return std::nullopt;
}

QString TimelineModel::searchPositionText() const
{
    // The target's place among the matches, counted over the rows' marks.
    int position = 0;
    if (const auto target = currentSearchTarget()) {
        const int row = rowOf(*target);
        // With marks 1, 0, 1, 1 and the target in row 2, one mark comes before it, so the position
        // is 2 and the text reads 2/3.
        if (row >= 0 && row < int(m_rowMatches.size()) && m_rowMatches[size_t(row)])
            position = int(std::count(m_rowMatches.cbegin(), m_rowMatches.cbegin() + row, char(1))) + 1;
    }
    return QStringLiteral("%1/%2").arg(position).arg(m_matchCount);
}

void TimelineModel::stepSearchNav(int step)
{
    const QStringList matches = searchMatchIDs();
    if (matches.isEmpty())
        return;
    const auto target = currentSearchTarget();
    const auto n = matches.size();
    const auto i = target ? matches.indexOf(*target) : -1;
    qsizetype next = -1;
    // In C++ the remainder of a negative number is not positive, so n is added before the second
    // remainder: from match 0 of 3 with step −1, −1 becomes 2, the last match.
    if (i >= 0)
        next = ((i + step) % n + n) % n;
    else
        next = step > 0 ? 0 : n - 1;
    const QString id = matches[next];
    // With a single match each further step lands on the same id, and then no signal goes out.
    if (m_navTarget == id)
        return;
    m_navTarget = id;
    Q_EMIT searchChanged();
    Q_EMIT searchNavTargetChanged(id);
}

int TimelineModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    return int(m_entries.size()) + (m_volatile.isEmpty() ? 0 : 1);
}

QVariant TimelineModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const int row = index.row();
    switch (role) {
    case EntryIDRole:
        return idAt(row);
    case KindRole:
        return int(rowKind(row));
    case HighlightedRole:
        return segmentAt(row) && m_highlight && *m_highlight == idAt(row);
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        if (const auto *s = segmentAt(row))
            return s->text;
        if (const auto *m = messageAt(row))
            return m->text;
        return m_volatile;
    default:
        return {};
    }
}

// Entries and marks change together between the two reset calls, since a mark belongs to a row
// number. The volatile line needs nothing here: rowCount() adds it after whatever entries there
// are.
void TimelineModel::rebuild()
{
    beginResetModel();
    m_entries = merged(*m_segments, m_chat);
    matchAllRows();
    endResetModel();
    Q_EMIT searchChanged();
}

void TimelineModel::appendRows(TimelineEntry::Kind kind, qsizetype from, qsizetype to,
                               const std::function<void()> &take)
{
    // When a volatile line is shown this is its row, so the new rows go in above it and it moves
    // down.
    const int first = int(m_entries.size());
    beginInsertRows({}, first, first + int(to - from) - 1);
    take();
    for (auto i = from; i < to; ++i)
        m_entries.append({kind, int(i)});
    m_rowMatches.resize(m_entries.size(), 0);
    matchRows(first, int(m_entries.size()) - 1);
    endInsertRows();
    Q_EMIT searchChanged();
    Q_EMIT contentGrew();
}

void TimelineModel::rowsChangedFor(const QString &id)
{
    const int row = rowOf(id);
    if (row < 0)
        return;
    matchRows(row, row);
    Q_EMIT dataChanged(index(row), index(row));
}

} // namespace tovra
