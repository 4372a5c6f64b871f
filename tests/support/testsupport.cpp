#include "testsupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace tovra::test {

bool spinUntil(const std::function<bool()> &done, int guardMs)
{
    QDeadlineTimer guard(guardMs);
    while (!done()) {
        if (guard.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        mainthread::drain();
    }
    return true;
}

void setEnv(const char *name, const QString &value)
{
    qputenv(name, value.toUtf8());
}

bool underCi()
{
    return qEnvironmentVariable("CI") == QLatin1String("true");
}

} // namespace tovra::test
