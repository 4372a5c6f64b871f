#pragma once

#include "audio/transcriptionengine.h"
#include "core/async/lifetimeguard.h"
#include "core/records/enginenames.h"

#include "platform/speechrecognizer.h"

#include <QString>

#include <atomic>
#include <limits>
#include <memory>

namespace tovra {

class SerialQueue;

// The system speech engine: on-device recognition with PocketSphinx (US English is installed
// with Debian's pocketsphinx-en-us; other locales report themselves unavailable). Provisional
// hypotheses become volatile updates; the end of an utterance gives the final result, split into
// sentences with times apportioned by their characters.
//
// append() only time-stamps the buffer and hands it to the engine's own recognition thread; the
// capture thread never waits for recognition. Updates are emitted from that thread.
class SystemSpeechEngine final : public TranscriptionEngine
{
public:
    SystemSpeechEngine(QString localeID, bool sentenceSplit);
    ~SystemSpeechEngine() override;

    // The engine name stored with every segment this engine produced.
    static constexpr QStringView storedName = EngineNames::system;
    // The code of the start's EngineError when the chosen locale has no speech model here (the
    // recognition language is the setting that mends it).
    static constexpr int localeWithoutModel = 2;

    // The locales this system can transcribe (those with an installed model), and whether one of
    // them is the given locale: the check the start makes.
    static QStringList installedLocales() { return SpeechRecognizer::installedLocales(); }
    static bool hasModelFor(const QString &localeID, const QStringList &installed)
    {
        return installed.contains(localeID, Qt::CaseInsensitive);
    }

    QString name() const override { return storedName.toString(); }
    Task<void> start() override;
    void append(const AudioBuffer &buffer) override;
    Task<void> flush() override;
    Task<void> finish() override;

    // Engine seconds accepted so far.
    double acceptedSeconds() const { return EngineClock::seconds(m_inputFrameCount.load()); }

private:
    // The recognizer's results, on the recognition thread: unchanged volatile texts are dropped,
    // final results become finalized lines.
    void deliver(const std::vector<SpeechRecognizer::Result> &results);

    const QString m_localeID;
    const bool m_sentenceSplit;
    std::unique_ptr<SpeechRecognizer> m_recognizer; // used only on m_worker
    std::unique_ptr<SerialQueue> m_worker;
    std::atomic<bool> m_accepting{false};
    std::atomic<std::int64_t> m_inputFrameCount{0};
    int m_appendCount = 0; // capture thread only
    QString m_lastVolatile; // recognition thread only
    qint64 m_lastVolatileLogMs = std::numeric_limits<qint64>::min(); // recognition thread only
    // start(), flush() and finish() wait for the recognition thread; the engine may go meanwhile.
    LifetimeGuard m_guard;
};

} // namespace tovra
