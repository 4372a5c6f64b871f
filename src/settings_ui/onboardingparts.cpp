/*
 * Creates the small widgets and layouts that the onboarding pages share; what is created belongs
 * to the parent passed in.
 */
#include "settings_ui/onboardingparts.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace tovra::onboardingparts {

using formparts::Tone;

namespace {

class Divider final : public QWidget
{
public:
    explicit Divider(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // The palette is read at each paint, so a change of colours needs no new divider.
        QColor color = palette().color(QPalette::WindowText);
        color.setAlphaF(0.18);
        QPainter(this).fillRect(rect(), color);
    }
};

} // namespace

QVBoxLayout *pageLayout(QWidget *page, int spacing)
{
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(28, 18, 28, 18);
    layout->setSpacing(spacing);
    return layout;
}

QLabel *text(const QString &value, QWidget *parent, Tone tone)
{
    auto *label = new QLabel(value, parent);
    label->setWordWrap(true);
    // Keeps a value that looks like markup from being rendered as rich text.
    label->setTextFormat(Qt::PlainText);
    formparts::setTone(label, tone);
    return label;
}

QLabel *iconLabel(Symbol symbol, Tone tone, QWidget *parent, int size)
{
    auto *label = new QLabel(parent);
    label->setFixedWidth(30);
    label->setAlignment(Qt::AlignCenter);
    // The colour is fixed in the pixmap here; to change the tone later, a caller has to set a new
    // pixmap.
    label->setPixmap(SymbolIcons::sizedIcon(symbol, formparts::toneColor(tone, *parent)).pixmap(size, size));
    return label;
}

QWidget *divider(QWidget *parent)
{
    return new Divider(parent);
}

void makeBold(QLabel *label)
{
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
}

} // namespace tovra::onboardingparts
