/*
 * Derives the colours that widgets paint with from a palette, so that the same call suits a light
 * or a dark appearance. The choice rests on one test, whether the window colour is dark; the
 * result is then a fixed colour or a shade or blend of the palette's own. Nothing is cached, so a
 * caller has to ask again after the palette changes.
 */
#include "widgets/viewcolors.h"

#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <array>
#include <cmath>
#include <memory>

namespace tovra::ViewColors {

namespace {

struct Pair
{
    QRgb light;
    QRgb dark;
};

// The rows follow the order of NamedColor, which named() casts to an index: a new name needs its
// row at the same place.
constexpr std::array<Pair, 10> table{{
    {0x0b5cad, 0x5aa9ff}, // blue
    {0x1d6b30, 0x5cd27a}, // green
    {0xa84b00, 0xffa64d}, // orange
    {0x7a3db0, 0xc99bfa}, // purple
    {0xb3195a, 0xff7eb3}, // pink
    {0x00696f, 0x4fd1c9}, // teal
    {0xb3261e, 0xff7a70}, // red
    {0x4338b8, 0xa3a3ff}, // indigo
    {0x5c5c61, 0xa8a8ae}, // secondary
    {0x646468, 0x9c9ca2}, // tertiary
}};

} // namespace

bool isDark(const QPalette &palette)
{
    // The window of darkPalette(), #2b2b2e, has a lightness of (46 + 43) / 2 = 44 and counts as
    // dark.
    return palette.color(QPalette::Window).lightness() < 128;
}

QColor named(NamedColor color, bool dark)
{
    const Pair &pair = table[static_cast<size_t>(color)];
    return QColor::fromRgb(dark ? pair.dark : pair.light);
}

QColor named(NamedColor color, const QPalette &palette)
{
    return named(color, isDark(palette));
}

QColor withOpacity(QColor color, double opacity)
{
    // The opacity multiplies the alpha already there: a colour at 0.5 taken at 0.22 ends at 0.11.
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

QColor separator(const QPalette &palette)
{
    return withOpacity(palette.color(QPalette::WindowText), isDark(palette) ? 0.22 : 0.16);
}

QColor barFill(const QPalette &palette)
{
    const QColor window = palette.color(QPalette::Window);
    return isDark(palette) ? window.lighter(118) : window.darker(104);
}

QColor controlBorder(const QPalette &palette)
{
    // 3.9:1 on Fusion's light window (#efefef), 4.3:1 on the dark one (#2b2b2e).
    return isDark(palette) ? QColor(0x8e, 0x8e, 0x93) : QColor(0x76, 0x76, 0x79);
}

QColor focusRing(const QPalette &palette)
{
    return named(NamedColor::Blue, palette);
}

QPalette lightPalette()
{
    // The style is created just to be asked and is owned here; the palette is returned by value
    // and outlives it.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    return fusion ? fusion->standardPalette() : QPalette();
}

QPalette darkPalette()
{
    QPalette p;
    const QColor window(0x2b, 0x2b, 0x2e);
    const QColor base(0x1e, 0x1e, 0x20);
    const QColor text(0xe8, 0xe8, 0xea);
    const QColor disabledText(0x80, 0x80, 0x85);
    const QColor highlight(0x3d, 0x7e, 0xd8);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabledText);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Link, highlight.lighter(130));
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, Qt::white);
    // setColor without a group sets all three groups, so the disabled colours have to come after
    // the general ones.
    p.setColor(QPalette::Disabled, QPalette::Text, disabledText);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
    // Fusion etches disabled text (menu items among it) with a copy in the light role, one pixel
    // off: white on this window would make them look brighter than enabled ones.
    p.setColor(QPalette::Disabled, QPalette::Light, window);
    return p;
}

SearchMark searchMark(const QPalette &palette)
{
    const QColor text = palette.color(QPalette::Text);
    if (isDark(palette))
        return {QColor(0x70, 0x56, 0x00), text};
    const QColor base = palette.color(QPalette::Base);
    const QColor yellow(255, 214, 0);
    // On a white base the green channel is 255 × 0.65 + 214 × 0.35 = 240.65, rounded to 241, and
    // the blue one 166. Blending here keeps the fill opaque.
    const auto mix = [](int under, int over) { return int(std::lround(under * 0.65 + over * 0.35)); };
    return {QColor(mix(base.red(), yellow.red()), mix(base.green(), yellow.green()), mix(base.blue(), yellow.blue())),
            text};
}

void setTone(QWidget *widget, NamedColor tone, const QPalette &appearance)
{
    // Starting from the widget's own palette keeps its other roles; appearance only decides
    // between the light and the dark value.
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, named(tone, appearance));
    p.setColor(QPalette::ButtonText, named(tone, appearance));
    widget->setPalette(p);
}

} // namespace tovra::ViewColors
