#pragma once

#include "widgets/viewcolors.h"

#include <QFont>
#include <QMap>
#include <QString>
#include <QWidget>

#include <optional>

class QPainter;

namespace tovra {

class AppSettings;

// The colour and the shown name of each speaker number.
namespace SpeakerPalette {

using Names = QMap<QString, QString>;

// Blue, green, orange, purple, pink, teal, red, indigo: by the number modulo 8, taken
// non-negative (−1 gives indigo, 8 blue).
NamedColor color(qint64 speaker);
// The user's name for the speaker (the map's entry under the number in decimal) when there is
// a non-empty one, as it stands; else the speaker's default name.
QString display(qint64 speaker, const std::optional<Names> &names);

} // namespace SpeakerPalette

// A speaker's name in a small capsule of the speaker's colour: the name in the colour, semibold
// at the small caption size, on the colour at 16 % opacity, 6 px of room at its sides and 1 px
// above and below. Views that paint their rows themselves (the timeline) draw the same chip with
// the static functions.
class SpeakerChip final : public QWidget
{
    Q_OBJECT

public:
    static constexpr int horizontalPadding = 6;
    static constexpr int verticalPadding = 1;
    static constexpr double fillOpacity = 0.16;

    // The chip's font at the text size set, its size for a name in that font, and the chip drawn
    // in a box of that size.
    static QFont chipFont(const AppSettings &settings);
    static QSize sizeFor(const QFont &font, const QString &name);
    static void paint(QPainter &painter, const QRectF &box, const QString &name, const QColor &colour,
                      const QFont &font);

    SpeakerChip(const AppSettings &settings, QString name, NamedColor color, QWidget *parent = nullptr);

    const QString &name() const { return m_name; }
    NamedColor color() const { return m_color; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_name;
    NamedColor m_color;
};

} // namespace tovra
