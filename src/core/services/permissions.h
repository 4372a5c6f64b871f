#pragma once

#include "core/async/task.h"

#include <QString>

namespace tovra {

// The outcome of a permission request: granted, or not with a reason the user can act on.
struct PermissionAnswer
{
    bool granted = false;
    QString reason; // empty when granted
};

// Whether the capture of the microphone and of the system's audio output may go ahead. On Linux
// the desktop user holds both rights; what can be missing is a reachable sound server with a
// microphone (its default source) and a monitor of its output (a monitor source). The program
// uses the PulseAudio implementation of the platform layer; tests hand in fakes.
class Permissions
{
public:
    virtual ~Permissions() = default;
    virtual Task<PermissionAnswer> requestMicrophone() = 0;
    virtual Task<PermissionAnswer> requestScreenRecording() = 0;
};

} // namespace tovra
