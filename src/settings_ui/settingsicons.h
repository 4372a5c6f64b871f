#pragma once

#include <QIcon>
#include <QPalette>

namespace tovra {

// The icons of the settings window: a freedesktop symbolic icon of the desktop's theme (Adwaita
// where the desktop names none), tinted with the palette's text colour, else a shape drawn here.
namespace SettingsIcons {

enum class Symbol {
    Gear, // "gearshape"
    Waveform, // "waveform"
    LightBulb, // "lightbulb"
    WandAndStars, // "wand.and.stars"
    Brain, // "brain"
    Calendar, // "calendar"
    ListBullet, // "list.bullet"
    ArrowClockwise, // "arrow.clockwise.circle"
    CheckmarkSeal, // "checkmark.seal.fill"
    XmarkSeal, // "xmark.seal"
};

QString themeName(Symbol symbol);
QIcon icon(Symbol symbol, const QPalette &palette, const QColor &tint = {});

} // namespace SettingsIcons

} // namespace tovra
