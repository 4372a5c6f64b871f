#include "platform/speechrecognizer.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tovra {

namespace {

constexpr int sampleRate = 16000;
constexpr double framesPerSecond = 100.0; // PocketSphinx's default frame rate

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
    long long processedSamples = 0;
    long long utteranceStartSample = 0; // where the current utterance began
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
            // The decoder numbers its frames from the start of the stream, not of the
            // utterance: ps_start_utt() does not restart the count.
            ps_seg_frames(seg, &first, &last);
            if (!start)
                start = first / framesPerSecond;
            end = (last + 1) / framesPerSecond;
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
        inUtterance = false;
        lastPartial.clear();
    }

    void endUtterance(std::vector<Result> &out)
    {
        ps_end_utt(decoder);
        if (auto result = finalResult())
            out.push_back(std::move(*result));
        beginUtterance();
    }
};

SpeechRecognizer::SpeechRecognizer()
    : d(std::make_unique<Impl>())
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
    const QByteArray hmm = QFile::encodeName(model->acoustic);
    const QByteArray lm = QFile::encodeName(model->languageModel);
    const QByteArray dict = QFile::encodeName(model->dictionary);
    d->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                            dict.constData(), "-samprate", "16000", "-logfn", "/dev/null", nullptr);
    if (!d->config) {
        d->error = QStringLiteral("the speech model's settings were refused");
        return false;
    }
    d->decoder = ps_init(d->config);
    if (!d->decoder) {
        d->error = QStringLiteral("the speech model could not be loaded");
        return false;
    }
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
    ps_process_raw(d->decoder, d->pcm.data(), count, FALSE, FALSE);
    d->processedSamples += static_cast<long long>(count);

    const bool speech = ps_get_in_speech(d->decoder) != 0;
    if (speech && !d->inUtterance)
        d->inUtterance = true;
    if (!speech && d->inUtterance) {
        d->endUtterance(out);
        return out;
    }
    if (d->inUtterance) {
        int32 score = 0;
        const char *hyp = ps_get_hyp(d->decoder, &score);
        const QString partial = hyp ? QString::fromUtf8(hyp).trimmed() : QString();
        if (!partial.isEmpty() && partial != d->lastPartial) {
            d->lastPartial = partial;
            out.push_back(Result{partial, d->seconds(d->utteranceStartSample), std::nullopt, false});
        }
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
