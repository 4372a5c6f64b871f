/*
 * Filters links before they reach the desktop: each entry point checks the address and hands it to
 * the URL opener only when it passes, otherwise it writes a log line or just returns false.
 */
#include "views/linkopening.h"

#include "core/services/urlopener.h"
#include "core/text/debuglog.h"
#include "views/suggestionitems.h"

#include <QTimer>

namespace tovra {

LinkOpening::LinkOpening(URLOpener &opener, UsageEvent usage)
    : m_opener(opener)
    , m_usage(std::move(usage))
{}

bool LinkOpening::isOpenableWebLink(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

bool LinkOpening::isOpenableReplyLink(const QUrl &url)
{
    if (isOpenableWebLink(url))
        return true;
    // An address such as "mailto:a@b" has no host: what follows the colon is its path, so the path
    // is what must not be empty here.
    return url.isValid() && url.scheme().compare(u"mailto", Qt::CaseInsensitive) == 0 && !url.path().isEmpty();
}

bool LinkOpening::openReplyLink(const QUrl &url)
{
    if (!isOpenableReplyLink(url)) {
        DebugLog::log(QStringLiteral("Link: not opened (scheme \"%1\")").arg(url.scheme()));
        return false;
    }
    return m_opener.open(url);
}

bool LinkOpening::openSuggestion(const QString &link)
{
    const std::optional<QUrl> url = SuggestionPanelItem::normalized(link);
    if (!url)
        return false;
    if (!isOpenableWebLink(*url)) {
        DebugLog::log(QStringLiteral("Suggestion: link not opened (scheme \"%1\")").arg(url->scheme()));
        return false;
    }
    // The lambda holds its own copy of the callback, so it reads nothing from this object when it
    // runs.
    if (m_usage)
        QTimer::singleShot(0, m_pending.get(), [usage = m_usage] { usage(QStringLiteral("suggestion_opened")); });
    // The opener's answer is not passed on: true means here that the link was accepted.
    m_opener.open(*url);
    return true;
}

} // namespace tovra
