#pragma once

#include "audio/audiorecorder.h"
#include "audio/recordingpipeline.h"
#include "core/async/clock.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "recordingfakes.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>

#include <memory>
#include <optional>

namespace tovra::test {

// A recording pipeline whose runs go on the fakes of FakeAudioPath and the virtual clock. It
// keeps what the pipeline reports as its owner would show it: the status line, the log panel,
// whether a permission is needed, the finalized lines; a lost capture ends the run, as the owner
// answers it.
struct PipelineRig : FakeAudioPath
{
    QTemporaryDir data;
    VirtualClock clock;
    SystemLogCapture systemLog;
    std::unique_ptr<SettingsStore> defaults = SettingsStore::inMemory();
    AppSettings settings{*defaults};

    // What the owner shows.
    QString statusLine = Tr::tr("停止中");
    bool statusIsWarning = false;
    QStringList statuses; // every status said, oldest first
    QStringList logs;
    bool needsPermission = false;
    QList<RecordingPipeline::FinalizedLine> lines;
    QList<bool> voiceActivity;
    int pausesFlushed = 0;
    int capturesLost = 0;
    // The session file the runs record into (its folder made).
    QString sessionFile = [this] {
        QDir(data.path()).mkpath(QStringLiteral("audio"));
        return QDir(data.path())
            .filePath(QStringLiteral("audio/") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
                      + QStringLiteral(".m4a"));
    }();

    RecordingPipeline::Services services()
    {
        RecordingPipeline::Services s;
        s.settings = &settings;
        s.clock = &clock;
        fill(s);
        return s;
    }

    // Shows what `pipeline` reports (the rig's own pipeline, or one a test builds).
    void observe(RecordingPipeline &p)
    {
        QObject::connect(&p, &RecordingPipeline::status, &p, [this](const QString &text, bool warning) {
            statusLine = text;
            statusIsWarning = warning;
            statuses << text;
        });
        QObject::connect(&p, &RecordingPipeline::log, &p, [this](const QString &line) { logs << line; });
        QObject::connect(&p, &RecordingPipeline::failed, &p,
                         [this](const QString &text) { logs << QStringLiteral("⚠️ ") + text; });
        QObject::connect(&p, &RecordingPipeline::permissionNeeded, &p, [this] { needsPermission = true; });
        QObject::connect(&p, &RecordingPipeline::lineFinalized, &p,
                         [this](const RecordingPipeline::FinalizedLine &line) { lines << line; });
        QObject::connect(&p, &RecordingPipeline::voiceActivity, &p, [this, &p](bool recording) {
            voiceActivity << recording;
            if (p.isRecording())
                statusLine = p.runningStatus(engineName);
        });
        QObject::connect(&p, &RecordingPipeline::pausedOnSilence, &p, [this] { ++pausesFlushed; });
        QObject::connect(&p, &RecordingPipeline::captureLost, &p, [this, &p] {
            ++capturesLost;
            p.endCapture();
            p.closeRun();
        });
    }

    RecordingPipeline pipeline{services()};
    bool observing = [this] {
        observe(pipeline);
        return true;
    }();

    ~PipelineRig() { clock.settle(); }

    // A start of `p` to its end (tasks, pool work and the main executor): prepare() and start().
    std::optional<RecordingPipeline::Started> start(RecordingPipeline &p, bool continuing = false)
    {
        p.prepare();
        auto probe = startTask(p.start(continuing, sessionFile), clock);
        if (!spinUntil([&] {
                clock.settle();
                return probe->done;
            }))
            return std::nullopt;
        return probe->value;
    }
    std::optional<RecordingPipeline::Started> start(bool continuing = false) { return start(pipeline, continuing); }
    bool started(bool continuing = false) { return start(continuing) == RecordingPipeline::Started::Live; }

    // A stop of `p` as its owner makes it: the capture ends, the run is closed, the recorder goes.
    bool stop(RecordingPipeline &p)
    {
        p.endCapture();
        const TaskHandle closing = p.closeRun();
        const bool closed = spinUntil([&] {
            clock.settle();
            return closing.isFinished();
        });
        p.releaseRecorder();
        return closed;
    }
    bool stop() { return stop(pipeline); }

    // Runs what the clock and the main executor have due.
    void settle()
    {
        QCoreApplication::processEvents();
        clock.settle();
    }

    // The part files a continued session recorded into beside the session file, oldest first.
    QStringList partFiles() const { return FakeAudioPath::partFiles(sessionFile); }

    // Where the run would place a line finalized now without times: the audio recorded so far in
    // the session's audio (none without a recorder). The line is said by the newest engine and
    // taken off `lines` again.
    std::optional<double> placeOfLineNow()
    {
        const qsizetype before = lines.size();
        engine().say(TranscriptUpdate{TranscriptUpdate::Finalized{QStringLiteral("now"), std::nullopt, std::nullopt}});
        clock.settle();
        if (lines.size() != before + 1)
            return std::nullopt;
        return lines.takeLast().audioStart;
    }

    // `seconds` of the system audio at this level, through the capture in 100 ms buffers.
    void play(double seconds, float level = 0.3f) { FakeAudioPath::play(clock, seconds, level); }
};

} // namespace tovra::test
