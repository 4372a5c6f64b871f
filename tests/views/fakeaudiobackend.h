#pragma once

#include "views/audioplayer.h"

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <functional>

namespace tovra::test {

// An empty regular file of the given name in a folder of the test's own: the player hands a file
// to its backend only once it has checked that it is a regular file.
inline QString recordingFile(const QString &name)
{
    static QTemporaryDir folder;
    const QString path = folder.filePath(name);
    QFile file(path);
    if (!file.exists() && file.open(QIODevice::WriteOnly))
        file.close();
    return path;
}

// A player that plays nothing: the test sets where it is, whether it still plays and when the
// file has finished opening.
class FakeAudioBackend final : public AudioOutputBackend
{
public:
    struct State
    {
        double position = 0;
        bool playing = false;
        bool opened = false;
        bool loadAtOnce = true;
        bool ok = true;
        double length = 60;
        std::function<void(bool, double)> pending;
        QString path;
    };

    explicit FakeAudioBackend(State &state)
        : m_state(state)
    {}

    void open(const QString &path, std::function<void(bool, double)> loaded) override
    {
        m_state.path = path;
        m_state.position = 0;
        if (m_state.loadAtOnce)
            loaded(m_state.ok, m_state.ok ? m_state.length : 0);
        else
            m_state.pending = std::move(loaded);
    }
    void close() override { m_state.playing = false; }
    double position() const override { return m_state.position; }
    void setPosition(double seconds) override { m_state.position = seconds; }
    void play() override { m_state.playing = true; }
    void pause() override { m_state.playing = false; }
    void stop() override { m_state.playing = false; }
    bool isPlaying() const override { return m_state.playing; }

    // Finishes a deferred open.
    static void finishOpen(State &state)
    {
        if (auto loaded = std::exchange(state.pending, nullptr))
            loaded(state.ok, state.ok ? state.length : 0);
    }

private:
    State &m_state;
};

} // namespace tovra::test
