/*
 * Paints a bar that mirrors a shared pull state as a progress view with a spinner, as an error
 * with an icon, or as nothing. The connected change signals of the state all lead to refresh(),
 * which derives the mode afresh and shows or hides the child widgets to match, so the order in
 * which the signals arrive does not matter. The spinner follows its own visibility and needs no
 * start or stop call. Text scaling and palette changes arrive by separate routes that both end in
 * updateIcon().
 */
#include "views/ollamapullbanner.h"

#include "core/text/catalogue.h"
#include "llm/ollamapullstate.h"
#include "widgets/symbolicons.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace tovra {

namespace {

constexpr int spinnerSpokes = 8;

} // namespace

BusySpinner::BusySpinner(QWidget *parent)
    : QWidget(parent)
    , m_timer(new QTimer(this))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_timer->setInterval(100);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // Eight steps of 100 ms make one full turn in 0.8 s; the modulo keeps the phase within 0
        // to 7, as paintEvent() expects.
        m_phase = (m_phase + 1) % spinnerSpokes;
        update();
    });
}

void BusySpinner::showEvent(QShowEvent *)
{
    // Qt also sends show and hide events when a parent's visibility changes, so hiding the whole
    // banner stops the timer too.
    m_timer->start();
}

void BusySpinner::hideEvent(QHideEvent *)
{
    m_timer->stop();
}

void BusySpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    // The pixel taken off is half the pen's width, which keeps the round caps inside the widget:
    // at 16 by 16 the spokes run from radius 3.15 to 7.
    const double outer = std::min(width(), height()) / 2.0 - 1;
    const QColor base = palette().color(QPalette::WindowText);
    for (int i = 0; i < spinnerSpokes; ++i) {
        // Counts the steps since this spoke was the brightest. Adding the spoke count first keeps
        // the remainder from going negative: phase 1 and spoke 3 give (1 - 3 + 8) % 8 = 6, hence
        // opacity 0.4.
        const int age = (m_phase - i + spinnerSpokes) % spinnerSpokes;
        const double angle = 2 * M_PI * i / spinnerSpokes;
        // Angle 0 points straight up and the angles grow clockwise, because y runs downwards in
        // widget coordinates.
        const QPointF direction(std::sin(angle), -std::cos(angle));
        painter.setPen(QPen(ViewColors::withOpacity(base, 1.0 - age * 0.1), 2, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(centre + direction * outer * 0.45, centre + direction * outer);
    }
}

OllamaPullBanner::OllamaPullBanner(const OllamaPullState &pull, const AppSettings &settings, QWidget *parent)
    : QWidget(parent)
    , m_pull(pull)
    , m_spinner(new BusySpinner(this))
    , m_icon(new QLabel(this))
    , m_pullText(new QLabel(this))
    , m_progress(new QProgressBar(this))
    , m_errorText(new QLabel(this))
    , m_pullColumn(new QWidget(this))
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(8);
    row->addWidget(m_spinner, 0, Qt::AlignVCenter);
    auto *column = new QVBoxLayout(m_pullColumn);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(m_pullText);
    column->addWidget(m_progress);
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(6);
    // Model, status and error words come from the pull state; as plain text, any markup in them is
    // shown literally.
    m_pullText->setTextFormat(Qt::PlainText);
    m_errorText->setTextFormat(Qt::PlainText);
    m_errorText->setWordWrap(true);
    row->addWidget(m_pullColumn, 1);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    row->addWidget(m_errorText, 1);

    // The callback holds the settings by reference, so they must live as long as it can run. The
    // icon comes after the fonts because its size is measured from the error label's font.
    TextScaling::follow(settings, this, [this, &settings] {
        const QFont caption = TextScaling::font(settings, TextStyle::Caption);
        m_pullText->setFont(caption);
        m_errorText->setFont(caption);
        updateIcon();
    });
    connect(&pull, &OllamaPullState::isPullingChanged, this, &OllamaPullBanner::refresh);
    connect(&pull, &OllamaPullState::modelChanged, this, &OllamaPullBanner::refresh);
    connect(&pull, &OllamaPullState::progressChanged, this, &OllamaPullBanner::refresh);
    connect(&pull, &OllamaPullState::statusChanged, this, &OllamaPullBanner::refresh);
    connect(&pull, &OllamaPullState::errorChanged, this, &OllamaPullBanner::refresh);
    refresh();
}

QString OllamaPullBanner::text() const
{
    // The labels keep their last words when hidden, so the mode decides which one counts; a hidden
    // banner gives an empty string.
    switch (m_mode) {
    case Mode::Pulling:
        return m_pullText->text();
    case Mode::Failed:
        return m_errorText->text();
    case Mode::Hidden:
        break;
    }
    return {};
}

int OllamaPullBanner::progressValue() const
{
    return m_progress->value();
}

void OllamaPullBanner::refresh()
{
    // A running pull wins over the error a past one left.
    m_mode = m_pull.isPulling() ? Mode::Pulling : m_pull.error() ? Mode::Failed : Mode::Hidden;
    const bool pulling = m_mode == Mode::Pulling;
    m_spinner->setVisible(pulling);
    m_pullColumn->setVisible(pulling);
    m_icon->setVisible(m_mode == Mode::Failed);
    m_errorText->setVisible(m_mode == Mode::Failed);
    if (pulling) {
        // The two-argument arg() fills both places in one pass, so a "%2" inside the model name is
        // not replaced.
        m_pullText->setText(Tr::tr("モデル %1 を取得中… %2").arg(m_pull.model(), m_pull.status()));
        // Clamping keeps the value in the bar's range, which setValue() would otherwise ignore;
        // 0.4567 becomes 457.
        m_progress->setValue(static_cast<int>(std::lround(std::clamp(m_pull.progress(), 0.0, 1.0) * 1000)));
        m_progress->setAccessibleName(m_pullText->text());
    } else if (m_mode == Mode::Failed) {
        // Failed is chosen only when the state holds an error, which makes this dereference valid.
        m_errorText->setText(Tr::tr("モデル取得エラー: %1").arg(*m_pull.error()));
    }
    // Comes last, so the bar appears with its children already in the right state.
    setVisible(m_mode != Mode::Hidden);
}

void OllamaPullBanner::updateIcon()
{
    const int side = QFontMetrics(m_errorText->font()).height();
    m_icon->setPixmap(SymbolIcons::pixmap(Symbol::WarningTriangle, side,
                                          ViewColors::named(NamedColor::Orange, palette()), devicePixelRatioF()));
    m_icon->setAccessibleName(Tr::tr("警告"));
    QPalette secondary = m_errorText->palette();
    secondary.setColor(QPalette::WindowText, ViewColors::named(NamedColor::Secondary, palette()));
    m_errorText->setPalette(secondary);
}

void OllamaPullBanner::changeEvent(QEvent *event)
{
    // updateIcon() sets the palette of a child label, not of the banner, so it does not bring this
    // event about again.
    if (event->type() == QEvent::PaletteChange)
        updateIcon();
    QWidget::changeEvent(event);
}

void OllamaPullBanner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), ViewColors::barFill(palette()));
    painter.setPen(ViewColors::separator(palette()));
    painter.drawLine(rect().bottomLeft(), rect().bottomRight());
}

} // namespace tovra
