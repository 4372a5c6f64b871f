/*
 * Builds the scrolling page of the settings tabs and the controls that edit one setting each. A
 * user's change goes from the control's signal straight into the setting's set(); a change made
 * elsewhere comes back through subscribe() and is shown without being stored again. Rows and
 * fields keep references to their settings, so a setting must outlive the controls built on it.
 * Subscriptions and connections take the control as their context.
 */
#include "settings_ui/settingsform.h"

#include "settings_ui/formparts.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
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
        // The bound above lies just under the largest qint64 (about 9.22e18), so this cast cannot
        // overflow. Truncation goes towards zero: -0.5 reads "0s".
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
    // The stretch stays the last item and takes the spare height, which keeps the sections
    // together at the top.
    m_sections->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll);
}

QVBoxLayout *Page::addSection(const QString &title)
{
    auto *box = new QGroupBox(title);
    auto *layout = new QVBoxLayout(box);
    layout->setSpacing(6);
    // Inserts before the closing stretch: with two sections there are three items, and the new box
    // goes in at index 2. The layout also gives the box its parent.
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
        // For 0.05 the scaled values are 0.05, 0.5 and 5, so the third pass returns 2. The
        // tolerance is needed because products such as 0.07 × 100 land slightly beside the whole
        // number; it grows with the value, as the floating-point error does.
        const double scaled = std::fabs(value) * std::pow(10.0, decimals);
        if (std::fabs(scaled - std::round(scaled)) <= 1e-9 * std::max(1.0, scaled))
            return decimals;
    }
    return 9;
}

AppSettings::Range rangeOf(const AppSettings::Declaration &setting)
{
    Q_ASSERT_X(setting.range(), "SettingsForm", "a row of a number that declares no range");
    // Where assertions are compiled out, a setting without a range gets 0 to 1 in steps of 1.
    return setting.range().value_or(AppSettings::Range{0, 1, 1});
}

} // namespace

// The slider counts steps, not values: with lower 0.5, upper 3 and step 0.1 its positions run from
// 0 to 25, and position 2 stands for 0.7. m_scale is computed from m_lower and m_step, so those
// members must stay declared before it.
ValueRow::ValueRow(AppSettings::RealSetting &setting, Readout form, QWidget *parent)
    : QWidget(parent)
    , m_setting(setting)
    , m_lower(rangeOf(setting).lower)
    , m_step(rangeOf(setting).step)
    , m_scale(std::pow(10.0, std::max(decimalsOf(m_lower), decimalsOf(m_step))))
    , m_form(form)
    , m_slider(new QSlider(Qt::Horizontal, this))
    , m_readout(new QLabel(this))
{
    const double upper = rangeOf(setting).upper;
    const QString label = setting.label();
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    m_label = new QLabel(label, this);
    auto *name = m_label;
    row->addWidget(name);
    row->addWidget(m_slider, 1);
    row->addWidget(m_readout);
    // Rounds because the quotient can fall just short of a whole number: 0.3 / 0.1 gives
    // 2.9999999999999996, and cutting it off would lose the last step.
    m_slider->setRange(0, static_cast<int>(std::lround((upper - m_lower) / m_step)));
    m_slider->setAccessibleName(label);
    name->setBuddy(m_slider);
    m_readout->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_readout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    const QFontMetrics metrics(m_readout->font());
    // Reserves the width of the widest expected text, so that the slider does not change its
    // length while the digits change.
    m_readout->setMinimumWidth(std::max(metrics.horizontalAdvance(readoutText(form, upper)),
                                        metrics.horizontalAdvance(QStringLiteral("0.000s"))));
    connect(m_slider, &QSlider::valueChanged, this, [this](int index) {
        // lower + index × step in binary floating point lands beside the step's decimal value
        // (0.7000000000000001 for 7 × 0.1): the value stored is the decimal one.
        m_setting.set(std::round((m_lower + index * m_step) * m_scale) / m_scale);
        m_readout->setText(readoutText(m_form, m_setting()));
        Q_EMIT edited();
    });
    setting.subscribe(this, [this] { sync(); });
    sync();
}

void alignLabels(std::initializer_list<ValueRow *> rows)
{
    // Measures first and applies afterwards, since the widest label is known only after the first
    // pass. The width is not worked out again when a label's text changes later.
    int width = 0;
    for (const ValueRow *row : rows)
        width = std::max(width, row->label()->sizeHint().width());
    for (ValueRow *row : rows)
        row->label()->setMinimumWidth(width);
}

