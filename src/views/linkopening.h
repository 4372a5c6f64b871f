#pragma once

#include <QString>
#include <QUrl>

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace tovra {

class URLOpener;

// The views' one way out to the desktop for addresses they show. Links come from outside (a
// model's reply, a results page), so only web and mail addresses are ever handed on. Main
// thread.
class LinkOpening
{
public:
    // Receives the name of a usage event (the program hands in Analytics::send).
    using UsageEvent = std::function<void(const QString &name)>;

    explicit LinkOpening(URLOpener &opener, UsageEvent usage = {});

    // A link of a reply: opened when it is http or https with a host, or mailto with an
    // address; anything else is refused. Whether it was handed to the desktop.
    bool openReplyLink(const QUrl &url);
    static bool isOpenableReplyLink(const QUrl &url);

    // The link text of a suggestion: repaired (SuggestionPanelItem::normalized) and opened when
    // it is then http or https with a host, with the usage event "suggestion_opened" sent after
    // the caller has returned (unless this object is gone by then); anything else is dropped with a debug-log line, no
    // event sent.
    bool openSuggestion(const QString &link);
    static bool isOpenableWebLink(const QUrl &url);

private:
    URLOpener &m_opener;
    UsageEvent m_usage;
    // The context of the events still to be sent: they are dropped with this object.
    std::unique_ptr<QObject> m_pending = std::make_unique<QObject>();
};

} // namespace tovra
