/*
 * Turns a text role and the user's text size into a font, and re-runs a caller's sizing code when
 * that size changes. A role's base pixels are multiplied by the scale's factor and then turned
 * into points, while family and weight are settled separately. The scale is read at the time of
 * the call, so a font already made does not grow by itself: follow() is there to have it made
 * again.
 */
#include "widgets/textscaling.h"

#include "core/settings/appsettings.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QWidget>

namespace tovra::TextScaling {

double factor(TextScale scale)
{
    switch (scale) {
    case TextScale::Standard:
        return 1.0;
    case TextScale::Large:
        return 1.2;
    case TextScale::XLarge:
        return 1.45;
    }
    return 1.2;
}

double baseSize(TextStyle style)
{
    switch (style) {
    case TextStyle::LargeTitle:
        return 26;
    case TextStyle::Title:
        return 22;
    case TextStyle::Title2:
        return 17;
    case TextStyle::Title3:
        return 15;
    case TextStyle::Headline:
        return 13;
    case TextStyle::Subheadline:
        return 11;
    case TextStyle::Body:
        return 13;
    case TextStyle::Callout:
        return 12;
    case TextStyle::Footnote:
    case TextStyle::Caption:
    case TextStyle::Caption2:
        return 10;
    case TextStyle::ExtraLargeTitle:
        break;
    }
    return 13;
}

double size(TextStyle style, TextScale scale)
{
    // Title2 at Large gives 17 × 1.2 = 20.4 pixels, which font() turns into 15.3 points.
    return baseSize(style) * factor(scale);
}

QFont::Weight weight(TextStyle style, std::optional<QFont::Weight> weight)
{
    if (weight)
        return *weight;
    return style == TextStyle::Headline ? QFont::DemiBold : QFont::Normal;
}

QFont font(TextScale scale, TextStyle style, std::optional<QFont::Weight> chosenWeight, bool monospaced)
{
    QFont result = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QGuiApplication::font();
    if (monospaced) {
        result.setStyleHint(QFont::Monospace);
        result.setFixedPitch(true);
    }
    // One logical pixel is 0.75 pt at the 96 dpi that Qt takes as the desktop's baseline.
    result.setPointSizeF(size(style, scale) * 0.75);
    result.setWeight(weight(style, chosenWeight));
    return result;
}

QFont font(const AppSettings &settings, TextStyle style, std::optional<QFont::Weight> chosenWeight, bool monospaced)
{
    return font(settings.textScale(), style, chosenWeight, monospaced);
}

void follow(const AppSettings &settings, QWidget *owner, std::function<void()> apply)
{
    apply();
    // The lambda's captures are const, so the last scale seen sits behind a shared pointer, where
    // it can be updated.
    auto last = std::make_shared<TextScale>(settings.textScale());
    QObject::connect(&settings, &AppSettings::changed, owner, [&settings, last, apply = std::move(apply)] {
        // Only a different scale gets past here; a change signal that leaves the scale alone does
        // not run apply again.
        if (settings.textScale() == *last)
            return;
        *last = settings.textScale();
        apply();
    });
}

} // namespace tovra::TextScaling
