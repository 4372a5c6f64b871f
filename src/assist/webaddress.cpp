/*
 * Judges a link by its parsed form, so an address without a scheme, such as example.com/a, yields
 * no host and is refused.
 */
#include "assist/webaddress.h"

#include <QUrl>

namespace tovra::WebAddress {

bool isAcceptable(const QString &url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return false;
    const QString scheme = parsed.scheme().toLower();
    return scheme == u"http" || scheme == u"https";
}

} // namespace tovra::WebAddress
