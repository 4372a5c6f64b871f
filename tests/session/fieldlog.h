#pragma once

#include "session/transcriptstore.h"

#include <QMetaEnum>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

namespace tovra::test {

// Every change the controller and its parts notify, each by its field's name, oldest first:
// each object notifies its own fields (TranscriptStore::changed, LiveSession::changed, ...).
// A value that is not observed (no Field names it) can be watched under a name of its own: it
// is looked at after every notification of the controller's and its parts' (the live session's
// contentChanged and chatMessageChanged too) and before every count, and each time it differs
// from the last look counts as one change.
class FieldLog
{
public:
    explicit FieldLog(TranscriptStore &store)
    {
        listen(store);
        listen(store.live());
        listen(store.recording());
        listen(store.assistance());
        listen(store.calendarBinding());
        QObject::connect(&store.live(), &LiveSession::contentChanged, &m_context, [this] { look(); });
        QObject::connect(&store.live(), &LiveSession::chatMessageChanged, &m_context, [this] { look(); });
    }

    // Counts the changes of `value` under `name` from now on.
    template<class Value>
    void watch(const char *name, std::function<Value()> value)
    {
        Value first = value();
        m_watches.push_back([this, name, value = std::move(value), last = std::move(first)]() mutable {
            Value now = value();
            if (now == last)
                return;
            last = std::move(now);
            m_names << QString::fromLatin1(name);
        });
    }

    // Counts the starts of the autosave's timer from now on under "CurrentSaveTask", and its
    // ends (the write, the discard): a start cancels the timer before it, if any.
    void watchAutosaveTimer(const SessionArchive &archive)
    {
        m_watches.push_back([this, &archive, last = archive.currentSaveTask()]() mutable {
            const TaskHandle &now = archive.currentSaveTask();
            const bool changed =
                last.isValid() != now.isValid() || (now.isValid() && last.isCancelled() && !now.isCancelled());
            if (!changed)
                return;
            last = now;
            m_names << QStringLiteral("CurrentSaveTask");
        });
    }

    // How many times a field of that name was notified (or a watched value changed).
    int count(const char *field)
    {
        look();
        return int(m_names.count(QLatin1String(field)));
    }
    const QStringList &names() const { return m_names; }
    void clear() { m_names.clear(); }

private:
    template<class Part>
    void listen(Part &part)
    {
        QObject::connect(&part, &Part::changed, &m_context, [this](typename Part::Field field) {
            m_names << QString::fromLatin1(QMetaEnum::fromType<typename Part::Field>().valueToKey(int(field)));
            look();
        });
    }
    void look()
    {
        for (const std::function<void()> &watch : m_watches)
            watch();
    }

    QObject m_context; // the connections end with the log
    QStringList m_names;
    std::vector<std::function<void()>> m_watches;
};

} // namespace tovra::test
