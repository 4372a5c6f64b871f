#pragma once

#include "core/services/permissions.h"
#include "platform/pulseserverprobe.h"

#include <chrono>

namespace tovra {

// Permissions on a Linux desktop: the user holds the rights, so what is asked is whether the
// sound server can serve the capture. The microphone needs a reachable server whose default
// source is an input (not a monitor); the system's audio output needs a monitor source.
//
// Each request asks the server afresh (PulseServerProbe) on a thread of the pool, so the main
// thread never waits on the sound server; a missing or hung server answers "not granted" after
// at most the timeout. The tasks resume on the main thread.
class PulsePermissions final : public Permissions
{
public:
    explicit PulsePermissions(std::chrono::milliseconds timeout = PulseServerProbe::defaultTimeout);

    Task<PermissionAnswer> requestMicrophone() override;
    Task<PermissionAnswer> requestScreenRecording() override;

    // The answers for what the server said. Main thread (the reasons are translated texts).
    static PermissionAnswer microphoneAnswer(const PulseServerState &state);
    static PermissionAnswer systemAudioAnswer(const PulseServerState &state);

private:
    std::chrono::milliseconds m_timeout;
};

} // namespace tovra
