#pragma once

#include "views/suggestionitems.h"

#include <QWidget>

#include <functional>

namespace tovra {

class AppSettings;

// One suggested link drawn as a tile: title, note, the topic it was found for and the address,
// on the control background with an orange outline that brightens under the pointer. On a card
// of fixed size the title and the note take the lines that fit above the two lines at its bottom
// (the title at least one, the note one when it has a note), each cut with "…" where more would
// follow. A click,
// or Return or Space while it has the focus, runs the tile's action. The strip's cards and the
// bubble's rows are the two shapes of it.
class SuggestionTile : public QWidget
{
    Q_OBJECT

public:
    const SuggestionPanelItem &item() const { return m_item; }
    bool isHovering() const { return m_hovering; }

    // The lines of the title and of the note as painted at the tile's size.
    QStringList shownTitle() const { return shownLines().title; }
    QStringList shownNote() const { return shownLines().note; }

    bool hasHeightForWidth() const override { return !m_shape.fixedSize; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    struct Shape
    {
        bool fixedSize; // 178 × 124 with the address lines at the bottom
        bool noteAlways; // the note's line is there also when the note is empty
        int noteLines;
        int spacing;
        double radius;
        double restingBorder; // outline opacity without the pointer over it
        bool shadow;
    };

    SuggestionTile(const AppSettings &settings, SuggestionPanelItem item, std::function<void()> onActivate, Shape shape,
                   QWidget *parent);

    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    struct Fonts
    {
        QFont title;
        QFont note;
        QFont small;
    };
    struct Lines
    {
        QStringList title;
        QStringList note;
    };
    Lines linesFor(int textWidth) const;
    // What is painted: linesFor the content's width, on a card within the room above its
    // bottom lines.
    Lines shownLines() const;
    QRect contentRect() const;
    int bottomLinesHeight() const;
    int contentHeight(const Lines &lines) const;

    const AppSettings &m_settings;
    SuggestionPanelItem m_item;
    std::function<void()> m_onActivate;
    Shape m_shape;
    Fonts m_fonts;
    bool m_hovering = false;
    bool m_pressed = false;
};

// A card of the suggestion strip: 178 × 124.
class SuggestionPanel final : public SuggestionTile
{
    Q_OBJECT

public:
    SuggestionPanel(const AppSettings &settings, SuggestionPanelItem item, std::function<void()> onActivate,
                    QWidget *parent = nullptr);
};

// A row of the suggestion bubble: the full width, as tall as its text.
class SuggestionBubbleRow final : public SuggestionTile
{
    Q_OBJECT

public:
    SuggestionBubbleRow(const AppSettings &settings, SuggestionPanelItem item, std::function<void()> onActivate,
                        QWidget *parent = nullptr);
};

} // namespace tovra
