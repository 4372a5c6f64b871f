#pragma once

#include "platform/pulseconnection.h"

#include <QList>
#include <QString>

#include <chrono>

namespace tovra {

// A source of the sound server: an input (a microphone) or the monitor of a sink (what the sink
// plays).
struct PulseSource
{
    QString name;
    QString description;
    bool isMonitor = false;
    QString monitoredSink; // the sink's name, for a monitor
};

// What the sound server said about itself, or why it said nothing.
struct PulseServerState
{
    PulseConnection::Failure failure = PulseConnection::Failure::None;
    QString errorText; // libpulse's words for the failure; empty when answered or timed out

    QString serverName; // "pulseaudio", or "PulseAudio (on PipeWire …)"
    QString serverVersion;
    QString defaultSink;
    QString defaultSource;
    QList<PulseSource> sources;

    bool answered() const { return failure == PulseConnection::Failure::None; }

    // The source of that name; null when the server has none.
    const PulseSource *findSource(const QString &name) const;

    // The default source when it exists and is an input, not a monitor; else null.
    const PulseSource *microphone() const;

    // The monitor of the default sink, or else the first monitor; null without any.
    const PulseSource *outputMonitor() const;
};

// Asks the sound server for its defaults and sources over a connection of its own. Blocks for
// at most the timeout (connecting and asking together); call it off the main thread.
namespace PulseServerProbe {

inline constexpr std::chrono::milliseconds defaultTimeout{3000};

PulseServerState query(std::chrono::milliseconds timeout = defaultTimeout);

} // namespace PulseServerProbe

} // namespace tovra
