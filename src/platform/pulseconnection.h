#pragma once

#include <QString>

#include <chrono>

struct pa_context;
struct pa_mainloop;
struct pa_operation;

namespace tovra {

// One client connection to the sound server (PulseAudio, or PipeWire's PulseAudio server) on a
// main loop of its own, driven by the calling thread: every call blocks until the server has
// answered, the connection has failed, or the time is up. So a missing or hung server costs at
// most the given time, never a hang. Meant for a worker thread; one thread at a time.
//
// The server is the one libpulse chooses: PULSE_SERVER, then client.conf, then the user's
// runtime socket. No server is started (no autospawn).
class PulseConnection
{
public:
    enum class Failure {
        None,
        Unreachable, // refused, lost, or libpulse could not set up the client
        TimedOut, // no answer in time
    };

    explicit PulseConnection(const QString &clientName);
    ~PulseConnection();
    PulseConnection(const PulseConnection &) = delete;
    PulseConnection &operator=(const PulseConnection &) = delete;

    // Connects and waits until the server has accepted the client. False with failure() and
    // errorText() set otherwise.
    bool connect(std::chrono::milliseconds timeout);

    // Waits for an operation started on context() (pa_context_get_*) to end, and releases it.
    // A null operation (the call itself failed) counts as a failure. False on failure; an
    // operation that did not end is cancelled, so its callback is not called afterwards.
    bool finish(pa_operation *operation, std::chrono::milliseconds timeout);

    // The connected context, for starting operations; valid while this object lives.
    pa_context *context() const { return m_context; }

    Failure failure() const { return m_failure; }
    // libpulse's words for the failure (English or the process's locale); empty without one.
    QString errorText() const { return m_errorText; }

private:
    template<class Done>
    bool runUntil(Done done, std::chrono::steady_clock::time_point deadline);
    void failFromContext();

    pa_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    bool m_connectCalled = false;
    Failure m_failure = Failure::None;
    QString m_errorText;
};

} // namespace tovra
