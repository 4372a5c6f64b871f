#pragma once

#include "core/records/calendarrecords.h"

#include <QAbstractButton>
#include <QFrame>
#include <QList>

#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tovra {

class AppSettings;

// One event of the picker: a check mark when its title is the linked one (else a calendar), the
// title on one line, and its time with the number of attendees. Plain text: titles come from
// other people's invitations.
class EventRow final : public QAbstractButton
{
    Q_OBJECT

public:
    EventRow(const AppSettings &settings, CalEvent event, bool linked, QWidget *parent = nullptr);
    const CalEvent &event() const { return m_event; }
    bool linked() const { return m_linked; }
    const QString &detail() const { return m_detail; }
    QSize sizeHint() const override;

    // The time range, then " · N名" when the event has attendees.
    static QString detailText(const CalEvent &event);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    const AppSettings &m_settings;
    CalEvent m_event;
    bool m_linked;
    QString m_detail;
};

// The saved-session view's list of the events around its time, under the event button. It
// shows the host's state (the candidates, a load running, the last failure, the linked title);
// a click outside or Escape closes it.
class EventPickerPopup final : public QFrame
{
    Q_OBJECT

public:
    EventPickerPopup(const AppSettings &settings, QWidget *parent = nullptr);

    void setState(const QList<CalEvent> &candidates, bool loading, const std::optional<QString> &error,
                  const std::optional<QString> &linkedTitle);

    QList<EventRow *> rows() const;
    // Shows the popup under the anchor, or over it where the screen has no room below, and always
    // inside the screen's available area (a popup is placed by no window manager).
    void popUpAt(const QWidget &anchor);
    QLabel *errorLabel() const { return m_error; }
    QLabel *emptyLabel() const { return m_empty; }
    QProgressBar *busyIndicator() const { return m_busy; }
    QToolButton *reloadButton() const { return m_reload; }
    QPushButton *clearButton() const { return m_clear; }

Q_SIGNALS:
    void chosen(const CalEvent &event);
    void clearRequested();
    void reloadRequested();
    void dismissed();

protected:
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refreshIcons();

    const AppSettings &m_settings;
    QLabel *m_error;
    QLabel *m_empty;
    QProgressBar *m_busy;
    QToolButton *m_reload;
    QPushButton *m_clear;
    QWidget *m_list;
    QVBoxLayout *m_rows;
};

} // namespace tovra
