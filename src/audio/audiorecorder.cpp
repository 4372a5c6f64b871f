#include "audio/audiorecorder.h"

#include "platform/m4afile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tovra {

AudioRecorder::AudioRecorder() = default;

AudioRecorder::~AudioRecorder()
{
    finish();
}

void AudioRecorder::begin(const QString &path)
{
    std::lock_guard lock(m_lock);
    m_file.reset(); // closes and completes an open file
    m_framesWritten.store(0, std::memory_order_release);
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(path);
    auto file = std::make_unique<M4aWriter>();
    if (file->open(path))
        m_file = std::move(file);
}

void AudioRecorder::append(const AudioBuffer &buffer)
{
    std::lock_guard lock(m_lock);
    if (!m_file)
        return;
    if (m_file->write(buffer.samples.data(), buffer.samples.size()))
        m_framesWritten.fetch_add(qint64(buffer.frameLength()), std::memory_order_acq_rel);
}

void AudioRecorder::finish()
{
    std::lock_guard lock(m_lock);
    m_file.reset();
}

} // namespace tovra
