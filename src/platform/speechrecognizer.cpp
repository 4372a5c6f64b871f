#include "platform/speechrecognizer.h"

#include "platform/digitalsilence.h"
#include "platform/speechlexicon.h"

#include "core/text/debuglog.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace tovra {

namespace {

constexpr int sampleRate = 16000;
constexpr int samplesPerFrame = 160; // PocketSphinx's default frame rate, 100 a second
// Digital silence that has lasted this long ends the utterance in progress, as PocketSphinx's own
// voice detection ends one after half a second without speech (its default -vad_postspeech): the
// recognizer is not fed that silence, so it cannot find the end itself.
constexpr std::int64_t utteranceEndingSilence = sampleRate / 2;

struct ModelFiles
{
    QString acoustic;
    QString languageModel;
    QString dictionary;
};

// Where Debian installs each locale's model.
std::optional<ModelFiles> modelFor(const QString &localeID)
{
    if (localeID.compare(u"en-US", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const QString base = QStringLiteral("/usr/share/pocketsphinx/model/en-us");
    ModelFiles files{base + QStringLiteral("/en-us"), base + QStringLiteral("/en-us.lm.bin"),
                     base + QStringLiteral("/cmudict-en-us.dict")};
    if (!QDir(files.acoustic).exists() || !QFile::exists(files.languageModel) || !QFile::exists(files.dictionary))
        return std::nullopt;
    return files;
}

// PocketSphinx logs every step of its decoding to stderr; only errors matter here.
void quietPocketSphinx()
{
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

// A word of the result that is speech, not a silence or noise marker; alternate pronunciations
// ("forward(2)") lose their number.
std::optional<QString> spokenWord(const char *raw)
{
    if (!raw || raw[0] == '<' || raw[0] == '[' || raw[0] == '+')
        return std::nullopt;
    QString word = QString::fromUtf8(raw);
    const qsizetype paren = word.indexOf(u'(');
    if (paren > 0)
        word.truncate(paren);
    return word.isEmpty() ? std::nullopt : std::optional<QString>(word);
}

} // namespace

struct SpeechRecognizer::Impl
{
    ps_decoder_t *decoder = nullptr;
    cmd_ln_t *config = nullptr;
    QString error;
    std::vector<int16> pcm;
    std::vector<int16> kept; // what of pcm the recognizer is fed
    DigitalSilenceCutter silence;
    long long processedSamples = 0;
    long long utteranceStartSample = 0; // where the current utterance began
    std::int64_t utteranceStartKept = 0; // the same among the kept samples
    bool inUtterance = false; // the recognizer has heard speech since the utterance began
    QString lastPartial;

    ~Impl()
    {
        if (decoder)
            ps_free(decoder);
        if (config)
            cmd_ln_free_r(config);
    }

    double seconds(long long sample) const { return double(sample) / sampleRate; }

    // Makes the decoder of the model with the dictionary at dictionary; false, with error, when
    // it cannot be made.
    bool load(const ModelFiles &model, const QString &dictionary)
    {
        const QByteArray hmm = QFile::encodeName(model.acoustic);
        const QByteArray lm = QFile::encodeName(model.languageModel);
        const QByteArray dict = QFile::encodeName(dictionary);
        config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                             dict.constData(), "-samprate", "16000", "-logfn", "/dev/null", nullptr);
        if (!config) {
            error = QStringLiteral("the speech model's settings were refused");
            return false;
        }
        decoder = ps_init(config);
        if (!decoder) {
            cmd_ln_free_r(std::exchange(config, nullptr));
            error = QStringLiteral("the speech model could not be loaded");
            return false;
        }
        error.clear();
        return true;
    }

    // Seconds in the whole stream of a frame edge of the decoder, which counts only what it was
    // fed. No edge lies before the current utterance's beginning: the decoder's voice detection
    // keeps the last frames it was fed before an utterance that was ended for it (by digital
    // silence or a flush) and puts them in front of the next one, and a first word can start in
    // them, though they are audio from before the stretch left out in between.
    double streamSeconds(int frame, DigitalSilenceCutter::Edge edge) const
    {
        const std::int64_t kept = std::max(std::int64_t(frame) * samplesPerFrame, utteranceStartKept);
        return seconds(silence.streamPosition(kept, edge));
    }

    // The final text of the utterance just ended, with its words' times.
    std::optional<Result> finalResult()
    {
        int32 score = 0;
        const char *hyp = ps_get_hyp(decoder, &score);
        QStringList words;
        std::optional<double> start;
        std::optional<double> end;
        for (ps_seg_t *seg = ps_seg_iter(decoder); seg; seg = ps_seg_next(seg)) {
            const auto word = spokenWord(ps_seg_word(seg));
            if (!word)
                continue;
            int first = 0;
            int last = 0;
            // The decoder numbers its frames from the first sample it was fed, not from the start of the
            // utterance: ps_start_utt() does not restart the count.
            ps_seg_frames(seg, &first, &last);
            if (!start)
                start = streamSeconds(first, DigitalSilenceCutter::Edge::Start);
            end = std::max(*start, streamSeconds(last + 1, DigitalSilenceCutter::Edge::End));
            words.append(*word);
        }
        QString text = words.isEmpty() && hyp ? QString::fromUtf8(hyp) : words.join(u' ');
        text = text.trimmed();
        if (text.isEmpty())
            return std::nullopt;
        return Result{text, start, end, true};
    }

    void beginUtterance()
    {
        ps_start_utt(decoder);
        utteranceStartSample = processedSamples;
        utteranceStartKept = silence.keptCount();
        inUtterance = false;
        lastPartial.clear();
        // The new utterance's frames come after everything fed so far.
        silence.forgetBefore(silence.keptCount());
    }

    void endUtterance(std::vector<Result> &out)
    {
        ps_end_utt(decoder);
        if (auto result = finalResult())
            out.push_back(std::move(*result));
        beginUtterance();
    }

    // Feeds the kept samples; the end of an utterance or a changed provisional text goes to out.
    void decode(std::vector<Result> &out)
    {
        ps_process_raw(decoder, kept.data(), kept.size(), FALSE, FALSE);
        const bool speech = ps_get_in_speech(decoder) != 0;
        if (speech && !inUtterance)
            inUtterance = true;
        if (!speech && inUtterance) {
            endUtterance(out);
            return;
        }
        if (inUtterance) {
            int32 score = 0;
            const char *hyp = ps_get_hyp(decoder, &score);
            const QString partial = hyp ? QString::fromUtf8(hyp).trimmed() : QString();
            if (!partial.isEmpty() && partial != lastPartial) {
                lastPartial = partial;
                out.push_back(Result{partial, seconds(utteranceStartSample), std::nullopt, false});
            }
        }
    }
};

SpeechRecognizer::SpeechRecognizer()
    : SpeechRecognizer(SpeechLexicon::standardFolder())
{}

SpeechRecognizer::SpeechRecognizer(QString lexiconFolder)
    : m_lexiconFolder(std::move(lexiconFolder))
    , d(std::make_unique<Impl>())
{
    quietPocketSphinx();
}

SpeechRecognizer::~SpeechRecognizer() = default;

QStringList SpeechRecognizer::installedLocales()
{
    return modelFor(QStringLiteral("en-US")) ? QStringList{QStringLiteral("en-US")} : QStringList{};
}

bool SpeechRecognizer::open(const QString &localeID)
{
    d = std::make_unique<Impl>();
    const auto model = modelFor(localeID);
    if (!model) {
        d->error = QStringLiteral("no speech model is installed for %1").arg(localeID);
        return false;
    }
    // Held open until the decoder has read it.
    std::optional<SpeechLexicon> lexicon;
    if (!m_lexiconFolder.isEmpty()) {
        QString why;
        lexicon = SpeechLexicon::open({model->languageModel, model->dictionary}, m_lexiconFolder, &why);
        if (!lexicon)
            DebugLog::log(QStringLiteral("SpeechRecognizer: the whole dictionary is loaded (%1)").arg(why));
    }
    if (lexicon && !d->load(*model, lexicon->path())) {
        DebugLog::log(QStringLiteral("SpeechRecognizer: the lexicon was refused; the whole dictionary is loaded"));
        lexicon.reset();
    }
    if (!lexicon && !d->load(*model, model->dictionary))
        return false;
    d->beginUtterance();
    return true;
}

QString SpeechRecognizer::errorString() const
{
    return d->error;
}

std::vector<SpeechRecognizer::Result> SpeechRecognizer::process(const float *samples, std::size_t count)
{
    std::vector<Result> out;
    if (!d->decoder || count == 0)
        return out;
    d->pcm.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        d->pcm[i] = int16(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
    // In slices that end where a quiet run can first reach the length that ends an utterance, so
    // that the utterance ends right there.
    for (std::size_t at = 0; at < count;) {
        const std::int64_t run = d->silence.quietRun();
        const std::int64_t room = run < utteranceEndingSilence ? utteranceEndingSilence - run : utteranceEndingSilence;
        const std::size_t slice = std::min(count - at, std::size_t(room));
        d->kept.clear();
        // Within an utterance the recognizer hears the silence too, so that its own voice
        // detection ends the utterance where the speech ended, not half a second after the
        // source fell silent.
        if (d->inUtterance)
            d->silence.pass(d->pcm.data() + at, slice, d->kept);
        else
            d->silence.cut(d->pcm.data() + at, slice, d->kept);
        at += slice;
        d->processedSamples += static_cast<long long>(slice);
        if (!d->kept.empty())
            d->decode(out);
        if (run < utteranceEndingSilence && d->silence.quietRun() >= utteranceEndingSilence && d->inUtterance)
            d->endUtterance(out);
    }
    return out;
}

std::vector<SpeechRecognizer::Result> SpeechRecognizer::finishUtterance()
{
    std::vector<Result> out;
    if (!d->decoder)
        return out;
    d->endUtterance(out);
    return out;
}

double SpeechRecognizer::processedSeconds() const
{
    return d->seconds(d->processedSamples);
}

} // namespace tovra
