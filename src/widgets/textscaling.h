#pragma once

#include "core/settings/options.h"

#include <QFont>

#include <functional>
#include <optional>

class QWidget;

namespace tovra {

class AppSettings;

// The roles of text in the session views. Each role has a base size in logical pixels; the
// user's text size (AppSettings::textScale) multiplies it, so every view that sizes its text
// here grows and shrinks together.
enum class TextStyle {
    LargeTitle,
    Title,
    Title2,
    Title3,
    Headline,
    Subheadline,
    Body,
    Callout,
    Footnote,
    Caption,
    Caption2,
    ExtraLargeTitle, // a role without a size of its own: drawn at the body size
};

namespace TextScaling {

// 1.0, 1.2 and 1.45 for standard, large and extra large.
double factor(TextScale scale);
// The role's base size: 26, 22, 17, 15, 13 (headline), 11, 13 (body), 12, 10, 10, 10; 13 otherwise.
double baseSize(TextStyle style);
// base × factor, not rounded.
double size(TextStyle style, TextScale scale);
// The weight given, else semibold for a headline and regular for everything else.
QFont::Weight weight(TextStyle style, std::optional<QFont::Weight> weight = std::nullopt);

// The application's font at size(style, scale) logical pixels (a point size at the desktop's
// 96 dpi baseline, so a larger desktop dpi still enlarges it), with weight(style, weight), in
// the desktop's fixed-pitch family when monospaced. Monospacing changes only the family.
QFont font(TextScale scale, TextStyle style, std::optional<QFont::Weight> weight = std::nullopt,
           bool monospaced = false);
QFont font(const AppSettings &settings, TextStyle style, std::optional<QFont::Weight> weight = std::nullopt,
           bool monospaced = false);

// Runs apply now and again on the owner (the main thread) whenever the text size changes, for
// as long as owner lives.
void follow(const AppSettings &settings, QWidget *owner, std::function<void()> apply);

} // namespace TextScaling

} // namespace tovra
