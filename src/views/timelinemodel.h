#pragma once

#include "core/records/chatmessage.h"
#include "core/records/historysearch.h"
#include "core/records/sessiontime.h"
#include "core/records/transcriptsegment.h"
#include "views/speakerpalette.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace tovra {

// One row of a transcript timeline: a finalized line or a chat message.
struct TimelineEntry
{
    enum class Kind { Segment, Message };
    Kind kind = Kind::Segment;
    int index = 0; // in the segments or in the chat

    bool operator==(const TimelineEntry &) const = default;
};

// The rows of a transcript timeline: the segments and the chat merged by creation time (a
// stable sort, segments before messages at equal times), then the line still being recognised
// when there is one. Rows are named by entry ids ("s-"/"m-" and the upper-case UUID; "volatile"
// for the last line), the names the history search hands over. It also holds the search: the
// focus given by the host, the ids that match its query and the target the user stepped to.
//
// Appending lines or messages that sort after the last row, and a change of the last message's
// text, touch only those rows, so a long meeting that keeps growing is never laid out anew.
//
// The lines are either handed over as a value (setSegments: the model keeps them and finds what
// changed itself) or read in place from their owner's list (followSegments: the live session's,
// which says each change of it), so that a line appended to a long list costs only that line.
class TimelineModel final : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role { EntryIDRole = Qt::UserRole + 1, KindRole, HighlightedRole };
    enum class RowKind { Segment, Message, Volatile };

    static inline const QString volatileID = QStringLiteral("volatile");

    explicit TimelineModel(QObject *parent = nullptr);

    // The merged order of segments and messages.
    static QList<TimelineEntry> merged(const QList<TranscriptSegment> &segments, const QList<ChatMessage> &chat);
    static QString segmentID(const TranscriptSegment &segment);
    static QString messageID(const ChatMessage &message);

    void setSegments(const QList<TranscriptSegment> &segments);
    // The lines from now on read in place from `lines`, never copied. Their owner keeps the list
    // for as long as the model reads it (until the next setSegments or followSegments) and,
    // right after each change of it, tells the model what it was through one of the three calls
    // below.
    void followSegments(const QList<TranscriptSegment> &lines);
    void followSegments(const QList<TranscriptSegment> &&) = delete;
    // Lines appended at the end of the followed list.
    void segmentsAppended();
    // The followed lines from `first` to `last` edited in place: their texts, speakers or
    // corrections; their times, creation and order stay.
    void segmentsEdited(qsizetype first, qsizetype last);
    // The followed list assigned as a whole.
    void segmentsAssigned();
    // The session's start, from which the lines' times are counted (SessionTime).
    void setSessionStart(const QDateTime &start);
    void setChat(const QList<ChatMessage> &chat);
    void setVolatile(const QString &text);
    void setSpeakerNames(const std::optional<SpeakerPalette::Names> &names);
    void setSearchFocus(const std::optional<HistorySearch::Focus> &focus);
    // The row to mark (a segment's id; message rows are never marked).
    void setHighlightID(const std::optional<QString> &id);

    const QList<TranscriptSegment> &segments() const { return *m_segments; }
    const QList<ChatMessage> &chat() const { return m_chat; }
    const QString &volatileText() const { return m_volatile; }
    const std::optional<SpeakerPalette::Names> &speakerNames() const { return m_names; }
    const std::optional<HistorySearch::Focus> &searchFocus() const { return m_focus; }
    const std::optional<QString> &highlightID() const { return m_highlight; }
    const QList<TimelineEntry> &entries() const { return m_entries; }
    int entryCount() const { return int(m_entries.size()); }

    RowKind rowKind(int row) const;
    const TranscriptSegment *segmentAt(int row) const;
    // The time of a line's row from the session's start; nothing for other rows and untimed lines.
    std::optional<double> sessionTimeAt(int row) const;
    const ChatMessage *messageAt(int row) const;
    QString idAt(int row) const;
    // The row of an entry id, or −1.
    int rowOf(const QString &id) const;

    // Search: the ids whose text holds at least one token of the focus's query, in row order
    // (assistant messages included, the volatile line never). Whether a row matches is kept per
    // row and found again only for the rows that change.
    QStringList searchMatchIDs() const;
    int searchMatchCount() const { return m_matchCount; }
    // The stepped-to target, else the focus's entry id.
    std::optional<QString> currentSearchTarget() const;
    const std::optional<QString> &searchNavTarget() const { return m_navTarget; }
    // "position/total"; the position is 0 when the target is not among the matches.
    QString searchPositionText() const;
    // Moves the target by step (−1 or +1) among the matches, wrapping; from outside the matches
    // +1 goes to the first and −1 to the last. Nothing without matches.
    void stepSearchNav(int step);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

Q_SIGNALS:
    void searchNavTargetChanged(const QString &id);
    void searchChanged();
    // The number of entries changed, the volatile text changed or the last message's text
    // changed: what a following timeline keeps at its end.
    void contentGrew();
    // Only the look of rows changed (search marks, speaker names, the highlight): their heights
    // stay.
    void repaintNeeded();

private:
    void rebuild();
    // Rows at the end for the lines or messages [from, to), which `take` makes the model's.
    void appendRows(TimelineEntry::Kind kind, qsizetype from, qsizetype to, const std::function<void()> &take);
    void rowsChangedFor(const QString &id);
    // Whether the rows [first, last] match the search's tokens, found again.
    void matchRows(int first, int last);
    void matchAllRows();
    // The lines' times again from the line `from` on (0: all of them).
    void retime(qsizetype from);

    QList<TranscriptSegment> m_ownSegments; // the lines handed over as a value
    const QList<TranscriptSegment> *m_segments = &m_ownSegments; // those, or the followed owner's
    qsizetype m_segmentCount = 0; // the lines the rows take in (a followed list may be ahead until told)
    QDateTime m_sessionStart;
    QList<std::optional<double>> m_times; // one per segment
    SessionTime m_timing{QDateTime()}; // after the last segment
    QList<ChatMessage> m_chat;
    QString m_volatile;
    std::optional<SpeakerPalette::Names> m_names;
    std::optional<HistorySearch::Focus> m_focus;
    std::optional<QString> m_highlight;
    std::optional<QString> m_navTarget;
    QList<TimelineEntry> m_entries;
    QStringList m_tokens; // of the focus's query
    std::vector<char> m_rowMatches; // beside m_entries: whether the row's text holds a token
    int m_matchCount = 0;
    mutable std::optional<QStringList> m_matches; // searchMatchIDs() until the rows or the query change
};

} // namespace tovra
