#include "audio/audioconcat.h"

#include "core/records/audiobuffer.h"
#include "platform/m4afile.h"

#include <QFileInfo>

namespace tovra::AudioConcat {

bool concatenateNow(const QStringList &inputs, const QString &output)
{
    if (QFileInfo(output).exists() || QFileInfo(output).isSymLink())
        return false;

    // Look at every input first, so that nothing is written when the join cannot happen.
    QStringList usable;
    double total = 0;
    for (const QString &input : inputs) {
        const AudioFileProbe probe = probeAudioFile(input);
        if (!probe.readable)
            return false;
        if (!probe.hasAudio || !(probe.durationSeconds > 0))
            continue;
        usable.append(input);
        total += probe.durationSeconds;
    }
    if (!(total > 0))
        return false;

    M4aWriter writer;
    if (!writer.open(output))
        return false;
    std::vector<float> chunk;
    for (const QString &input : usable) {
        AudioFileReader reader;
        if (!reader.open(input, AudioBuffer::sampleRate))
            return false;
        for (;;) {
            chunk.clear();
            if (!reader.read(chunk, 16000))
                break;
            if (!writer.write(chunk.data(), chunk.size()))
                return false;
        }
        if (!reader.errorString().isEmpty())
            return false;
    }
    return writer.finish();
}

double durationNow(const QString &path)
{
    return probeAudioFile(path).durationSeconds;
}

Task<bool> concatenate(QStringList inputs, QString output)
{
    auto job = [inputs, output] { return concatenateNow(inputs, output); };
    co_return co_await runInPool(std::move(job));
}

Task<double> duration(QString path)
{
    auto job = [path] { return durationNow(path); };
    co_return co_await runInPool(std::move(job));
}

} // namespace tovra::AudioConcat
