#include "widgets/elidedlabel.h"

#include "widgets/textpainting.h"

#include <QEvent>
#include <QFontMetrics>

#include <algorithm>

namespace tovra {

ElidedLabel::ElidedLabel(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setFullText(const QString &text)
{
    // The same text again (a status told on every new line) is shown as it is.
    if (text == m_full && accessibleName() == text)
        return;
    m_full = text;
    setAccessibleName(text);
    updateGeometry();
    refit();
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, lineHeight()};
}

QSize ElidedLabel::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(m_full) + 2, lineHeight()};
}

int ElidedLabel::lineHeight() const
{
    // The line as the text lays it out: letters the font lacks come from a fallback font whose
    // line may be taller (Japanese in Noto Sans CJK beside a Latin desktop font).
    return std::max(fontMetrics().height(), fontMetrics().size(0, m_full).height());
}

void ElidedLabel::refit()
{
    const QString shown = fontMetrics().elidedText(m_full, Qt::ElideRight, std::max(0, width()));
    setText(shown);
    setToolTip(shown == m_full ? QString() : m_full);
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    refit();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        refit();
    }
}

ElidedMenuButton::ElidedMenuButton(QWidget *parent)
    : QToolButton(parent)
{}

void ElidedMenuButton::setTextParts(const QString &title, const QString &suffix)
{
    m_title = title;
    m_suffix = suffix;
    setToolTip(fullText());
    setAccessibleName(fullText());
    refit();
}

void ElidedMenuButton::refit()
{
    // What the button needs besides its text (icon, margins, menu arrow) comes from the style.
    setText(TextPainting::withoutMnemonic(fullText()));
    const QFontMetrics metrics = fontMetrics();
    const int chrome = sizeHint().width() - metrics.horizontalAdvance(fullText());
    const int room = width() - chrome;
    // A button not shown yet has no width of its own: it is fitted when shown and laid out.
    if (!isVisible() || metrics.horizontalAdvance(fullText()) <= room)
        return;
    // The title comes first: with no room for a few of its letters beside the suffix, the whole
    // text is cut at its end instead.
    const int titleRoom = room - metrics.horizontalAdvance(m_suffix);
    if (titleRoom < metrics.horizontalAdvance(m_title.left(3) + QStringLiteral("…"))) {
        setText(TextPainting::withoutMnemonic(metrics.elidedText(fullText(), Qt::ElideRight, std::max(0, room))));
        return;
    }
    setText(TextPainting::withoutMnemonic(metrics.elidedText(m_title, Qt::ElideRight, titleRoom) + m_suffix));
}

void ElidedMenuButton::resizeEvent(QResizeEvent *event)
{
    QToolButton::resizeEvent(event);
    refit();
}

void ElidedMenuButton::showEvent(QShowEvent *event)
{
    QToolButton::showEvent(event);
    refit();
}

void ElidedMenuButton::changeEvent(QEvent *event)
{
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        refit();
}

} // namespace tovra
