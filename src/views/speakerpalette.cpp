#include "views/speakerpalette.h"

#include "audio/diarizationservice.h"
#include "views/textscaling.h"

#include <QPainter>

#include <array>

namespace tovra {

namespace SpeakerPalette {

NamedColor color(qint64 speaker)
{
    static constexpr std::array<NamedColor, 8> colors{NamedColor::Blue,   NamedColor::Green, NamedColor::Orange,
                                                      NamedColor::Purple, NamedColor::Pink,  NamedColor::Teal,
                                                      NamedColor::Red,    NamedColor::Indigo};
    const qint64 index = ((speaker % 8) + 8) % 8;
    return colors[static_cast<size_t>(index)];
}

QString display(qint64 speaker, const std::optional<Names> &names)
{
    if (names) {
        const auto found = names->constFind(QString::number(speaker));
        if (found != names->constEnd() && !found->isEmpty())
            return *found;
    }
    return DiarizationService::defaultName(speaker);
}

} // namespace SpeakerPalette

namespace {

constexpr int horizontalMargin = 6;
constexpr int verticalMargin = 1;

} // namespace

SpeakerChip::SpeakerChip(const AppSettings &settings, QString name, NamedColor color, QWidget *parent)
    : QWidget(parent)
    , m_name(std::move(name))
    , m_color(color)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(m_name);
    TextScaling::follow(settings, this, [this, &settings] {
        setFont(TextScaling::font(settings, TextStyle::Caption2, QFont::DemiBold));
        updateGeometry();
        update();
    });
}

QSize SpeakerChip::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(m_name) + 2 * horizontalMargin, metrics.height() + 2 * verticalMargin};
}

void SpeakerChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = ViewColors::named(m_color, palette());
    const QRectF box = QRectF(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(ViewColors::withOpacity(colour, 0.16));
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setPen(colour);
    painter.setFont(font());
    painter.drawText(rect().adjusted(horizontalMargin, verticalMargin, -horizontalMargin, -verticalMargin),
                     Qt::AlignCenter | Qt::TextSingleLine, m_name);
}

} // namespace tovra
