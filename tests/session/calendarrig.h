#pragma once

#include "session/calendarbinding.h"
#include "session/livesession.h"
#include "storerig.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace tovra::test {

// The calendar binding over a live session of its own, as the controller composes it: whether
// it records and whether the silence pause holds are the rig's to say, the cuts it asks for are
// kept (a rollover goes on in a new session bound to its target, a discard in a new empty one,
// as the controller's do), and its log lines go to the rig's log panel.
struct CalendarRig : SessionGround
{
    struct Cut
    {
        std::optional<CalEvent> next;
        QString trigger;
    };

    bool running = true;
    bool silent = false;
    LiveSession live{&clock};
    QList<Cut> rollovers; // in the order asked
    int discards = 0;
    int corrections = 0; // closing corrections asked for
    int flushes = 0; // engine flushes asked for
    QStringList logs;

    struct Bound final : CalendarBinding::Session
    {
        CalendarRig &rig;
        explicit Bound(CalendarRig &r)
            : rig(r)
        {}
        bool isRunning() const override { return rig.running; }
        bool isSilent() const override { return rig.silent; }
        const QList<TranscriptSegment> &segments() const override { return rig.live.segments(); }
        QString fullText() const override { return rig.live.fullText(); }
        QUuid sessionID() const override { return rig.live.sessionID(); }
        std::optional<CalEvent> sessionEvent() const override { return rig.live.sessionEvent(); }
        void setSessionEvent(std::optional<CalEvent> event) override { rig.live.setSessionEvent(std::move(event)); }
        std::optional<CalEvent> currentEvent() const override { return rig.live.currentEvent(); }
        void setCurrentEvent(std::optional<CalEvent> event) override { rig.live.setCurrentEvent(std::move(event)); }
        std::optional<QString> manualEventID() const override { return rig.live.manualEventID(); }
        void setManualEventID(std::optional<QString> id) override { rig.live.setManualEventID(std::move(id)); }
        std::optional<QString> autoTitle() const override { return rig.live.autoTitle(); }
        void setAutoTitle(std::optional<QString> title) override { rig.live.setAutoTitle(std::move(title)); }
        Task<void> correctRemaining() override
        {
            ++rig.corrections;
            co_return;
        }
        Task<void> flushEngine() override
        {
            ++rig.flushes;
            co_return;
        }
        Task<void> rollover(std::optional<CalEvent> next, QString trigger) override
        {
            rig.binding.cancelIdleClose();
            rig.rollovers.append({next, trigger});
            rig.live.beginNew();
            rig.live.setSessionEvent(std::move(next));
            co_return;
        }
        void discard() override
        {
            rig.binding.cancelIdleClose();
            ++rig.discards;
            rig.live.beginNew();
        }
    } session{*this};

    CalendarBinding binding{services(), session};
    QMetaObject::Connection logging = QObject::connect(&binding, &CalendarBinding::logLine, &binding,
                                                       [this](const QString &line) { logs.append(line); });

    CalendarBinding::Services services()
    {
        CalendarBinding::Services s;
        s.settings = &settings;
        s.clock = &clock;
        s.models = &factory;
        s.sendEvent = [this](const QString &name, const AnalyticsParams &params) { events.append({name, params}); };
        return s;
    }
};

} // namespace tovra::test
