#pragma once

#include <QLayout>
#include <QList>

namespace tovra {

// Lays its items out in rows from the leading edge and starts a new row where the next item does
// not fit, so a bar whose texts are longer than its width (English, the largest text size) grows
// a row instead of squeezing its controls. An item that may grow (its widget's horizontal policy
// has the expand flag, or is Ignored) is placed at its minimum width and takes the room left in
// its row; the others keep their size hints. Rows without a growing item keep their items at the
// leading edge. Items are centred in the height of their row.
class FlowLayout final : public QLayout
{
public:
    explicit FlowLayout(QWidget *parent = nullptr, int horizontalSpacing = 8, int verticalSpacing = 6);
    ~FlowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    // Lays the items out in rect (when apply) and returns the height used.
    int arrange(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> m_items;
    int m_horizontal;
    int m_vertical;
};

} // namespace tovra
