#pragma once

#include <QWidget>

#include <functional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QSlider;
class QToolButton;
class QVBoxLayout;

namespace tovra {

class AppSettings;

// The pieces the settings tabs are made of: grouped sections in a scrolling page, captions,
// value rows (label, slider, readout) and steppers. Controls built from stored values never write
// them back on their own: initial and outside updates are shown with the control's signals
// blocked, and a stored value between steps stays as it is until the user moves the control.
namespace SettingsForm {

// How a readout writes its value.
enum class Readout {
    WholeSeconds, // the fraction dropped, then "s": 45.9 gives "45s"
    OneDecimalSeconds, // "3.0s"
    TwoDecimalSeconds, // "0.35s"
    ThreeDecimals, // "0.020"
    OneDecimal, // "1.0"
};
QString readoutText(Readout form, double value);

// A page of sections that scrolls up and down (formparts::PageScroll); the tab's content. It is
// never narrower than its sections need.
class Page : public QWidget
{
public:
    explicit Page(QWidget *parent = nullptr);
    // A new section under its header.
    QVBoxLayout *addSection(const QString &title);
    QGroupBox *lastSection() const { return m_last; }

private:
    QVBoxLayout *m_sections = nullptr;
    QGroupBox *m_last = nullptr;
};

// A help text under a control: caption font, secondary colour, wrapped.
QLabel *caption(const QString &text, QWidget *parent = nullptr, bool smaller = false);

// A slider over [lower, upper] in steps, with its label and readout; the value comes from get()
// and goes to set() only when the user moves the slider, as the decimal value of its step.
class ValueRow final : public QWidget
{
    Q_OBJECT

public:
    ValueRow(const QString &label, double lower, double upper, double step, Readout form, std::function<double()> get,
             std::function<void(double)> set, QWidget *parent = nullptr);

    // Shows the value get() gives now, writing nothing.
    void sync();
    QSlider *slider() const { return m_slider; }
    QLabel *readout() const { return m_readout; }
    QLabel *label() const { return m_label; }

Q_SIGNALS:
    // The user moved the slider and the value was stored.
    void edited();

private:
    double m_lower;
    double m_step;
    double m_scale; // 10 to the decimals of lower and step
    Readout m_form;
    std::function<double()> m_get;
    std::function<void(double)> m_set;
    QLabel *m_label = nullptr;
    QSlider *m_slider = nullptr;
    QLabel *m_readout = nullptr;
};

// Gives the rows' labels one width, so that their sliders line up.
void alignLabels(std::initializer_list<ValueRow *> rows);

// A label with the value in it and − / + buttons within [lower, upper].
class StepperRow final : public QWidget
{
    Q_OBJECT

public:
    // labelFor: the label's text for a value.
    StepperRow(std::function<QString(qint64)> labelFor, qint64 lower, qint64 upper, qint64 step,
               std::function<qint64()> get, std::function<void(qint64)> set, QWidget *parent = nullptr);

    void sync();
    void stepUp();
    void stepDown();
    QLabel *label() const { return m_label; }
    QToolButton *upButton() const { return m_up; }
    QToolButton *downButton() const { return m_down; }

private:
    void stepBy(qint64 delta);

    std::function<QString(qint64)> m_labelFor;
    qint64 m_lower;
    qint64 m_upper;
    qint64 m_step;
    std::function<qint64()> m_get;
    std::function<void(qint64)> m_set;
    QLabel *m_label = nullptr;
    QToolButton *m_down = nullptr;
    QToolButton *m_up = nullptr;
};

// A check box bound to a Boolean: shown with signals blocked, stored on the user's toggle.
QCheckBox *toggle(const QString &text, std::function<bool()> get, std::function<void(bool)> set,
                  QWidget *parent = nullptr);
// Shows the value of a bound check box again without writing it.
void syncToggle(QCheckBox *box, bool value);

// Runs update whenever one of the keys changes in the settings (and once now).
void follow(QObject *context, AppSettings &settings, const QStringList &keys, std::function<void()> update);

} // namespace SettingsForm

} // namespace tovra
