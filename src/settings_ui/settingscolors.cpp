/*
 * Chooses light or dark variants of a few colours by the lightness of a palette's window colour,
 * and keeps labels painted in them. makeCaption() sets up font and text handling, then passes the
 * label to paintLabel(), which attaches a LabelColour. That object is a child of the label, so it
 * needs no other owner, and asks named() again after palette or style changes.
 */
#include "settings_ui/settingscolors.h"

#include <QEvent>
#include <QLabel>

namespace tovra::SettingsColors {

namespace {

// Re-colours its label whenever the palette changes.
class LabelColour final : public QObject
{
public:
    LabelColour(QLabel *label, Named color)
        : QObject(label)
        , m_label(label)
        , m_color(color)
    {
        label->installEventFilter(this);
        apply();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_label && (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
            && !m_applying)
            apply();
        return false;
    }

private:
    void apply()
    {
        // setPalette() sends the label a PaletteChange at once, which comes back into
        // eventFilter(); without the flag apply() would call itself without end.
        m_applying = true;
        QPalette palette = m_label->palette();
        palette.setColor(
            QPalette::WindowText,
            named(m_color, m_label->parentWidget() ? m_label->parentWidget()->palette() : m_label->palette()));
        m_label->setPalette(palette);
        m_applying = false;
    }

    QLabel *m_label;
    Named m_color;
    bool m_applying = false;
};

} // namespace

bool isDark(const QPalette &palette)
{
    // A window of #202020 has a lightness of about 0.13 and is dark; exactly 0.5 counts as light.
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

QColor named(Named color, const QPalette &palette)
{
    const bool dark = isDark(palette);
    switch (color) {
    case Named::Green:
        return dark ? QColor(0x4c, 0xd9, 0x64) : QColor(0x1e, 0x7b, 0x34);
    case Named::Orange:
        return dark ? QColor(0xff, 0xa8, 0x3d) : QColor(0xa8, 0x4b, 0x00);
    case Named::Red:
        return dark ? QColor(0xff, 0x6b, 0x5f) : QColor(0xc4, 0x1e, 0x14);
    case Named::Secondary:
        return dark ? QColor(0xa8, 0xa8, 0xad) : QColor(0x5f, 0x5f, 0x64);
    }
    return palette.color(QPalette::WindowText);
}

QColor track(const QPalette &palette)
{
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.12);
    return color;
}

void makeCaption(QLabel *label, Named color, bool smaller)
{
    QFont font = label->font();
    // Scales the label's current font, so a second call shrinks it again: 10 pt becomes 8.8, then
    // about 7.7.
    font.setPointSizeF(font.pointSizeF() * (smaller ? 0.8 : 0.88));
    label->setFont(font);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    paintLabel(label, color);
}

void paintLabel(QLabel *label, Named color)
{
    new LabelColour(label, color);
}

} // namespace tovra::SettingsColors
