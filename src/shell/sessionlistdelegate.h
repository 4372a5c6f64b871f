#pragma once

#include <QFont>
#include <QStyledItemDelegate>

class QPainter;

namespace tovra {

class SessionListView;
struct SessionRow;
struct SidebarRow;

// How the rows of the sidebar's list look: their heights, and their painting from the rows and the
// view's state (the selection, the live state, the wrap-up running, the query the excerpts mark).
// Text is painted as plain text only. Main thread.
class SessionListDelegate final : public QStyledItemDelegate
{
public:
    explicit SessionListDelegate(SessionListView &view);

    // The fonts again, after a change of the text size.
    void refreshFonts();
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override;
    int rowHeight(const SidebarRow &row) const;
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paintMonth(QPainter &p, const QRect &r, const QPalette &pal, const SidebarRow &row) const;
    // The wrap-up button's square in a day header.
    QRect wrapUpRect(const QRect &r, const SidebarRow &row) const;

private:
    struct Metrics
    {
        QFont body, bodyMedium, caption, captionBold, caption2, caption2Bold, callout, calloutMedium, headline;
        // The line heights the rows' heights are made of (a long list asks them of every row).
        int bodyMediumLine = 0, captionLine = 0, caption2Line = 0, calloutLine = 0, calloutMediumLine = 0,
            headlineLine = 0;
    };
    struct SnippetLayout
    {
        QString text;
        int height = 0;
    };

    int width() const;
    // The height of a saved-session row's content.
    int historyRowHeight(const SessionRow &session) const;
    int textWidth(int leading, int trailing) const;
    // At most two lines of the excerpt; the rest is cut with "…".
    SnippetLayout snippetLayout(const QString &text, int width) const;
    void paintLive(QPainter &p, const QRect &r, const QPalette &pal) const;
    // A small busy ring, turned by the view's spin.
    void paintBusyRing(QPainter &p, const QRectF &ring, const QPalette &pal) const;
    void paintChevron(QPainter &p, int x, int centerY, bool expanded, const QFont &font, const QPalette &pal) const;
    void paintDay(QPainter &p, const QRect &r, const QPalette &pal, const SidebarRow &row, int index) const;
    void paintSession(QPainter &p, const QRect &r, const QPalette &pal, const SidebarRow &row) const;
    void paintHistoryRow(QPainter &p, const QRect &content, const QPalette &pal, const SessionRow &session) const;
    void paintSnippet(QPainter &p, const QRect &r, const QPalette &pal, const SidebarRow &row) const;

    SessionListView &m_view;
    Metrics m;
};

} // namespace tovra
