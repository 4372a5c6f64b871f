#pragma once

#include "views/viewcolors.h"

#include <QMap>
#include <QString>
#include <QWidget>

#include <optional>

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

// A speaker's name in a small capsule of the speaker's colour.
class SpeakerChip final : public QWidget
{
    Q_OBJECT

public:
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
