/*
 * Joins audio files in two passes: the first probes the inputs and collects those with sound, the
 * second decodes them one after another into a single writer. The output path is checked before
 * either pass, and the writer is opened after the first one has succeeded. The coroutine versions
 * run the same blocking functions on the thread pool.
 */
#include "audio/audioconcat.h"

#include "core/records/audiobuffer.h"
#include "core/text/catalogue.h"
#include "platform/m4afile.h"

#include <QFileInfo>

namespace tovra::AudioConcat {

namespace {

QString nameOf(const QString &path)
{
    return QFileInfo(path).fileName();
}

} // namespace

Result<void> concatenateNow(const QStringList &inputs, const QString &output)
{
    // exists() follows links and is false for a dangling one, so the link itself is tested as
    // well.
    if (QFileInfo(output).exists() || QFileInfo(output).isSymLink())
        return Error{Tr::tr("書き出し先の %1 がすでにあります").arg(nameOf(output))};

    // Look at every input first, so that nothing is written when the join cannot happen.
    QStringList usable;
    double total = 0;
    for (const QString &input : inputs) {
        const AudioFileProbe probe = probeAudioFile(input);
        if (!probe.readable)
            return Error{Tr::tr("%1 を音声ファイルとして読めません: %2").arg(nameOf(input), probe.error)};
        // Written as a negated comparison so that a NaN duration is skipped too.
        if (!probe.hasAudio || !(probe.durationSeconds > 0))
            continue;
        usable.append(input);
        total += probe.durationSeconds;
    }
    if (!(total > 0))
        return Error{Tr::tr("つなげる音声がありません")};

    M4aWriter writer;
    // Reads the writer's error at the time of the call, so it is used directly after the step that
    // failed.
    const auto writeFailed = [&] {
        return Error{Tr::tr("%1 に書き出せませんでした: %2").arg(nameOf(output), writer.errorString())};
    };
    if (!writer.open(output))
        return writeFailed();
    std::vector<float> chunk;
    for (const QString &input : usable) {
        AudioFileReader reader;
        // Each input is read at the same sample rate, which lets their samples follow one another
        // in one output.
        if (!reader.open(input, AudioBuffer::sampleRate))
            return Error{Tr::tr("%1 を音声ファイルとして読めません: %2").arg(nameOf(input), reader.errorString())};
        for (;;) {
            chunk.clear();
            if (!reader.read(chunk, 16000))
                break;
            if (!writer.write(chunk.data(), chunk.size()))
                return writeFailed();
        }
        // read() returns false at the end and on failure alike; the error text tells the two
        // apart, so a broken input is not taken for a finished one.
        if (!reader.errorString().isEmpty())
            return Error{Tr::tr("%1 を読み込めませんでした: %2").arg(nameOf(input), reader.errorString())};
    }
    if (!writer.finish())
        return writeFailed();
    return {};
}

double durationNow(const QString &path)
{
    return probeAudioFile(path).durationSeconds;
}

Task<Result<void>> concatenate(QStringList inputs, QString output)
{
    // The job holds its own copies of the paths, so it does not depend on the caller's strings
    // while it runs.
    auto job = [inputs, output] { return concatenateNow(inputs, output); };
    co_return co_await runInPool(std::move(job));
}

Task<double> duration(QString path)
{
    auto job = [path] { return durationNow(path); };
    co_return co_await runInPool(std::move(job));
}

} // namespace tovra::AudioConcat
