#pragma once

#include "views/suggestionitems.h"

#include <QScrollArea>
#include <QWidget>

class QHBoxLayout;
class QPropertyAnimation;

namespace tovra {

class AppSettings;
class LinkOpening;
class SuggestionPanel;

// A round paging button of the suggestion strip. With at most one card it stays in its place,
// drawn as nothing and deaf to the pointer.
class StripPagingButton final : public QWidget
{
    Q_OBJECT

public:
    StripPagingButton(bool forward, QWidget *parent = nullptr);
    void setActive(bool active);
    bool isActive() const { return m_active; }
    QSize sizeHint() const override { return {42, 30}; }

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    bool m_forward;
    bool m_active = true;
    bool m_pressed = false;
};

// The suggestion cards of a session in one row, 144 px high, scrolled sideways by the paging
// buttons at its edges or the left and right arrow keys while it has the focus. Each card opens
// its link through the link policy. The strip pages one card at a time from the card last paged
// to; when a new run puts another card first, it goes back to the start.
class SuggestionStripView final : public QWidget
{
    Q_OBJECT

public:
    SuggestionStripView(const AppSettings &settings, LinkOpening &links, QWidget *parent = nullptr);

    // The cards, in the order of SuggestionPanelItem::flatten.
    void setPanels(const QList<SuggestionPanelItem> &panels);
    const QList<SuggestionPanelItem> &panels() const { return m_panels; }

    // The card last paged to.
    int index() const { return m_index; }
    // The scroll position the last paging went to.
    int scrollTarget() const { return m_scrollTarget; }
    QScrollArea *scrollArea() const { return m_scroll; }
    QList<SuggestionPanel *> cards() const { return m_cards; }
    StripPagingButton *backButton() const { return m_back; }
    StripPagingButton *forwardButton() const { return m_forward; }

    // Moves the index by step (−1 or +1) within the cards and scrolls that card to the leading
    // edge.
    void step(int step);

private:
    void scrollToCard(int index);

    const AppSettings &m_settings;
    LinkOpening &m_links;
    QList<SuggestionPanelItem> m_panels;
    QList<SuggestionPanel *> m_cards;
    int m_index = 0;
    int m_scrollTarget = 0;
    QScrollArea *m_scroll;
    QWidget *m_content;
    QHBoxLayout *m_row;
    StripPagingButton *m_back;
    StripPagingButton *m_forward;
    QPropertyAnimation *m_animation;
};

} // namespace tovra
