/*
 * Turns stored web suggestions into cards and link texts into addresses. These are separate steps:
 * flatten copies each url as stored, and normalized makes an address from a link text when one is
 * wanted. Normalizing tries the text as written first and an encoded form only if that fails, so
 * an address that parses is not encoded again.
 */
#include "views/suggestionitems.h"

#include "core/base/uuidtext.h"

#include <QHashFunctions>
#include <QSet>

namespace tovra {

namespace {

// What an address fragment may hold as it is: unreserved characters, sub-delimiters, ":", "@",
// "/" and "?".
bool allowedInFragment(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("-._~!$&'()*+,;=:@/?").contains(c);
}

QByteArray fragmentEncoded(const QString &text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    QByteArray result;
    for (const char c : text.toUtf8()) {
        if (allowedInFragment(c)) {
            result.append(c);
        } else {
            // Unsigned before the shift: "é" is the bytes C3 A9 in UTF-8 and gives "%C3%A9", while
            // a negative char would index before the table.
            const auto byte = static_cast<unsigned char>(c);
            result.append('%').append(hex[byte >> 4]).append(hex[byte & 0xF]);
        }
    }
    return result;
}

std::optional<QUrl> strictURL(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

} // namespace

std::optional<QUrl> SuggestionPanelItem::normalized(const QString &link)
{
    QString text = link.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    if (text.startsWith(u"//"))
        text.prepend(u"https:");
    else if (!text.contains(u"://"))
        text.prepend(u"https://");
    if (auto url = strictURL(text))
        return url;
    return strictURL(QString::fromLatin1(fragmentEncoded(text)));
}

QList<SuggestionPanelItem> SuggestionPanelItem::flatten(const QList<WebSuggestion> &runs)
{
    QList<SuggestionPanelItem> cards;
    QSet<QString> seen;
    // Backwards, so that of two items with one key the newest run's stays, with its note and
    // topic.
    for (auto run = runs.crbegin(); run != runs.crend(); ++run) {
        for (const WebSuggestion::Item &item : run->items) {
            const QString &key = item.url.isEmpty() ? item.title : item.url;
            if (seen.contains(key))
                continue;
            seen.insert(key);
            cards.append({uuidText(item.id), item.title, item.note, run->topic, item.url});
        }
    }
    return cards;
}

size_t qHash(const SuggestionPanelItem &item, size_t seed)
{
    return qHashMulti(seed, item.id, item.title, item.note, item.query, item.url);
}

} // namespace tovra
