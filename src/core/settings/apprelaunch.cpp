/*
 * Replaces the running process by a new one: the start happens on the calling thread, the quit and
 * the timed exit on the main thread.
 */
#include "core/settings/apprelaunch.h"

#include "core/async/mainexecutor.h"
#include "core/text/debuglog.h"

#include <QCoreApplication>
#include <QProcess>

#include <chrono>
#include <cstdlib>

namespace tovra::AppRelaunch {

void now(Steps steps, Clock &clock)
{
    if (!steps.startNewInstance())
        DebugLog::log(QStringLiteral("AppRelaunch: 新しいインスタンスを起動できませんでした"));
    // The steps move into the closure because this function returns before it runs; the clock is
    // only referenced and must outlive the timer.
    mainthread::post([steps = std::move(steps), &clock] {
        steps.terminate();
        clock.startTimer(std::chrono::milliseconds(300), steps.exitNow);
    });
}

void now()
{
    now(Steps{
            [] {
                // Drops the program name, which startDetached takes separately.
                const QStringList arguments = QCoreApplication::arguments().mid(1);
                return QProcess::startDetached(QCoreApplication::applicationFilePath(), arguments);
            },
            [] { QCoreApplication::quit(); },
            [] { std::exit(0); },
        },
        Clock::system());
}

} // namespace tovra::AppRelaunch