void ValueRow::sync()
{
    const double value = m_setting();
    // Without the block, setValue() would emit valueChanged and store the rounded step. With lower
    // 0 and step 0.1, a stored 0.73 puts the slider at 7 while the setting keeps 0.73.
    const QSignalBlocker block(m_slider);
    // NaN or infinity has no slider position and must not reach the cast to int; the slider then
    // stays where it was.
    if (std::isfinite(value)) {
        const double index = std::round((value - m_lower) / m_step);
        // Clamps while still a double, because a stored value far outside the range could exceed
        // what an int holds.
        m_slider->setValue(static_cast<int>(std::clamp(index, 0.0, double(m_slider->maximum()))));
    }
    m_readout->setText(readoutText(m_form, value));
}

StepperRow::StepperRow(AppSettings::IntegerSetting &setting, QWidget *parent)
    : QWidget(parent)
    , m_setting(setting)
    , m_lower(qint64(rangeOf(setting).lower))
    , m_upper(qint64(rangeOf(setting).upper))
    , m_step(qint64(rangeOf(setting).step))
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
    setting.subscribe(this, [this] { sync(); });
    sync();
}

void StepperRow::sync()
{
    const qint64 value = m_setting();
    m_label->setText(m_setting.label().arg(value));
    // The buttons show only a sign, so their accessible names carry the label with its current
    // value and are renewed at each sync.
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
    const qint64 value = m_setting();
    // A stored value outside the range comes back to the nearest bound: with a range of 1 to 10
    // and step 1, pressing − at 15 gives 14, clamped to 10.
    const qint64 next = std::clamp(value + delta, m_lower, m_upper);
    if (next != value)
        m_setting.set(next);
    sync();
}

QCheckBox *toggle(const QString &text, std::function<bool()> get, std::function<void(bool)> set, QWidget *parent)
{
    auto *box = new QCheckBox(text, parent);
    syncToggle(box, get());
    // toggled also fires for setChecked() from code, which is why values from outside have to go
    // through syncToggle().
    QObject::connect(box, &QCheckBox::toggled, box, [set = std::move(set)](bool on) { set(on); });
    return box;
}

QCheckBox *toggle(AppSettings::FlagSetting &setting, QWidget *parent)
{
    QCheckBox *box = toggle(
        setting.label(), [&setting] { return setting(); }, [&setting](bool on) { setting.set(on); }, parent);
    setting.subscribe(box, [box](bool on) { syncToggle(box, on); });
    return box;
}

void syncToggle(QCheckBox *box, bool value)
{
    const QSignalBlocker block(box);
    box->setChecked(value);
}

QLineEdit *textField(AppSettings::TextSetting &setting, const QString &placeholder, QWidget *parent)
{
    auto *edit = new QLineEdit(setting(), parent);
    edit->setPlaceholderText(placeholder);
    edit->setAccessibleName(placeholder);
    // textEdited fires for the user's typing but not for setText(), so the update below needs no
    // signal blocker.
    QObject::connect(edit, &QLineEdit::textEdited, edit, [&setting](const QString &text) { setting.set(text); });
    setting.subscribe(edit, [edit](const QString &text) {
        // Typed text that comes back through the subscription is already in the field; setting it
        // again would move the cursor to the end.
        if (edit->text() != text)
            edit->setText(text);
    });
    return edit;
}

QPlainTextEdit *textEditor(AppSettings::TextSetting &setting, int minimumHeight, QWidget *parent)
{
    auto *editor = new QPlainTextEdit(parent);
    editor->setMinimumHeight(minimumHeight);
    // Tab moves on to the next control instead of typing a tab character.
    editor->setTabChangesFocus(true);
    editor->setAccessibleName(setting.label());
    QFont font = editor->font();
    font.setPointSizeF(font.pointSizeF() * 0.95);
    editor->setFont(font);
    QObject::connect(editor, &QPlainTextEdit::textChanged, editor,
                     [editor, &setting] { setting.set(editor->toPlainText()); });
    // follow() runs the update once immediately, and this is what first fills the editor.
    follow(editor, {&setting}, [editor, &setting] {
        const QString text = setting();
        // Skips text the editor already holds, since setPlainText() resets the cursor and the undo
        // history and would do so while the user types.
        if (editor->toPlainText() != text) {
            // Unlike a line edit's textEdited, textChanged also fires for changes from code, so it
            // is blocked to keep the text from being stored back.
            const QSignalBlocker block(editor);
            editor->setPlainText(text);
        }
    });
    return editor;
}

void follow(QObject *context, std::initializer_list<const AppSettings::Declaration *> settings,
            std::function<void()> update)
{
    // Each setting gets its own copy of update, so a change of two settings runs it twice.
    for (const AppSettings::Declaration *setting : settings)
        setting->subscribe(context, update);
    update();
}

} // namespace tovra::SettingsForm
