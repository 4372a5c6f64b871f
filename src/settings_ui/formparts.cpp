#include "settings_ui/formparts.h"

#include "widgets/symbolicons.h"
#include "widgets/viewcolors.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>

#include <algorithm>

namespace tovra::formparts {

namespace {

const QPalette &windowPalette(const QWidget &widget)
{
    const QWidget *window = widget.window();
    return (window ? window : &widget)->palette();
}

// A change of palette or style, after which a tinted part is drawn again.
bool changesAppearance(const QEvent &event)
{
    return event.type() == QEvent::PaletteChange || event.type() == QEvent::ApplicationPaletteChange
        || event.type() == QEvent::StyleChange;
}

// Repaints a label's text colour whenever its palette or style changes.
class ToneFilter final : public QObject
{
public:
    ToneFilter(QLabel *label, Tone tone)
        : QObject(label)
        , m_label(label)
        , m_tone(tone)
    {
        apply();
        label->installEventFilter(this);
    }
    void setTone(Tone tone)
    {
        m_tone = tone;
        apply();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_label && changesAppearance(*event))
            apply();
        return false;
    }

private:
    void apply()
    {
        // Only the text role is set; the rest follows the parent, so the appearance still shows.
        const QColor color = toneColor(m_tone, *m_label);
        if (m_label->palette().color(QPalette::WindowText) == color)
            return;
        QPalette palette = m_label->palette();
        palette.setColor(QPalette::WindowText, color);
        palette.setColor(QPalette::Text, color);
        m_label->setPalette(palette);
    }
    QLabel *m_label;
    Tone m_tone;
};

// Draws a button's symbol again in its tone whenever the appearance changes.
class SymbolFilter final : public QObject
{
public:
    SymbolFilter(QAbstractButton *button, Symbol symbol, Tone tone)
        : QObject(button)
        , m_button(button)
        , m_symbol(symbol)
        , m_tone(tone)
    {
        apply();
        button->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_button && changesAppearance(*event))
            apply();
        return false;
    }

private:
    void apply()
    {
        const QColor color = toneColor(m_tone, *m_button);
        if (color == m_applied)
            return;
        m_applied = color;
        m_button->setIcon(SymbolIcons::sizedIcon(m_symbol, color));
    }
    QAbstractButton *m_button;
    Symbol m_symbol;
    Tone m_tone;
    QColor m_applied;
};

// Hands the wheel over a control without focus to the scroll area around it.
class WheelGuard final : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Wheel)
            return false;
        auto *control = static_cast<QWidget *>(watched);
        if (control->hasFocus())
            return false;
        const auto *wheel = static_cast<QWheelEvent *>(event);
        for (QWidget *outer = control->parentWidget(); outer; outer = outer->parentWidget()) {
            auto *area = qobject_cast<QAbstractScrollArea *>(outer);
            if (!area)
                continue;
            QWidget *viewport = area->viewport();
            QWheelEvent forwarded(viewport->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(),
                                  wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(), wheel->modifiers(),
                                  wheel->phase(), wheel->inverted(), wheel->source(), wheel->pointingDevice());
            QCoreApplication::sendEvent(viewport, &forwarded);
            break;
        }
        return true; // the control itself never sees it
    }
};

} // namespace

QColor toneColor(Tone tone, const QWidget &widget)
{
    if (tone == Tone::Accent)
        return widget.palette().color(QPalette::Highlight);
    return toneColor(tone, windowPalette(widget));
}

QColor toneColor(Tone tone, const QPalette &palette)
{
    // The views' colour table (widgets/viewcolors.h), so that a tone is the same colour in every window.
    switch (tone) {
    case Tone::Secondary:
        return ViewColors::named(NamedColor::Secondary, palette);
    case Tone::Green:
        return ViewColors::named(NamedColor::Green, palette);
    case Tone::Orange:
        return ViewColors::named(NamedColor::Orange, palette);
    case Tone::Red:
        return ViewColors::named(NamedColor::Red, palette);
    case Tone::Accent:
        return palette.color(QPalette::Highlight);
    }
    return palette.color(QPalette::WindowText);
}

QColor track(const QPalette &palette)
{
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.12);
    return color;
}

QColor selectedFill(const QPalette &palette)
{
    // Light: a deep blue under white (5.6:1; 4.9:1 against Fusion's window). Dark: a light blue
    // under near-black (6.4:1; 5.5:1 against the dark window).
    return ViewColors::isDark(palette) ? QColor(0x78, 0xa6, 0xf0) : QColor(0x1f, 0x66, 0xc2);
}

QColor selectedText(const QPalette &palette)
{
    return ViewColors::isDark(palette) ? QColor(0x16, 0x16, 0x1a) : QColor(Qt::white);
}

