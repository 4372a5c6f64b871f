#include "settings_ui/settingsform.h"

#include "core/settings/appsettings.h"
#include "settings_ui/formparts.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovra::SettingsForm {

QString readoutText(Readout form, double value)
{
    switch (form) {
    case Readout::WholeSeconds:
        // Values that are no finite number within the integer range read as a dash.
        if (!std::isfinite(value) || std::fabs(value) >= 9.2e18)
            return QStringLiteral("–s");
        return QString::number(static_cast<qint64>(std::trunc(value))) + u's';
    case Readout::OneDecimalSeconds:
        return QString::asprintf("%.1f", value) + u's';
    case Readout::TwoDecimalSeconds:
        return QString::asprintf("%.2f", value) + u's';
    case Readout::ThreeDecimals:
        return QString::asprintf("%.3f", value);
    case Readout::OneDecimal:
        return QString::asprintf("%.1f", value);
    }
    return {};
}

Page::Page(QWidget *parent)
    : QWidget(parent)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new formparts::PageScroll(this);
    auto *content = new QWidget(scroll);
    m_sections = new QVBoxLayout(content);
    m_sections->setContentsMargins(12, 12, 12, 12);
    m_sections->setSpacing(12);
    m_sections->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll);
}

QVBoxLayout *Page::addSection(const QString &title)
{
    auto *box = new QGroupBox(title);
    auto *layout = new QVBoxLayout(box);
    layout->setSpacing(6);
    m_sections->insertWidget(m_sections->count() - 1, box);
    m_last = box;
    return layout;
}

QLabel *caption(const QString &text, QWidget *parent, bool smaller)
{
    return formparts::caption(text, parent, formparts::Tone::Secondary, smaller);
}

namespace {

// The decimals a value needs (0.05 needs 2, 0.5 one, 30 none), at most 9.
int decimalsOf(double value)
{
    for (int decimals = 0; decimals < 9; ++decimals) {
        const double scaled = std::fabs(value) * std::pow(10.0, decimals);
        if (std::fabs(scaled - std::round(scaled)) <= 1e-9 * std::max(1.0, scaled))
            return decimals;
    }
    return 9;
}

} // namespace

ValueRow::ValueRow(const QString &label, double lower, double upper, double step, Readout form,
                   std::function<double()> get, std::function<void(double)> set, QWidget *parent)
    : QWidget(parent)
    , m_lower(lower)
    , m_step(step)
    , m_scale(std::pow(10.0, std::max(decimalsOf(lower), decimalsOf(step))))
    , m_form(form)
    , m_get(std::move(get))
    , m_set(std::move(set))
    , m_slider(new QSlider(Qt::Horizontal, this))
    , m_readout(new QLabel(this))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    m_label = new QLabel(label, this);
    auto *name = m_label;
    row->addWidget(name);
    row->addWidget(m_slider, 1);
    row->addWidget(m_readout);
    m_slider->setRange(0, static_cast<int>(std::lround((upper - lower) / step)));
    m_slider->setAccessibleName(label);
    name->setBuddy(m_slider);
    m_readout->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_readout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    const QFontMetrics metrics(m_readout->font());
    m_readout->setMinimumWidth(std::max(metrics.horizontalAdvance(readoutText(form, upper)),
                                        metrics.horizontalAdvance(QStringLiteral("0.000s"))));
    connect(m_slider, &QSlider::valueChanged, this, [this](int index) {
        // lower + index × step in binary floating point lands beside the step's decimal value
        // (0.7000000000000001 for 7 × 0.1): the value stored is the decimal one.
        m_set(std::round((m_lower + index * m_step) * m_scale) / m_scale);
        m_readout->setText(readoutText(m_form, m_get()));
        Q_EMIT edited();
    });
    sync();
}

void alignLabels(std::initializer_list<ValueRow *> rows)
{
    int width = 0;
    for (const ValueRow *row : rows)
        width = std::max(width, row->label()->sizeHint().width());
    for (ValueRow *row : rows)
        row->label()->setMinimumWidth(width);
}

void ValueRow::sync()
{
    const double value = m_get();
    const QSignalBlocker block(m_slider);
    if (std::isfinite(value)) {
        const double index = std::round((value - m_lower) / m_step);
        m_slider->setValue(static_cast<int>(std::clamp(index, 0.0, double(m_slider->maximum()))));
    }
    m_readout->setText(readoutText(m_form, value));
}

StepperRow::StepperRow(std::function<QString(qint64)> labelFor, qint64 lower, qint64 upper, qint64 step,
                       std::function<qint64()> get, std::function<void(qint64)> set, QWidget *parent)
    : QWidget(parent)
    , m_labelFor(std::move(labelFor))
    , m_lower(lower)
    , m_upper(upper)
    , m_step(step)
    , m_get(std::move(get))
    , m_set(std::move(set))
    , m_label(new QLabel(this))
    , m_down(new QToolButton(this))
    , m_up(new QToolButton(this))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_label, 1);
    row->addWidget(m_down);
    row->addWidget(m_up);
    m_down->setText(QStringLiteral("−"));
    m_up->setText(QStringLiteral("+"));
    m_down->setAutoRepeat(true);
    m_up->setAutoRepeat(true);
    connect(m_down, &QToolButton::clicked, this, &StepperRow::stepDown);
    connect(m_up, &QToolButton::clicked, this, &StepperRow::stepUp);
    sync();
}

void StepperRow::sync()
{
    const qint64 value = m_get();
    m_label->setText(m_labelFor(value));
    m_down->setAccessibleName(m_label->text() + QStringLiteral(" −"));
    m_up->setAccessibleName(m_label->text() + QStringLiteral(" +"));
    m_down->setEnabled(value > m_lower);
    m_up->setEnabled(value < m_upper);
}

void StepperRow::stepUp()
{
    stepBy(m_step);
}

void StepperRow::stepDown()
{
    stepBy(-m_step);
}

void StepperRow::stepBy(qint64 delta)
{
    const qint64 value = m_get();
    const qint64 next = std::clamp(value + delta, m_lower, m_upper);
    if (next != value)
        m_set(next);
    sync();
}

QCheckBox *toggle(const QString &text, std::function<bool()> get, std::function<void(bool)> set, QWidget *parent)
{
    auto *box = new QCheckBox(text, parent);
    syncToggle(box, get());
    QObject::connect(box, &QCheckBox::toggled, box, [set = std::move(set)](bool on) { set(on); });
    return box;
}

void syncToggle(QCheckBox *box, bool value)
{
    const QSignalBlocker block(box);
    box->setChecked(value);
}

void follow(QObject *context, AppSettings &settings, const QStringList &keys, std::function<void()> update)
{
    QObject::connect(&settings, &AppSettings::changed, context, [keys, update](const QString &key) {
        if (keys.contains(key))
            update();
    });
    update();
}

} // namespace tovra::SettingsForm
