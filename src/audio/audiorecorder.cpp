/*
 * Keeps at most one open audio file behind a lock, with a frame count and the first failure beside
 * it. A non-null writer means that the file opened, which is what appending and closing test. Each
 * begin() starts a fresh count and failure state.
 */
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
    closeLocked(); // completes an open file
    // Cleared after closing, so a failure in completing the previous file is not reported for the
    // new one.
    m_failure.reset();
    m_failureTaken = false;
    m_framesWritten.store(0, std::memory_order_release);
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(path);
    auto file = std::make_unique<M4aWriter>();
    if (file->open(path))
        m_file = std::move(file);
    else
        m_failure = file->errorString();
}

bool AudioRecorder::append(const AudioBuffer &buffer)
{
    std::lock_guard lock(m_lock);
    if (!m_file)
        return false;
    if (!m_file->write(buffer.samples.data(), buffer.samples.size())) {
        // The writer stays in place after a failed write, so later buffers are still tried; the
        // first reason is kept.
        if (!m_failure)
            m_failure = m_file->errorString();
        return false;
    }
    m_framesWritten.fetch_add(qint64(buffer.frameLength()), std::memory_order_acq_rel);
    return true;
}

void AudioRecorder::finish()
{
    std::lock_guard lock(m_lock);
    closeLocked();
}

// The caller must hold m_lock. The mutex is not recursive, so begin() calls this and not finish().
void AudioRecorder::closeLocked()
{
    if (!m_file)
        return;
    if (!m_file->finish() && !m_failure)
        m_failure = m_file->errorString();
    m_file.reset();
}

std::optional<QString> AudioRecorder::takeFailure()
{
    std::lock_guard lock(m_lock);
    if (!m_failure || m_failureTaken)
        return std::nullopt;
    m_failureTaken = true;
    return m_failure;
}

} // namespace tovra
