#pragma once

#include "views/markdownlayout.h"

#include <QList>
#include <QWidget>

class QTextDocument;

namespace tovra {

class AppSettings;
class LinkOpening;

// A read-only view of a model's reply or a wrap-up's notes in reduced Markdown, laid out and
// drawn by MarkdownLayout (one row per block, 5 px apart, filling the width). The text of a paragraph or of code can be
// selected with the mouse and copied (Ctrl+C, and the desktop's selection); links open by a click, or by Tab to them
// and Return, through the views' link policy. Setting a new text (a reply growing while it streams) rebuilds only the
// rows whose block changed.
class MarkdownText final : public QWidget
{
    Q_OBJECT

public:
    MarkdownText(const AppSettings &settings, LinkOpening &links, QWidget *parent = nullptr);
    ~MarkdownText() override;

    void setText(const QString &text);
    const QString &text() const { return m_layout.text(); }
    QList<MarkdownBlock> blocks() const { return m_layout.blocks(); }

    // The rows, one per block.
    int rowCount() const { return m_layout.rowCount(); }
    const QTextDocument *rowDocument(int row) const;
    // Where the row's text is drawn at the view's width.
    QRectF rowTextRect(int row) const;
    // "•" for a bullet, the number and a full stop for a numbered item, else empty.
    QString rowMarker(int row) const;
    bool isSelectable(int row) const;
    QString selectedText() const;
    // The link that Tab moved to while the view has the focus (Return opens it); empty: none.
    QString focusedLink() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void rebuildAll();
    QColor linkColour() const;
    void layOut() const;
    void copySelection(bool toSelectionClipboard) const;
    // Every link of the view as (row, link of the row), in reading order.
    QList<std::pair<int, int>> linkOrder() const;
    void linksChanged();

    LinkOpening &m_links;
    mutable MarkdownLayout m_layout; // laid out on demand, at the view's width

    int m_selectionRow = -1;
    int m_selectionAnchor = 0;
    int m_selectionPosition = 0;
    bool m_selecting = false;
    QString m_pressedLink;
    int m_focusedLink = -1; // in linkOrder()
};

} // namespace tovra
