#pragma once

#include "core/records/calendarrecords.h"

#include <QList>
#include <QObject>
#include <QString>

namespace tovra {

// What the live view shows of the services beside the recording: whether a correction run is
// out, the notice of the services whose backend cannot answer, and the calendar's events around
// now that the user may bind the session to. Read only. The controller's (TranscriptStore::
// serviceState) reads LiveAssistance and CalendarBinding and follows their changes.
//
// Observation: changed(field), emitted only when a value differs. Main thread.
class LiveServiceState : public QObject
{
    Q_OBJECT

public:
    // One value per observed field, named after it.
    enum class Field {
        IsCorrecting,
        AssistNotice,
        EventCandidates,
    };
    Q_ENUM(Field)

    using QObject::QObject;

    virtual bool isCorrecting() const = 0; // a correction run is out
    // One line per service held back or task that failed; empty while there is none.
    virtual const QString &assistNotice() const = 0;
    // The timed events around now, by start.
    virtual const QList<CalEvent> &eventCandidates() const = 0;

Q_SIGNALS:
    void changed(LiveServiceState::Field field);
};

} // namespace tovra
