/*
 * Runs speech recognition on a serial worker queue and turns its results into transcript updates.
 * start() checks the locale, opens the recognizer on the queue and only then lets append()
 * through; append() copies each buffer into a job, and flush() and finish() queue a job that
 * closes the current utterance. All these jobs hand their results to deliver(), so the state that
 * filters repeated provisional texts is touched on the queue alone. finish() ends the update
 * stream after the last results have gone out.
 */
#include "speechanalyzerengine.h"

#include "sentences.h"

#include "core/catalogue.h"
#include "core/debuglog.h"
#include "core/serialqueue.h"
#include "platform/speechrecognizer.h"

#include <QDateTime>

namespace tovra {

namespace {

using Results = std::vector<SpeechRecognizer::Result>;

// The numeric status of an authorized recognition: Linux asks for no permission.
constexpr int kAuthorized = 3;

// Formats a list for the log: two items "a" and "b" give [a, b], an empty list gives [].
QString list(const QStringList &items)
{
    return u'[' + items.join(QStringLiteral(", ")) + u']';
}

} // namespace

SpeechAnalyzerEngine::SpeechAnalyzerEngine(QString localeId, bool sentenceSplit)
    : m_localeId(std::move(localeId))
    , m_sentenceSplit(sentenceSplit)
{}

SpeechAnalyzerEngine::~SpeechAnalyzerEngine()
{
    // Cleared before the queue is drained, so that a later append() returns early instead of
    // posting to a worker that is gone.
    m_accepting = false;
    m_worker.reset(); // runs what was queued, then stops, before the recognizer goes
}

Task<void> SpeechAnalyzerEngine::start()
{
    const QStringList installed = SpeechRecognizer::installedLocales();
    const bool available = !installed.isEmpty();
    DebugLog::log(QStringLiteral("SA.start: authStatus=%1 isAvailable=%2")
                      .arg(kAuthorized)
                      .arg(available ? QStringLiteral("true") : QStringLiteral("false")));
    if (!available)
        throw EngineError(QStringLiteral("SpeechAnalyzer"), 1,
                          Tr::tr("この環境では SpeechTranscriber を利用できません。"));

    // The models are installed with the system's packages; there is nothing to download.
    const QString &target = m_localeId;
    DebugLog::log(QStringLiteral("SA ensureModel: target=%1 supported=%2 installed=%3")
                      .arg(target, list(installed), list(installed)));
    // Letter case is ignored, so "en-us" matches an installed "en-US"; the recognizer is still
    // opened with the spelling in m_localeId.
    if (!installed.contains(target, Qt::CaseInsensitive)) {
        DebugLog::log(QStringLiteral("SA ensureModel: installationRequest=nil"));
        throw EngineError(QStringLiteral("SpeechAnalyzer"), 1,
                          Tr::tr("この環境では SpeechTranscriber を利用できません。"));
    }

    DebugLog::log(QStringLiteral("SA: best=16000.0Hz 1ch compatibleFormats=[16000Hz]"));

    m_worker = std::make_unique<SerialQueue>(QStringLiteral("jp.co.kelb.Tovra.speech"));
    auto recognizer = std::make_unique<SpeechRecognizer>();
    // The job gets a bare pointer while this coroutine keeps ownership. m_recognizer is set only
    // after a successful open, so after a failed load flush() and finish() find it null and skip
    // recognition.
    SpeechRecognizer *raw = recognizer.get();
    const QString locale = m_localeId;
    auto load = [raw, locale] { return raw->open(locale) ? QString() : raw->errorString(); };
    const QString error = co_await m_worker->run(std::move(load));
    if (!error.isEmpty())
        throw EngineError(QStringLiteral("SpeechAnalyzer"), 1,
                          Tr::tr("音声認識モデルを読み込めませんでした: %1").arg(error));
    m_recognizer = std::move(recognizer);
    // Must follow the assignment of m_recognizer: the jobs append() posts use that pointer without
    // a null check.
    m_accepting = true;
    DebugLog::log(QStringLiteral("SA: analyzer.start() OK"));
    DebugLog::log(QStringLiteral("SA: results loop started"));
    emitStatus(Tr::tr("SpeechAnalyzer 開始(locale: %1)").arg(m_localeId));
}

void SpeechAnalyzerEngine::append(const AudioBuffer &buffer)
{
    if (!m_accepting) {
        // Skipped buffers share the counter with accepted ones. After three skipped calls the
        // first accepted buffer is number 4, and the next append line in the log comes at number
        // 50.
        if (++m_appendCount <= 3)
            DebugLog::log(QStringLiteral("SA append skipped (builder/format nil)"));
        return;
    }
    m_inputFrameCount += std::int64_t(buffer.frameLength());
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

void SpeechAnalyzerEngine::deliver(const Results &results)
{
    // Runs inside the worker's jobs, so results are handled one batch at a time and updates keep
    // the recognizer's order.
    for (const auto &result : results) {
        if (result.isFinal) {
            DebugLog::log(QStringLiteral("SA result isFinal=true text=") + result.text.left(40));
            // With splitting on, a result from 2.0 to 4.0 s with sentences of 5 and 15 characters
            // gives lines at 2.0–2.5 and 2.5–4.0. An empty text gives no line.
            for (auto &line : finalizedLines(result.text, result.start, result.end, m_sentenceSplit))
                emitUpdate(std::move(line));
            // The next utterance may begin with the same provisional text as the last one; without
            // this it would be dropped as a repeat.
            m_lastVolatile.clear();
            continue;
        }
        if (result.text == m_lastVolatile)
            continue;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // The minimum value means nothing was logged yet; testing it first keeps the subtraction
        // from overflowing. Only the log is limited to one line in over a second, not the updates.
        if (m_lastVolatileLogMs == std::numeric_limits<qint64>::min() || now - m_lastVolatileLogMs > 1000) {
            DebugLog::log(QStringLiteral("SA result isFinal=false text=") + result.text.left(40));
            m_lastVolatileLogMs = now;
        }
        emitUpdate(TranscriptUpdate::Volatile{result.text, result.start});
        m_lastVolatile = result.text;
    }
}

Task<void> SpeechAnalyzerEngine::flush()
{
    // Both are needed: the worker exists before the model is loaded, and stays when loading fails.
    if (!m_worker || !m_recognizer)
        co_return;
    auto finalize = [this] {
        const Results results = m_recognizer->finishUtterance();
        deliver(results);
    };
    co_await m_worker->run(std::move(finalize));
}

Task<void> SpeechAnalyzerEngine::finish()
{
    // Closes the intake first, so that the final job queued below comes after every buffer
    // accepted before it.
    m_accepting = false;
    if (m_worker && m_recognizer) {
        auto finalize = [this] {
            const Results results = m_recognizer->finishUtterance();
            deliver(results);
        };
        co_await m_worker->run(std::move(finalize));
    }
    endUpdates();
}

} // namespace tovra