SegmentButton::SegmentButton(const QString &text, QWidget *parent)
    : QToolButton(parent)
{
    setText(text);
    setCheckable(true);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SegmentButton::setPosition(Position position)
{
    m_position = position;
    update();
}

QSize SegmentButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 24, std::max(24, metrics.height() + 10)};
}

void SegmentButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette &pal = palette();
    const bool first = m_position == Position::Only || m_position == Position::First;
    const bool last = m_position == Position::Only || m_position == Position::Last;
    // The outline as one rounded shape that runs past the widget on the sides that meet a
    // neighbour: the outer corners stay round, and a segment after another draws no left edge of
    // its own (the one before it has drawn the divider).
    constexpr double radius = 5;
    QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (!first)
        shape.setLeft(-radius - 1);
    if (!last)
        shape.setRight(width() - 0.5 + radius);
    QPainterPath path;
    path.addRoundedRect(shape, radius, radius);
    painter.setClipRect(rect());

    painter.fillPath(path, isChecked() ? selectedFill(pal) : pal.color(QPalette::Button));
    if (!isChecked() && (isDown() || (underMouse() && isEnabled()))) {
        QColor wash = pal.color(QPalette::WindowText);
        wash.setAlphaF(isDown() ? 0.16 : 0.08);
        painter.fillPath(path, wash);
    }
    painter.setPen(QPen(toneColor(Tone::Secondary, pal), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    if (!last) // the divider to the next segment
        painter.drawLine(QPointF(width() - 0.5, 0.5), QPointF(width() - 0.5, height() - 0.5));
    if (hasFocus()) {
        // On the selected segment's blue fill the ring takes the label's colour.
        painter.setPen(QPen(isChecked() ? selectedText(pal) : ViewColors::focusRing(pal), 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), radius - 2, radius - 2);
    }
    painter.setPen(isChecked() ? selectedText(pal)
                               : pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextShowMnemonic, text());
}

PageScroll::PageScroll(QWidget *parent)
    : QScrollArea(parent)
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A page is no control of its own: Tab goes from its controls to the next ones.
    setFocusPolicy(Qt::NoFocus);
}

QSize PageScroll::minimumSizeHint() const
{
    const QWidget *content = widget();
    if (!content)
        return QScrollArea::minimumSizeHint();
    // The bar's room is kept even while it is hidden: a page that grows a little needs no wider
    // window.
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    const QSize least = content->minimumSizeHint();
    return {least.width() + bar, std::min(least.height(), fontMetrics().height() * 8)};
}

QSize PageScroll::sizeHint() const
{
    const QWidget *content = widget();
    if (!content)
        return QScrollArea::sizeHint();
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    const QSize wanted = content->sizeHint().expandedTo(content->minimumSizeHint());
    return {wanted.width() + bar, wanted.height()};
}

bool PageScroll::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == widget() && event->type() == QEvent::LayoutRequest)
        updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

void setTone(QLabel *label, Tone tone)
{
    if (auto *filter = label->findChild<ToneFilter *>(QString(), Qt::FindDirectChildrenOnly))
        filter->setTone(tone);
    else
        new ToneFilter(label, tone);
}

QLabel *caption(const QString &text, QWidget *parent, Tone tone, bool small)
{
    auto *label = new QLabel(text, parent);
    makeCaption(label, tone, small);
    return label;
}

void makeCaption(QLabel *label, Tone tone, bool small)
{
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * (small ? 0.8 : 0.88));
    label->setFont(font);
    setTone(label, tone);
}

QLabel *heading(const QString &text, QWidget *parent, double scale)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(true);
    label->setFont(font);
    return label;
}

void guardWheel(QWidget *root)
{
    // Found by name: the class has no meta-object of its own for findChild to tell it apart.
    const QString name = QStringLiteral("wheelGuard");
    auto *guard = dynamic_cast<WheelGuard *>(root->findChild<QObject *>(name, Qt::FindDirectChildrenOnly));
    if (!guard) {
        guard = new WheelGuard(root);
        guard->setObjectName(name);
    }
    for (QWidget *control : root->findChildren<QWidget *>()) {
        if (!qobject_cast<QAbstractSlider *>(control) && !qobject_cast<QComboBox *>(control)
            && !qobject_cast<QAbstractSpinBox *>(control))
            continue;
        if (qobject_cast<QScrollBar *>(control))
            continue; // a scroll bar is the page's own
        control->setFocusPolicy(Qt::StrongFocus);
        control->installEventFilter(guard); // once: a second install only moves it to the front
    }
}

void setSymbol(QAbstractButton *button, Symbol symbol, Tone tone)
{
    new SymbolFilter(button, symbol, tone);
}

} // namespace tovra::formparts
