#pragma once

#include "core/services/outputapplister.h"

#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace tovra {

// The applications playing sound, from the sound server: its playback streams (sink inputs)
// that are not corked, with the process, name, program and identifier each stream carries. A
// Flatpak application is known by its Flatpak id (the portal's app id on PipeWire, else the
// sandbox's own description of itself).
//
// This program's own streams are left out: those whose application.id is ownAppID (the capture
// layer sets it on every stream it opens) and those of the process ownPID.
//
// Each call connects afresh and blocks for at most the timeout; a missing or hung server is an
// error (its code the PulseConnection::Failure), never a hang. Any thread, one call at a time.
class PulseOutputAppLister final : public OutputAppLister
{
public:
    struct Options
    {
        QString ownAppID = QStringLiteral("jp.co.kelb.Tovra");
        qint64 ownPID = -1; // -1: this process
        std::chrono::milliseconds timeout{1000};
    };

    PulseOutputAppLister();
    explicit PulseOutputAppLister(Options options);

    Result<QList<OutputApp>> currentOutputApps() override;

    // The process and the processes above it that run the same executable, nearest first;
    // just the process when its executable cannot be read.
    static QList<qint64> sameProgramProcesses(qint64 pid);

    // The Flatpak id of a sandboxed process (the [Application] name of its /.flatpak-info);
    // none for other processes and for processes that cannot be looked into.
    static std::optional<QString> flatpakID(qint64 pid);

private:
    Options m_options;
};

} // namespace tovra
