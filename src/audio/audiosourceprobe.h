#pragma once

#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/records/audiosourceobservation.h"
#include "core/services/outputapplister.h"
#include "core/services/windowtitlelister.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace tovra {

// Notes which applications produce sound during a session: every few seconds it asks which
// applications are playing and tallies them (one sample per poll at which an application
// played), so the session can record its audio sources and the dominant one.
//
// A poll lists the playing applications, keys each by its normalized identifier (or "pid:N"
// without one) and classifies it; a browser is classified again by the title of its front
// window (a meeting tab, a video site), which is also kept as the page title. Each poll writes
// one line to the debug log.
//
// The listers block (the sound server, the display server), so each poll runs them in one job on
// the thread pool and applies the result on the main thread; a poll that is still running when
// the next is due makes that one skip. The tally is touched only on the main thread. Main thread
// only; one object may serve the whole process.
class AudioSourceProbe : public QObject
{
    Q_OBJECT

public:
    AudioSourceProbe(std::shared_ptr<OutputAppLister> apps, std::shared_ptr<WindowTitleLister> windows,
                     Clock &clock = Clock::system(), QObject *parent = nullptr);
    ~AudioSourceProbe() override;

    // Empties the tally, polls at once (at the next turn of the main executor), then every
    // interval (at least 0.1 s). Does nothing while already sampling (the tally is kept).
    void start(double intervalSeconds);
    // Stops polling; a poll still waiting for the listers is dropped. The tally is kept.
    void stop();
    bool isSampling() const { return m_sampling; }

    // The tally, most samples first (in order of first appearance among equals).
    QList<AudioSourceObservation> observations() const;
    void reset();

    // The observation with the most samples, the first in the list among equals; none for an
    // empty list.
    static std::optional<AudioSourceObservation> dominant(const QList<AudioSourceObservation> &list);

Q_SIGNALS:
    // A poll's result was applied to the tally (and logged).
    void polled();

private:
    // One application as a poll saw it.
    struct PolledApp
    {
        QString key;
        qint64 pid = -1;
        std::optional<QString> appID;
        std::optional<QString> name;
        AudioSourceKind kind = AudioSourceKind::Other;
        std::optional<QString> pageTitle;
    };
    struct PollResult
    {
        QList<PolledApp> apps;
        std::optional<QString> error; // the lister failed; apps is empty
    };

    // What the listers say now, one entry per key. Blocking; runs on the pool.
    static PollResult pollNow(OutputAppLister &apps, WindowTitleLister &windows);
    void beginPoll();
    void scheduleNext();
    Task<void> poll(TaskHandle dropped);
    void apply(const PollResult &result);

    std::shared_ptr<OutputAppLister> m_apps;
    std::shared_ptr<WindowTitleLister> m_windows;
    Clock &m_clock;
    bool m_sampling = false;
    double m_interval = 0.0;
    Clock::TimerID m_timer = 0;
    TaskHandle m_running;
    QList<AudioSourceObservation> m_tally; // in order of first appearance
    QHash<QString, qsizetype> m_index; // key → position in m_tally
    std::optional<QString> m_lastError; // logged once per run of failed polls
};

} // namespace tovra
