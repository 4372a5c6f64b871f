/*
 * Gives each speaker number a colour and a name to show, and draws the two as a capsule. The
 * static functions of the chip hold the measuring and painting, and the widget calls them with its
 * own font and palette, so a chip painted elsewhere comes out the same.
 */
#include "views/speakerpalette.h"

#include "audio/diarizationservice.h"
#include "widgets/textscaling.h"

#include <QPainter>

#include <array>

namespace tovra {

namespace SpeakerPalette {

NamedColor color(qint64 speaker)
{
    static constexpr std::array<NamedColor, 8> colors{NamedColor::Blue,   NamedColor::Green, NamedColor::Orange,
                                                      NamedColor::Purple, NamedColor::Pink,  NamedColor::Teal,
                                                      NamedColor::Red,    NamedColor::Indigo};
    // The remainder of a negative number is negative in C++, hence the second step: −3 gives −3,
    // then 5, so teal.
    const qint64 index = ((speaker % 8) + 8) % 8;
    return colors[static_cast<size_t>(index)];
}

QString display(qint64 speaker, const std::optional<Names> &names)
{
    // No map, no entry and an empty entry all end at the default name.
    if (names) {
        const auto found = names->constFind(QString::number(speaker));
        if (found != names->constEnd() && !found->isEmpty())
            return *found;
    }
    return DiarizationService::defaultName(speaker);
}

} // namespace SpeakerPalette

QFont SpeakerChip::chipFont(const AppSettings &settings)
{
    return TextScaling::font(settings, TextStyle::Caption2, QFont::DemiBold);
}

QSize SpeakerChip::sizeFor(const QFont &font, const QString &name)
{
    const QFontMetrics metrics(font);
    // A name 40 px wide in a font 12 px high gives 52 × 14.
    return {metrics.horizontalAdvance(name) + 2 * horizontalPadding, metrics.height() + 2 * verticalPadding};
}

void SpeakerChip::paint(QPainter &painter, const QRectF &box, const QString &name, const QColor &colour,
                        const QFont &font)
{
    // The painter may belong to a view that goes on drawing its row, so its state is put back at
    // the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ViewColors::withOpacity(colour, fillOpacity));
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setPen(colour);
    painter.setFont(font);
    painter.drawText(box.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding),
                     Qt::AlignCenter | Qt::TextSingleLine, name);
    painter.restore();
}

SpeakerChip::SpeakerChip(const AppSettings &settings, QString name, NamedColor color, QWidget *parent)
    : QWidget(parent)
    , m_name(std::move(name))
    , m_color(color)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(m_name);
    TextScaling::follow(settings, this, [this, &settings] {
        setFont(chipFont(settings));
        // The size hint is measured with font(), so a new font also changes the room the chip asks
        // for.
        updateGeometry();
        update();
    });
}

QSize SpeakerChip::sizeHint() const
{
    return sizeFor(font(), m_name);
}

void SpeakerChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, QRectF(rect()), m_name, ViewColors::named(m_color, palette()), font());
}

} // namespace tovra
