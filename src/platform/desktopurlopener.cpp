/*
 * Hands a valid address to the desktop through QDesktopServices and reports a refusal as false
 * plus a log entry.
 */
#include "platform/desktopurlopener.h"

#include "core/text/debuglog.h"

#include <QDesktopServices>

namespace tovra {

bool DesktopURLOpener::open(const QUrl &url)
{
    if (!url.isValid()) {
        DebugLog::log(QStringLiteral("URL を開けません: 不正なアドレス"));
        return false;
    }
    if (QDesktopServices::openUrl(url))
        return true;
    // User info is dropped as well, since it can hold a password.
    DebugLog::log(QStringLiteral("URL を開けません: ")
                  + url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo));
    return false;
}

} // namespace tovra
