/*
 * Samples at an interval which applications are playing sound and tallies how often each was
 * heard. A timer starts a poll, the poll runs the listers on the thread pool, and its result is
 * merged into the tally before polled() is emitted. m_tally holds the observations and m_index
 * maps an application's key to its position there, so the two must change together. Stopping
 * cancels the timer and the poll but leaves the tally readable.
 */
#include "audio/audiosourceprobe.h"

#include "audio/audiosourceclassifier.h"
#include "core/text/debuglog.h"

#include <QStringList>

#include <algorithm>
#include <utility>

namespace tovra {

namespace {

// Without an identifier the process id is the key, so unidentified processes are tallied
// separately.
QString keyFor(const std::optional<QString> &appID, qint64 pid)
{
    return appID ? *appID : QStringLiteral("pid:") + QString::number(pid);
}

template<class PolledApp>
QString labelFor(const PolledApp &app)
{
    QString label;
    if (app.name && !app.name->isEmpty())
        label = *app.name;
    else if (app.appID && !app.appID->isEmpty())
        label = *app.appID;
    else
        label = QStringLiteral("pid:") + QString::number(app.pid);
    return label + u'[' + audioSourceKindText(app.kind) + u']';
}

} // namespace

// The clock is held by reference and used again when the destructor stops the probe, so it must
// outlive the probe.
AudioSourceProbe::AudioSourceProbe(std::shared_ptr<OutputAppLister> apps, std::shared_ptr<WindowTitleLister> windows,
                                   Clock &clock, QObject *parent)
    : QObject(parent)
    , m_apps(std::move(apps))
    , m_windows(std::move(windows))
    , m_clock(clock)
{}

AudioSourceProbe::~AudioSourceProbe()
{
    stop();
}

void AudioSourceProbe::start(double intervalSeconds)
{
    // A second start while sampling changes nothing: the tally and the earlier interval stay.
    if (m_sampling)
        return;
    m_sampling = true;
    // A timer of zero would poll at every turn of the event loop.
    m_interval = std::max(intervalSeconds, 0.1);
    reset();
    // The first poll begins at once; the timer covers the ones after it.
    beginPoll();
    scheduleNext();
}

void AudioSourceProbe::stop()
{
    m_sampling = false;
    m_clock.cancelTimer(std::exchange(m_timer, 0));
    // The job on the pool cannot be stopped, but the cancelled task ends without touching the
    // probe when it comes back (the listers live on in the job's own references).
    m_running.cancel();
}

QList<AudioSourceObservation> AudioSourceProbe::observations() const
{
    // Sorts a copy, because m_index refers to positions in m_tally. The stable sort leaves
    // applications with equal counts in the order in which they were first heard.
    QList<AudioSourceObservation> sorted = m_tally;
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const AudioSourceObservation &a, const AudioSourceObservation &b) { return a.samples > b.samples; });
    return sorted;
}

void AudioSourceProbe::reset()
{
    m_tally.clear();
    m_index.clear();
}

std::optional<AudioSourceObservation> AudioSourceProbe::dominant(const QList<AudioSourceObservation> &list)
{
    return dominantAudioSource(list);
}

// Runs on a pool thread, so it works from its arguments and returns a value without touching the
// probe's members.
AudioSourceProbe::PollResult AudioSourceProbe::pollNow(OutputAppLister &apps, WindowTitleLister &windows)
{
    PollResult result;
    Result<QList<OutputApp>> listed = apps.currentOutputApps();
    if (!listed) {
        result.error = listed.error().message;
        return result;
    }

    // Several streams (and processes) of one application count once per poll: the listed
    // entries that share a key are merged before classification.
    struct Grouped
    {
        PolledApp app;
        QList<qint64> processIDs;
    };
    QList<Grouped> groups;
    QHash<QString, qsizetype> positions;
    for (const OutputApp &app : listed.value()) {
        std::optional<QString> id = AudioSourceClassifier::resolvedAppID(app.appID, app.binary);
        // Done before the key is built, so "com.google.Chrome" and "com.google.Chrome.helper" fall
        // into one group.
        if (id)
            id = AudioSourceClassifier::normalizedAppID(*id);
        const QString key = keyFor(id, app.pid);
        const auto found = positions.constFind(key);
        if (found == positions.constEnd()) {
            // The size before the append is the index the new group will get. Indices stay valid
            // when the list grows, which pointers into it might not.
            positions.insert(key, groups.size());
            Grouped group;
            group.app.key = key;
            group.app.pid = app.pid;
            group.app.appID = id;
            group.app.name = AudioSourceClassifier::appName(app.name, app.binary);
            group.processIDs = app.processIDs;
            groups.append(std::move(group));
            continue;
        }
        Grouped &group = groups[*found];
        // A later entry can supply a name the first one lacked; the process id and identifier of
        // the first entry stay.
        if (!group.app.name)
            group.app.name = AudioSourceClassifier::appName(app.name, app.binary);
        for (const qint64 pid : app.processIDs) {
            if (!group.processIDs.contains(pid))
                group.processIDs.append(pid);
        }
    }

    for (Grouped &group : groups) {
        PolledApp &app = group.app;
        // Classified after merging, so the window lister is asked once per browser, with the
        // processes of all its entries.
        app.kind = AudioSourceClassifier::kindForAppID(app.appID);
        if (app.kind == AudioSourceKind::Browser) {
            std::optional<QString> title = windows.frontWindowTitle(group.processIDs);
            if (title && !title->isEmpty()) {
                // A video site's title turns the browser into Media and a meeting's into
                // Conferencing; with any other title it stays Browser. The title is kept in each
                // case.
                app.kind = AudioSourceClassifier::kindForWindowTitle(*title).value_or(AudioSourceKind::Browser);
                app.pageTitle = std::move(title);
            }
        }
        result.apps.append(std::move(app));
    }
    return result;
}

