#pragma once

#include "core/records/websuggestion.h"
#include "views/suggestionitems.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace tovra {

class AppSettings;
class LinkOpening;
class SettingsStore;
class SuggestionBubbleRow;
class ToneLabel;
class LiveSession;

// The grip along the bottom of the suggestion bubble: dragging it up or down changes the
// bubble's height; with the focus, so do the up and down arrow keys.
class BubbleResizeBar final : public QWidget
{
    Q_OBJECT

public:
    static constexpr double keyStep = 20;

    explicit BubbleResizeBar(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {340, 16}; }

Q_SIGNALS:
    // The vertical distance from where the drag began, in screen pixels (downwards positive).
    void dragged(double translation);
    void dragEnded();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    std::optional<QPointF> m_start;
    bool m_moved = false;
};

// The content of the suggestion popup of the tray: a header with the count and a close button,
// the live session's suggested links as rows (newest run first, without repeats), and a grip
// that changes its height between 200 and 780 px, kept in the settings store under
// "suggestBubbleHeight" (440 until first dragged). 340 px wide. Escape closes it too.
class SuggestionBubbleView final : public QWidget
{
    Q_OBJECT

public:
    static constexpr double defaultHeight = 440;
    static constexpr double minimumHeight = 200;
    static constexpr double maximumHeight = 780;
    static const QString heightKey; // "suggestBubbleHeight"

    SuggestionBubbleView(const AppSettings &settings, SettingsStore &defaults, LinkOpening &links,
                         std::function<void()> onClose, QWidget *parent = nullptr);

    // Follows the live session's suggestions from now on, for as long as both live.
    void follow(const LiveSession &live);

    // The live session's suggestion runs, oldest first.
    void setSuggestions(const QList<WebSuggestion> &runs);
    const QList<SuggestionPanelItem> &shownPanels() const { return m_panels; }

    // The content's height: the stored value as it is (only a drag applies the limits).
    double contentHeight() const { return m_height; }
    // The count in the header; empty while there are no rows.
    QString countText() const;
    QList<SuggestionBubbleRow *> rows() const { return m_rows; }
    BubbleResizeBar *resizeBar() const { return m_resizeBar; }
    bool showsEmptyText() const;

    QSize sizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    static double storedHeight(const SettingsStore &defaults);
    void setContentHeight(double height);
    void rebuildRows();

    const AppSettings &m_settings;
    SettingsStore &m_defaults;
    LinkOpening &m_links;
    std::function<void()> m_onClose;
    double m_height;
    std::optional<double> m_dragBaseHeight;
    QList<SuggestionPanelItem> m_panels;
    QList<SuggestionBubbleRow *> m_rows;
    std::function<void()> m_applyLook;
    ToneLabel *m_count;
    QStackedWidget *m_body;
    QScrollArea *m_scroll;
    QWidget *m_rowsHolder;
    QVBoxLayout *m_rowsLayout;
    ToneLabel *m_empty;
    BubbleResizeBar *m_resizeBar;
};

} // namespace tovra
