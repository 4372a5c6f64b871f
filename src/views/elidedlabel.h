#pragma once

#include <QLabel>

namespace tovra {

// One line of plain text cut with "…" at the end when it does not fit; the whole text is the
// tooltip then. Titles and names from calendars and models go here: never read as markup.
class ElidedLabel final : public QLabel
{
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    void setFullText(const QString &text);
    const QString &fullText() const { return m_full; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refit();
    QString m_full;
};

} // namespace tovra
