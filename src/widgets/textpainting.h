#pragma once

#include "widgets/viewcolors.h"

#include <QFont>
#include <QLabel>
#include <QStringList>

#include <optional>

class QPushButton;

namespace tovra {

namespace TextPainting {

// The text wrapped to width in at most maxLines lines, the last one elided at its end when
// more would follow.
QStringList lines(const QString &text, const QFont &font, int width, int maxLines);

// A text for a button or menu, which reads "&" as a mnemonic: a title from an invitation is shown
// as it is.
QString withoutMnemonic(QString text);

// The small push button of the views' bars (a slightly smaller font, 14 px icons).
QPushButton *smallButton(const QString &text, QWidget *parent, const QString &help = {});

} // namespace TextPainting

// A label whose text takes one of the named colours, kept right when the appearance changes.
class ToneLabel final : public QLabel
{
    Q_OBJECT

public:
    explicit ToneLabel(QWidget *parent = nullptr);
    void setTone(std::optional<NamedColor> tone);

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyTone();
    std::optional<NamedColor> m_tone;
};

} // namespace tovra
