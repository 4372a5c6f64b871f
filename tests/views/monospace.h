#pragma once

#include <QFont>
#include <QFontMetricsF>
#include <QString>

#include <cmath>

namespace tovra::test {

// Whether the font as the user sees it is monospaced: narrow and wide letters advance alike.
// Checked by the advances rather than QFontInfo::fixedPitch(), which Qt 6.4 answers false for
// Noto Sans Mono (what "monospace" is where fonts-noto-mono is installed).
inline bool hasEqualAdvances(const QFont &font)
{
    const QFontMetricsF metrics(font);
    const qreal narrow = metrics.horizontalAdvance(QStringLiteral("iiii"));
    const qreal wide = metrics.horizontalAdvance(QStringLiteral("WWWW"));
    return narrow > 0 && std::abs(narrow - wide) < 0.5;
}

} // namespace tovra::test
