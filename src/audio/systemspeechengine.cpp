/*
 * Feeds audio to a speech recognizer on a serial queue and publishes what it hears as volatile and
 * finalized updates. start() refuses a locale without a model, opens the recognizer on the queue
 * and then opens the intake; append() posts one job per buffer, and flush() and finish() post one
 * that closes the utterance. Every job passes its results to deliver(), which drops repeated
 * provisional texts. Coroutines that go on using the engine after waiting for the queue first
 * check through the lifetime guard that it still exists.
 */
#include "audio/systemspeechengine.h"

#include "audio/sentences.h"

#include "core/async/serialqueue.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "platform/speechrecognizer.h"

#include <QDateTime>

namespace tovra {

namespace {

using Results = std::vector<SpeechRecognizer::Result>;

QString list(const QStringList &items)
{
    return u'[' + items.join(QStringLiteral(", ")) + u']';
}

} // namespace

SystemSpeechEngine::SystemSpeechEngine(QString localeID, bool sentenceSplit)
    : m_localeID(std::move(localeID))
    , m_sentenceSplit(sentenceSplit)
{}

SystemSpeechEngine::~SystemSpeechEngine()
{
    // Stops append() from posting before the queue is drained. The explicit reset matters because
    // m_lastVolatile is declared after m_worker and would otherwise be destroyed first, while
    // queued jobs may still use it in deliver().
    m_accepting = false;
    m_worker.reset(); // runs what was queued, then stops, before the recognizer goes
}

Task<void> SystemSpeechEngine::start()
{
    // The models come with the system's packages (pocketsphinx-en-us); there is nothing to download.
    const QStringList installed = SpeechRecognizer::installedLocales();
    DebugLog::log(QStringLiteral("SA.start: target=%1 installed=%2").arg(m_localeID, list(installed)));
    if (installed.isEmpty())
        throw EngineError(
            storedName.toString(), 1,
            Tr::tr("PocketSphinx の音声モデルが見つかりません。pocketsphinx-en-us パッケージを導入してください。"));
    // Kept apart from the empty list above: this error has its own code, localeWithoutModel, so a
    // caller can tell that choosing another language helps.
    if (!hasModelFor(m_localeID, installed))
        throw EngineError(storedName.toString(), localeWithoutModel,
                          Tr::tr("PocketSphinx には %1 の音声モデルがありません(利用できる言語: %2)。")
                              .arg(m_localeID, installed.join(QStringLiteral(", "))));

    const LifetimeGuard::Watch watch = m_guard.watch();
    m_worker = std::make_unique<SerialQueue>(QStringLiteral("jp.co.kelb.Tovra.speech"));
    auto recognizer = std::make_unique<SpeechRecognizer>();
    // The recognizer stays owned by this coroutine while it loads, and the job captures no engine
    // member, only this pointer and a copy of the locale.
    SpeechRecognizer *raw = recognizer.get();
    const QString locale = m_localeID;
    auto load = [raw, locale] { return raw->open(locale) ? QString() : raw->errorString(); };
    const QString error = co_await m_worker->run(std::move(load));
    // Comes before any member is touched and before the error is looked at: if the engine went
    // during loading, start() ends quietly even when the load failed.
    if (!watch.alive())
        co_return;
    if (!error.isEmpty())
        throw EngineError(storedName.toString(), 1, Tr::tr("音声認識モデルを読み込めませんでした: %1").arg(error));
    m_recognizer = std::move(recognizer);
    // Set last, since an accepted buffer's job uses m_recognizer unchecked.
    m_accepting = true;
    DebugLog::log(QStringLiteral("SA: recognizer opened, results loop started"));
    emitStatus(Tr::tr("PocketSphinx 開始(locale: %1)").arg(m_localeID));
}

void SystemSpeechEngine::append(const AudioBuffer &buffer)
{
    if (!m_accepting) {
        if (++m_appendCount <= 3)
            DebugLog::log(QStringLiteral("SA append skipped (not started)"));
        return;
    }
    // Counted after the intake check, so skipped buffers do not advance acceptedSeconds().
    m_inputFrameCount += std::int64_t(buffer.frameLength());
    // Logs calls 1 to 3 and then every 50th; calls skipped before the start have already advanced
    // the number.
    if (++m_appendCount < 4 || m_appendCount % 50 == 0) {
        DebugLog::log(
            QStringLiteral("SA append #%1 inFrames=%2 outFrames=%2").arg(m_appendCount).arg(buffer.frameLength()));
    }
    // The recognizer's own count of processed samples is the engine clock: every accepted buffer
    // reaches it, in order.
    m_worker->post([this, samples = buffer.samples] {
        const Results results = m_recognizer->process(samples.data(), samples.size());
        deliver(results);
    });
}

void SystemSpeechEngine::deliver(const Results &results)
{
    for (const auto &result : results) {
        if (result.isFinal) {
            DebugLog::log(QStringLiteral("SA result isFinal=true text=") + result.text.left(40));
            for (auto &line : finalizedLines(result.text, result.start, result.end, m_sentenceSplit))
                emitUpdate(std::move(line));
            m_lastVolatile.clear();
            continue;
        }
        // Compares the text alone: a hypothesis with the same words but another start time is not
        // sent again.
        if (result.text == m_lastVolatile)
            continue;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // The minimum value marks "never logged" and is tested first, as subtracting it from the
        // current time would overflow.
        if (m_lastVolatileLogMs == std::numeric_limits<qint64>::min() || now - m_lastVolatileLogMs > 1000) {
            DebugLog::log(QStringLiteral("SA result isFinal=false text=") + result.text.left(40));
            m_lastVolatileLogMs = now;
        }
        emitUpdate(TranscriptUpdate::Volatile{result.text, result.start});
        m_lastVolatile = result.text;
    }
}

Task<void> SystemSpeechEngine::flush()
{
    // Nothing to close before a successful start. The intake stays open here, so buffers appended
    // later begin a new utterance.
    if (!m_worker || !m_recognizer)
        co_return;
    auto finalize = [this] {
        const Results results = m_recognizer->finishUtterance();
        deliver(results);
    };
    // The engine's destructor runs the job before it lets the recognizer go; this task resumes
    // later, and touches nothing of the engine.
    co_await m_worker->run(std::move(finalize));
}

Task<void> SystemSpeechEngine::finish()
{
    // Buffers accepted until now are already queued and are recognized before the closing job;
    // later ones are turned away.
    m_accepting = false;
    if (m_worker && m_recognizer) {
        const LifetimeGuard::Watch watch = m_guard.watch();
        auto finalize = [this] {
            const Results results = m_recognizer->finishUtterance();
            deliver(results);
        };
        co_await m_worker->run(std::move(finalize));
        if (!watch.alive())
            co_return; // the engine went, and its updates with it
    }
    // Reached also when the engine never started, so the stream ends in that case too; otherwise
    // it follows the last finalized lines.
    endUpdates();
}

} // namespace tovra
