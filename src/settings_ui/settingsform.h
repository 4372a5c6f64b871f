#pragma once

#include "core/settings/appsettings.h"

#include <QWidget>

#include <functional>
#include <initializer_list>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSlider;
class QToolButton;
class QVBoxLayout;

namespace tovra {

// The pieces the settings tabs are made of: grouped sections in a scrolling page, captions,
// value rows (label, slider, readout), steppers, switches and text fields. A row of a setting is
// built from its declaration (AppSettings::Setting): its label and range come from there, it
// stores what the user does at once and shows every change of the setting made elsewhere. Controls
// built from stored values never write them back on their own: initial and outside updates are
// shown with the control's signals blocked, and a stored value between steps stays as it is until
// the user moves the control.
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

// A slider over the setting's range in its steps, with its label and readout; the value is stored
// only when the user moves the slider, as the decimal value of its step.
class ValueRow final : public QWidget
{
    Q_OBJECT

public:
    ValueRow(AppSettings::RealSetting &setting, Readout form, QWidget *parent = nullptr);

    // Shows the stored value, writing nothing (also done at every change of the setting).
    void sync();
    QSlider *slider() const { return m_slider; }
    QLabel *readout() const { return m_readout; }
    QLabel *label() const { return m_label; }

Q_SIGNALS:
    // The user moved the slider and the value was stored.
    void edited();

private:
    AppSettings::RealSetting &m_setting;
    double m_lower;
    double m_step;
    double m_scale; // 10 to the decimals of lower and step
    Readout m_form;
    QLabel *m_label = nullptr;
    QSlider *m_slider = nullptr;
    QLabel *m_readout = nullptr;
};

// Gives the rows' labels one width, so that their sliders line up.
void alignLabels(std::initializer_list<ValueRow *> rows);

// A label with the value in it (the setting's label, its "%1" the value) and − / + buttons within
// the setting's range.
class StepperRow final : public QWidget
{
    Q_OBJECT

public:
    explicit StepperRow(AppSettings::IntegerSetting &setting, QWidget *parent = nullptr);

    void sync();
    void stepUp();
    void stepDown();
    QLabel *label() const { return m_label; }
    QToolButton *upButton() const { return m_up; }
    QToolButton *downButton() const { return m_down; }

private:
    void stepBy(qint64 delta);

    AppSettings::IntegerSetting &m_setting;
    qint64 m_lower;
    qint64 m_upper;
    qint64 m_step;
    QLabel *m_label = nullptr;
    QToolButton *m_down = nullptr;
    QToolButton *m_up = nullptr;
};

// A check box bound to a Boolean: shown with signals blocked, stored on the user's toggle.
QCheckBox *toggle(const QString &text, std::function<bool()> get, std::function<void(bool)> set,
                  QWidget *parent = nullptr);
// The check box of a flag setting, labelled with its label.
QCheckBox *toggle(AppSettings::FlagSetting &setting, QWidget *parent = nullptr);
// Shows the value of a bound check box again without writing it.
void syncToggle(QCheckBox *box, bool value);

// A one-line field of a text setting: stored untrimmed as typed; the placeholder is also its
// accessible name.
QLineEdit *textField(AppSettings::TextSetting &setting, const QString &placeholder, QWidget *parent = nullptr);
// A multi-line editor of a text setting (named by its label), whose every keystroke is stored.
QPlainTextEdit *textEditor(AppSettings::TextSetting &setting, int minimumHeight, QWidget *parent = nullptr);

// Runs update whenever one of the settings changes (and once now).
void follow(QObject *context, std::initializer_list<const AppSettings::Declaration *> settings,
            std::function<void()> update);

} // namespace SettingsForm

} // namespace tovra