void AudioSourceProbe::beginPoll()
{
    // A slow poll makes later ticks pass without starting another. A cancelled one does not block,
    // so a restart after stop() can poll again at once.
    if (!m_running.isFinished() && !m_running.isCancelled())
        return; // the previous poll is still waiting for an answer
    // The old handle is passed in before it is replaced, which lets the new poll wait for the old
    // one.
    m_running = spawn(poll(m_running), m_clock);
}

// Each firing arms the next timer, so ticks go on while a poll is pending. The callback uses this,
// which is why stop() has to cancel the timer before the probe goes away.
void AudioSourceProbe::scheduleNext()
{
    m_timer = m_clock.startTimer(secondsToDuration(m_interval), [this] {
        m_timer = 0;
        beginPoll();
        scheduleNext();
    });
}

Task<void> AudioSourceProbe::poll(TaskHandle dropped)
{
    // A poll dropped by stop() may still be in its job; the listers take one call at a time.
    co_await dropped.join();
    // stop() may have been called during the wait, in which case no job is started.
    const bool cancelledBefore = co_await isCancelled();
    if (cancelledBefore)
        co_return;
    auto job = [apps = m_apps, windows = m_windows] { return pollNow(*apps, *windows); };
    // The result stays in a local until the cancellation check below has shown that the probe may
    // be used.
    const PollResult result = co_await runInPool(std::move(job));
    // After stop() or the probe's destruction: `this` may be gone, so nothing else is touched.
    const bool cancelledAfter = co_await isCancelled();
    if (cancelledAfter)
        co_return;
    apply(result);
}

void AudioSourceProbe::apply(const PollResult &result)
{
    if (result.error) {
        // An error that repeats from poll to poll is logged once. A successful poll clears
        // m_lastError, so the same error is logged again if it returns later.
        if (m_lastError != result.error)
            DebugLog::log(QStringLiteral("AudioSrc: 出力中のアプリを取得できません: ") + *result.error);
    }
    m_lastError = result.error;

    QStringList labels;
    for (const PolledApp &app : result.apps) {
        labels.append(labelFor(app));
        const auto found = m_index.constFind(app.key);
        if (found == m_index.constEnd()) {
            AudioSourceObservation observation;
            observation.appID = app.appID;
            observation.name = app.name;
            observation.kind = app.kind;
            observation.samples = 1;
            observation.pageTitle = app.pageTitle;
            // Inserted before the append, while the size still equals the new observation's
            // position.
            m_index.insert(app.key, m_tally.size());
            m_tally.append(std::move(observation));
            continue;
        }
        AudioSourceObservation &observation = m_tally[*found];
        // Counts polls, not streams or seconds: pollNow() has already merged entries with the same
        // key.
        observation.samples += 1;
        if (!observation.name)
            observation.name = app.name;
        // A poll without a title keeps the last known one, whereas the kind below follows the
        // newest poll. A browser that was Media can thus return to Browser and still show its
        // earlier title.
        if (app.pageTitle)
            observation.pageTitle = app.pageTitle;
        observation.kind = app.kind;
    }
    DebugLog::log(QStringLiteral("AudioSrc: 出力中=") + QString::number(result.apps.size()) + QStringLiteral(" [")
                  + labels.join(QStringLiteral(", ")) + u']');
    // Emitted last, so receivers see the updated tally. A failed poll gets here as well, with no
    // applications and the tally unchanged.
    Q_EMIT polled();
}

} // namespace tovra
