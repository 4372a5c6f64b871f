#pragma once

#include <QLabel>
#include <QToolButton>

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
    int lineHeight() const;
    QString m_full;
};

// A tool button whose text is a title and a suffix that always shows ("設計レビュー（他2件）"): when
// the two do not fit, the title is cut with "…" at its end. The text is plain: "&" is no mnemonic.
class ElidedMenuButton final : public QToolButton
{
    Q_OBJECT

public:
    explicit ElidedMenuButton(QWidget *parent = nullptr);

    void setTextParts(const QString &title, const QString &suffix);
    QString fullText() const { return m_title + m_suffix; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refit();
    QString m_title;
    QString m_suffix;
};

} // namespace tovra
