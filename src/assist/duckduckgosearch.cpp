#include "assist/duckduckgosearch.h"

#include "assist/textrules.h"
#include "assist/webaddress.h"

#include "core/async/timeout.h"
#include "platform/ownedreply.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>

namespace tovra {

namespace {

constexpr auto kPatternOptions =
    QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption;

// For each match in page order, the texts of all its groups (group 0 the whole match), with an
// empty text for a group that took no part.
QList<QStringList> matches(const QRegularExpression &expression, const QString &text)
{
    QList<QStringList> found;
    if (!expression.isValid())
        return found;
    QRegularExpressionMatchIterator it = expression.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        QStringList groups;
        for (int i = 0; i <= expression.captureCount(); ++i)
            groups.append(match.captured(i));
        found.append(groups);
    }
    return found;
}

// What the query may carry unencoded besides letters, digits and "-._~": the query characters,
// without "&", "=" and "+", which would split or change the value.
const QByteArray kQueryKeeps = QByteArrayLiteral("!$'()*,;:@/?");

Task<QList<DuckDuckGoSearch::Result>> runSearch(QNetworkAccessManager *network, std::optional<QUrl> url, int limit)
{
    if (!url)
        co_return QList<DuckDuckGoSearch::Result>();

    QNetworkRequest request(*url);
    request.setRawHeader("User-Agent", DuckDuckGoSearch::userAgent);
    request.setRawHeader("Accept-Language", DuckDuckGoSearch::acceptLanguage);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(DuckDuckGoSearch::maxRedirects);

    OwnedReply reply(network->get(request));
    QNetworkReply *const raw = reply.get();
    QObject::connect(raw, &QNetworkReply::downloadProgress, raw, [raw](qint64 received, qint64 total) {
        if (received > DuckDuckGoSearch::maxPageBytes || total > DuckDuckGoSearch::maxPageBytes)
            raw->abort();
    });

    try {
        co_await withTimeout(DuckDuckGoSearch::timeoutSeconds, reply.finished());
    } catch (const TimeoutError &) {
        co_return QList<DuckDuckGoSearch::Result>();
    } catch (const SignalSourceDestroyed &) {
        co_return QList<DuckDuckGoSearch::Result>();
    }
    if (!reply.get() || reply->error() != QNetworkReply::NoError
        || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        co_return QList<DuckDuckGoSearch::Result>();

    const QByteArray body = reply->readAll();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString page = decoder.decode(body);
    if (decoder.hasError())
        co_return QList<DuckDuckGoSearch::Result>();

    auto read = [page = std::move(page), limit] { return DuckDuckGoSearch::parse(page, limit); };
    co_return co_await runInPool(std::move(read));
}

} // namespace

DuckDuckGoSearch::DuckDuckGoSearch(QNetworkAccessManager &network, QUrl base)
    : m_network(&network)
    , m_base(std::move(base))
{}

std::optional<QUrl> DuckDuckGoSearch::requestURL(const QString &query, const QString &region) const
{
    QString origin = m_base.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    while (origin.endsWith(u'/'))
        origin.chop(1);
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(query, kQueryKeeps));
    const QUrl url(origin + QStringLiteral("/html/?q=") + encoded + QStringLiteral("&kl=") + region, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

Task<QList<DuckDuckGoSearch::Result>> DuckDuckGoSearch::search(QString query, int limit, QString region) const
{
    std::optional<QUrl> url;
    if (!TextRules::trimBlanks(query).isEmpty())
        url = requestURL(query, region);
    return runSearch(m_network, std::move(url), limit);
}

QList<DuckDuckGoSearch::Result> DuckDuckGoSearch::parse(const QString &html, int limit)
{
    static const QRegularExpression links(
        QStringLiteral("<a[^>]*class=\"result__a\"[^>]*href=\"([^\"]+)\"[^>]*>(.*?)</a>"), kPatternOptions);
    static const QRegularExpression snippets(QStringLiteral("<a[^>]*class=\"result__snippet\"[^>]*>(.*?)</a>"),
                                             kPatternOptions);

    QList<Result> results;
    if (limit <= 0)
        return results;
    QStringList snippetTexts;
    for (const QStringList &groups : matches(snippets, html))
        snippetTexts.append(stripHTML(groups.size() >= 2 ? groups.at(1) : QString()));

    const QList<QStringList> linkMatches = matches(links, html);
    for (qsizetype i = 0; i < linkMatches.size(); ++i) {
        const QStringList &groups = linkMatches.at(i);
        if (groups.size() < 3)
            continue;
        const QString title = stripHTML(groups.at(2));
        const std::optional<QString> url = realURL(groups.at(1));
        if (!url || title.isEmpty())
            continue;
        results.append({title, *url, i < snippetTexts.size() ? snippetTexts.at(i) : QString()});
        if (results.size() >= limit)
            break;
    }
    return results;
}

std::optional<QString> DuckDuckGoSearch::realURL(const QString &href)
{
    const QString text = href.startsWith(u"//") ? QStringLiteral("https:") + href : href;
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid())
        return std::nullopt;
    // The first item named "uddg" decides: when it has a value, that value is the target.
    const QString query = url.query(QUrl::FullyEncoded);
    for (const QStringView item : QStringView(query).split(u'&')) {
        const qsizetype equals = item.indexOf(u'=');
        const QStringView name = equals < 0 ? item : item.first(equals);
        if (QUrl::fromPercentEncoding(name.toUtf8()) != u"uddg")
            continue;
        if (equals < 0)
            break;
        const QString target = QUrl::fromPercentEncoding(item.sliced(equals + 1).toUtf8());
        if (!WebAddress::isAcceptable(target))
            return std::nullopt;
        return target;
    }
    if (!WebAddress::isAcceptable(text))
        return std::nullopt;
    return text;
}

QString DuckDuckGoSearch::stripHTML(const QString &html)
{
    static const QRegularExpression tags(QStringLiteral("<[^>]+>"));
    QString text = html;
    text.remove(tags);
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"))
        .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
        .replace(QStringLiteral("&#x27;"), QStringLiteral("'"))
        .replace(QStringLiteral("&#39;"), QStringLiteral("'"))
        .replace(QStringLiteral("&lt;"), QStringLiteral("<"))
        .replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    return TextRules::trimBlanksAndLineBreaks(text);
}

} // namespace tovra
