#pragma once

#include "session/transcriptstore.h"

#include <QMetaEnum>
#include <QObject>
#include <QString>
#include <QStringList>

namespace tovra::test {

// Every change the controller and its parts notify, each by its field's name, oldest first:
// each object notifies its own fields (TranscriptStore::changed, LiveSession::changed, ...).
class FieldLog
{
public:
    explicit FieldLog(TranscriptStore &store)
    {
        listen(store);
        listen(store.live());
        listen(store.recording());
        listen(store.assistance());
        listen(store.archive());
        listen(store.calendarBinding());
    }

    // How many times a field of that name was notified, and every notification so far.
    int count(const char *field) const { return int(m_names.count(QLatin1String(field))); }
    const QStringList &names() const { return m_names; }
    void clear() { m_names.clear(); }

private:
    template<class Part>
    void listen(Part &part)
    {
        QObject::connect(&part, &Part::changed, &m_context, [this](typename Part::Field field) {
            m_names << QString::fromLatin1(QMetaEnum::fromType<typename Part::Field>().valueToKey(int(field)));
        });
    }

    QObject m_context; // the connections end with the log
    QStringList m_names;
};

} // namespace tovra::test
