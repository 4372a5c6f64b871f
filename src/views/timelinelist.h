#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <QList>
#include <QUrl>
#include <QUuid>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QTextLayout;

namespace tovra {

class AppSettings;
class MarkdownLayout;
class TimelineModel;
struct ChatMessage;

// The scrolled rows of a transcript timeline, painted here: a line with its speaker chip, time
// and correction mark; a chat message in its bubble (questions at the trailing side as typed,
// answers at the leading side in reduced Markdown by the Markdown view's rules); the line being
// recognised. Only the rows in view are painted; the height of each row is measured once per
// width and kept with the text it was measured for, so appending a row measures that row alone
// and a row told as changed lays its text out again only when the text is another (a speaker
// labelled, a correction mark: its header alone).
class TimelineListView final : public QAbstractScrollArea
{
    Q_OBJECT

public:
    static constexpr int inset = 16; // around the rows
    static constexpr int rowGap = 12;
    static constexpr int bubblePadding = 10; // inside a message's bubble
    static constexpr int bubbleSideRoom = 48; // beside a bubble at its widest

    TimelineListView(const AppSettings &settings, TimelineModel &model, QWidget *parent = nullptr);
    ~TimelineListView() override;

    TimelineModel &model() const { return m_model; }
    // The top edge of the rows (room for the suggestion strip over them).
    void setTopMargin(int margin);
    int topMargin() const { return m_topMargin; }

    // Geometry of the content, in content coordinates.
    int contentHeight() const;
    QRect rowRect(int row) const;
    int rowAt(int contentY) const;
    // The row whose rectangle holds the centre of the visible area (or the nearest row).
    int centreRow() const;
    // The distance from the bottom of the visible area to the bottom of the content.
    int distanceToEnd() const;

    void scrollToEnd();
    void scrollToCentre(int row);

    // The address of the answer's link under a point of the viewport, as the answer wrote it.
    std::optional<QString> linkAt(const QPoint &pos) const;
    // Where a line's speaker chip is drawn, in content coordinates; empty without a speaker.
    QRect chipRect(int row) const;
    // The rows of an answer's text as its bubble lays them out; null for other rows.
    const MarkdownLayout *answerLayout(int row) const;

Q_SIGNALS:
    // A link of an answer was clicked; the host decides whether it may be opened.
    void linkActivated(const QUrl &url);
    // The offset or the content's height changed.
    void geometryChanged(int offset, int distance);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // A line's text as laid out for its row's height: what it was measured for and how tall it
    // was (−1: not measured, or not a line's row), and the layout itself while it is kept for
    // painting (the rows measured or painted last), so that a row is shaped once, not at each
    // repaint.
    struct LaidText
    {
        QString text;
        int height = -1;
        std::shared_ptr<QTextLayout> layout;
        unsigned kept = 0; // the keeping of the layout, in m_keptLayouts
    };
    // The fonts the rows are measured in, made once per text size or font.
    struct Fonts
    {
        QFont title3;
        QFont volatileFont;
        int captionHeight = 0;
        int headerHeight = 0;
    };
    const Fonts &fonts() const;
    int measure(int row, int width, LaidText &laid) const;
    // The row's layout is kept for painting, the layouts kept longest ago let go beyond a bound.
    void keepLayout(int row) const;
    // The kept layouts' rows after rows inserted (count > 0) or removed (count < 0) at first.
    void shiftKeptLayouts(int first, int count);
    int headerHeight() const;
    void remeasureAll();
    void remeasure(int first, int last);
    void updateTops(int from);
    void updateScrollBar();
    void notifyGeometry();
    void paintRow(QPainter &painter, int row, const QRect &rect) const;
    struct LaidMessage;
    std::unique_ptr<LaidMessage> layMessage(const ChatMessage &message, const QRect &rect) const;
    // An answer's text laid out for a bubble whose text is at most maxWidth wide and at least
    // minWidth (its label).
    struct Answer
    {
        std::unique_ptr<MarkdownLayout> layout;
        int maxWidth = -1;
        int minWidth = -1;
        int width = 0;
    };
    const Answer &answerFor(const ChatMessage &message, int maxWidth, int minWidth) const;
    // The answers' rows are built again (a new text size or palette).
    void rebuildAnswers();

    const AppSettings &m_settings;
    TimelineModel &m_model;
    int m_topMargin = 0;
    int m_width = -1;
    std::vector<int> m_heights;
    mutable std::vector<LaidText> m_texts; // beside m_heights
    // The rows whose layouts are kept, the oldest first, each with the keeping it was kept by.
    mutable std::deque<std::pair<int, unsigned>> m_keptLayouts;
    mutable unsigned m_keepings = 0;
    mutable std::optional<Fonts> m_fonts; // until the text size, the font or the width changes
    std::vector<int> m_tops; // size rows + 1: the top of each row and the end
    int m_lastOffset = -1;
    int m_lastDistance = -1;
    std::optional<QString> m_pressedLink;
    mutable std::map<QUuid, Answer> m_answers; // by message, built when first measured
};

} // namespace tovra
