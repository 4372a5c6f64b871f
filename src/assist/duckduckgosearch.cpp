#include "assist/duckduckgosearch.h"

#include "assist/textrules.h"
#include "assist/webaddress.h"

#include "core/async/timeout.h"
#include "core/base/ownedreply.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>

namespace tovra {

namespace {

// A result anchor of the page: its href (for the links) and its inner HTML.
struct Anchor
{
    QStringView href;
    QStringView inner;
};

// Finds the first "</a>" (any case) at or after a position; for positions that only grow the
// page is searched once however many tags ask, and past the last one nothing is searched.
class CloseTagFinder
{
public:
    explicit CloseTagFinder(QStringView page)
        : m_page(page)
        , m_last(page.lastIndexOf(u"</a>", -1, Qt::CaseInsensitive))
    {}

    qsizetype from(qsizetype position)
    {
        if (position > m_last)
            return -1;
        if (position >= m_from && position <= m_found)
            return m_found;
        m_from = position;
        m_found = m_page.indexOf(u"</a>", position, Qt::CaseInsensitive);
        return m_found;
    }

private:
    QStringView m_page;
    qsizetype m_last;
    qsizetype m_from = -1;
    qsizetype m_found = -1;
};

// The rightmost occurrence (any case) of `needle` that begins in [low, high]; -1 when none. Only
// that stretch is searched, from its end.
qsizetype lastBetween(QStringView page, QStringView needle, qsizetype low, qsizetype high)
{
    if (high < low || low >= page.size())
        return -1;
    const QStringView stretch = page.sliced(low, std::min(page.size() - low, high - low + needle.size()));
    const qsizetype at = stretch.lastIndexOf(needle, Qt::CaseInsensitive);
    return at >= 0 ? low + at : -1;
}

// The anchors of a class as the expressions
//     <a[^>]*class="…"[^>]*href="([^"]+)"[^>]*>(.*?)</a>      (withHref)
//     <a[^>]*class="…"[^>]*>(.*?)</a>
// find them, case-insensitive with "." across line breaks, match after match. A backtracking
// engine takes time quadratic in the page on tags that almost match; this reads the same anchors
// in one pass. From a start "<a", [^>]* runs to the tag's first ">"; backtracking takes the
// rightmost class attribute that still has a working href after it, and the rightmost such
// href; the href's value runs to the next quote (it may pass a ">"), the tag then ends at the
// next ">", the inner HTML at the next "</a>". Every start before the same ">" shares that tag,
// so when the first fails, all do.
QList<Anchor> anchors(QStringView page, QStringView classAttribute, bool withHref)
{
    static constexpr QStringView hrefStart = u"href=\"";
    QList<Anchor> found;
    CloseTagFinder closeTag(page);
    const qsizetype lastQuote = page.lastIndexOf(u'"');
    qsizetype position = 0;
    while (true) {
        const qsizetype start = page.indexOf(u"<a", position, Qt::CaseInsensitive);
        if (start < 0)
            break;
        const qsizetype tagEnd = page.indexOf(u'>', start + 2);
        if (tagEnd < 0)
            break;
        const qsizetype closeAfterTag = closeTag.from(tagEnd + 1);
        if (closeAfterTag < 0)
            break; // no tag can end its anchor any more
        const qsizetype low = start + 2;
        position = tagEnd;

        Anchor anchor;
        qsizetype innerStart = tagEnd + 1;
        qsizetype close = closeAfterTag;
        qsizetype classHigh = tagEnd - classAttribute.size();
        if (withHref) {
            qsizetype href = -1;
            for (qsizetype h = lastBetween(page, hrefStart, low, tagEnd - hrefStart.size()); h >= 0;
                 h = lastBetween(page, hrefStart, low, h - 1)) {
                const qsizetype valueStart = h + hrefStart.size();
                const qsizetype quote = valueStart > lastQuote ? -1 : page.indexOf(u'"', valueStart);
                if (quote <= valueStart)
                    continue; // no closing quote, or an empty value
                qsizetype end = tagEnd;
                qsizetype closing = closeAfterTag;
                if (quote > tagEnd) { // the value runs past this ">"
                    end = page.indexOf(u'>', quote + 1);
                    if (end < 0)
                        continue;
                    closing = closeTag.from(end + 1);
                    if (closing < 0)
                        continue;
                }
                href = h;
                anchor.href = page.sliced(valueStart, quote - valueStart);
                innerStart = end + 1;
                close = closing;
                break;
            }
            if (href < 0)
                continue;
            classHigh = href - classAttribute.size();
        }
        if (lastBetween(page, classAttribute, low, classHigh) < 0)
            continue;
        anchor.inner = page.sliced(innerStart, close - innerStart);
        found.append(anchor);
        position = close + 4;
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

    // The page is read as it arrives; one limit is on silence, so a slow page still arriving is
    // not cut off, another on the whole exchange, and its size is capped.
    OwnedReply reply(network->get(request), DuckDuckGoSearch::maxPageBytes);
    reply.setIdleLimit(DuckDuckGoSearch::idleTimeoutSeconds);
    QByteArray body;
    try {
        body = co_await withTimeout(DuckDuckGoSearch::exchangeTimeoutSeconds, reply.readAll());
    } catch (const TimeoutError &) {
        co_return QList<DuckDuckGoSearch::Result>();
    } catch (const ReplyIdleError &) {
        co_return QList<DuckDuckGoSearch::Result>();
    } catch (const ReplyTooLargeError &) {
        co_return QList<DuckDuckGoSearch::Result>();
    } catch (const SignalSourceDestroyed &) {
        co_return QList<DuckDuckGoSearch::Result>();
    }
    if (!reply.get() || reply->error() != QNetworkReply::NoError || reply.status() != 200)
        co_return QList<DuckDuckGoSearch::Result>();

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
    QList<Result> results;
    if (limit <= 0)
        return results;
    QStringList snippetTexts;
    for (const Anchor &snippet : anchors(html, u"class=\"result__snippet\"", false))
        snippetTexts.append(stripHTML(snippet.inner.toString()));

    const QList<Anchor> links = anchors(html, u"class=\"result__a\"", true);
    for (qsizetype i = 0; i < links.size(); ++i) {
        const QString title = stripHTML(links.at(i).inner.toString());
        const std::optional<QString> url = realURL(links.at(i).href.toString());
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
