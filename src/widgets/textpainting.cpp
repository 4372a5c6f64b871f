/*
 * Wraps and elides text for painting, builds small buttons and keeps a label's colour in step with
 * the palette. The text helpers hold no state. The label stores its tone and goes through one
 * routine both when the tone is set and when the palette changes, so its colour is picked afresh
 * from the current window colour.
 */
#include "widgets/textpainting.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPushButton>
#include <QTextLayout>

namespace tovra {

namespace TextPainting {

QStringList lines(const QString &text, const QFont &font, int width, int maxLines)
{
    QStringList result;
    if (text.isEmpty() || maxLines <= 0 || width <= 0)
        return result;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // With maxLines 3 this holds once two lines are stored; with 1 it holds at once and the
        // whole text is elided on one line. simplified() turns line breaks in the rest into
        // spaces.
        if (result.size() == maxLines - 1) {
            // The last line allowed takes the rest of the text, elided when it does not fit.
            const QString rest = text.mid(line.textStart()).simplified();
            result.append(QFontMetrics(font).elidedText(rest, Qt::ElideRight, width));
            break;
        }
        result.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return result;
}

QPushButton *smallButton(const QString &text, QWidget *parent, const QString &help)
{
    auto *button = new QPushButton(text, parent);
    QFont font = button->font();
    font.setPointSizeF(font.pointSizeF() * 0.92);
    button->setFont(font);
    button->setIconSize(QSize(14, 14));
    if (!help.isEmpty())
        button->setToolTip(help);
    return button;
}

QString withoutMnemonic(QString text)
{
    // "Q&A" becomes "Q&&A", which a button shows as "Q&A".
    return text.replace(u'&', QStringLiteral("&&"));
}

} // namespace TextPainting

ToneLabel::ToneLabel(QWidget *parent)
    : QLabel(parent)
{}

void ToneLabel::setTone(std::optional<NamedColor> tone)
{
    m_tone = tone;
    applyTone();
}

void ToneLabel::applyTone()
{
    if (!m_tone)
        return;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, ViewColors::named(*m_tone, p));
    setPalette(p);
}

void ToneLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() != QEvent::PaletteChange)
        return;
    applyTone();
    // Rich text takes its link colour when it is read: read it again in the new colours.
    if (textFormat() == Qt::RichText && !text().isEmpty()) {
        const QString current = text();
        // QLabel ignores a setText with the text it already has, so the label is emptied first to
        // force a new read.
        clear();
        setText(current);
    }
}

} // namespace tovra
