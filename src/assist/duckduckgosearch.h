#pragma once

#include "core/async/task.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

namespace tovra {

// One page of web results from DuckDuckGo's HTML results page, as title, target address and
// snippet. Needs no account. Never fails: no network, a server silent for idleTimeoutSeconds, a
// page not whole within exchangeTimeoutSeconds, a refused or cut answer, an oversized or non-UTF-8 page and a page
// without recognisable results all give an empty list (only the cancellation of the calling task raises
// CancellationError).
//
// The page is outside input: titles and snippets are plain text with tags removed, and a
// result's address is kept only when it is an http or https URL with a host
// (WebAddress::isAcceptable).
//
// The search holds only its configuration; a search does not depend on it living on. Main
// thread; the page is read on the thread pool.
class DuckDuckGoSearch
{
public:
    struct Result
    {
        QString title; // never empty
        QString url;
        QString snippet; // may be empty

        bool operator==(const Result &) const = default;
    };

    // The results page's origin.
    static inline const QString defaultBase = QStringLiteral("https://html.duckduckgo.com");
    // Without a byte of the page for this long (on the task's clock), the search gives up.
    static constexpr double idleTimeoutSeconds = 12;
    // The whole exchange, from the request to the page's last byte, takes at most this long (on
    // the task's clock): a page that trickles in is not waited for past it, as a live suggestion
    // waits for the search.
    static constexpr double exchangeTimeoutSeconds = 20;
    // Far above a real results page; a longer answer is cut off and gives nothing.
    static constexpr qint64 maxPageBytes = 2 * 1024 * 1024;
    static constexpr int maxRedirects = 5;
    static inline const QByteArray userAgent =
        QByteArrayLiteral("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15");
    static inline const QByteArray acceptLanguage = QByteArrayLiteral("ja,en;q=0.8");

    // `base` is the scheme, host and port of the results page (tests point it at a local server).
    explicit DuckDuckGoSearch(QNetworkAccessManager &network, QUrl base = QUrl(defaultBase));

    // At most `limit` results for the query, in page order, from "<base>/html/?q=<query>&kl=<region>".
    // A query of blanks only sends nothing.
    Task<QList<Result>> search(QString query, int limit, QString region) const;

    // The results page's address; nothing when it does not form a valid URL.
    std::optional<QUrl> requestURL(const QString &query, const QString &region) const;

    // The results of a page: every result link with a usable address and a non-empty title, each
    // with the snippet of the same position on the page, at most `limit` of them. Pure.
    static QList<Result> parse(const QString &html, int limit);
    // The target of a result link: the "uddg" item of a redirect link, else the link itself,
    // when it is an acceptable web address; nothing otherwise.
    static std::optional<QString> realURL(const QString &href);
    // The text of an HTML fragment: tags removed, the common entities decoded, trimmed.
    static QString stripHTML(const QString &html);

private:
    QNetworkAccessManager *m_network;
    QUrl m_base;
};

} // namespace tovra
