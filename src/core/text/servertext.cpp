/*
 * Turns a server's refusal into a short, readable line and decides which addresses may receive a
 * key. serverMessage() first looks for a message in the body's JSON and otherwise takes the
 * decoded body, stripped of markup if it has any. The result then has the secret replaced, its
 * blanks folded and its length cut, in that order. The functions share no mutable state and can be
 * called in any order.
 */
#include "core/text/servertext.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringDecoder>

#include <utility>

namespace tovra {

namespace ServerText {

QString strictUTF8(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of a remainder held for a
    // next call. The decoding happens on conversion to QString, so hasError() has to be asked
    // afterwards.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return {};
    return text;
}

std::optional<QString> errorMessage(const QJsonObject &object)
{
    const QJsonValue error = object.value(u"error");
    if (error.isUndefined() || error.isNull())
        return std::nullopt;
    if (error.isString())
        return error.toString();
    // toObject() gives an empty object for any other type, so numbers, booleans and arrays pass
    // through to the cases below.
    if (const QJsonValue message = error.toObject().value(u"message"); message.isString())
        return message.toString();
    if (error.isObject())
        return QString::fromUtf8(QJsonDocument(error.toObject()).toJson(QJsonDocument::Compact));
    if (error.isArray())
        return QString::fromUtf8(QJsonDocument(error.toArray()).toJson(QJsonDocument::Compact));
    return error.toVariant().toString();
}

namespace {

// The message of an error JSON of the APIs, when the text is one.
std::optional<QString> jsonErrorMessage(const QByteArray &body)
{
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parsed);
    if (parsed.error != QJsonParseError::NoError)
        return std::nullopt;
    // Gemini's streaming method answers a refusal as an array of one error object.
    const QJsonObject object = document.isArray() ? document.array().at(0).toObject() : document.object();
    if (std::optional<QString> message = errorMessage(object))
        return message;
    // Some servers put the message at the top ({"message": …, "detail": …}).
    for (const char *name : {"message", "detail"}) {
        if (const QJsonValue value = object.value(QLatin1StringView(name)); value.isString())
            return value.toString();
    }
    return std::nullopt;
}

// A page's text: scripts, styles and comments dropped, tags taken out, the common entities read.
QString withoutMarkup(QString text)
{
    // Removed before the tags, since taking out the tags alone would leave the script or style
    // source in the text. The back-reference pairs each closing tag with its opening one.
    static const QRegularExpression hidden(QStringLiteral("<(script|style)\\b.*?</\\1\\s*>|<!--.*?-->"),
                                           QRegularExpression::CaseInsensitiveOption
                                               | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    text.replace(hidden, QStringLiteral(" "));
    text.replace(tag, QStringLiteral(" "));
    // &amp; comes last so that nothing is decoded twice: &amp;lt; ends as the text &lt; and not as
    // <.
    static const std::pair<const char *, const char *> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"},
    };
    for (const auto &[entity, character] : entities)
        text.replace(QLatin1StringView(entity), QLatin1StringView(character), Qt::CaseInsensitive);
    return text;
}

} // namespace

QString serverMessage(const QByteArray &body, const QString &secret)
{
    const QString decoded = strictUTF8(body);
    QString text = jsonErrorMessage(body).value_or(decoded);
    // Equality with the decoded body means no JSON message was found; a message from JSON keeps
    // its angle brackets.
    if (text == decoded && text.contains(u'<'))
        text = withoutMarkup(text);
    // Must come before the cut: a key cut in two would no longer match and its first part would
    // stay.
    text = withoutSecret(text, secret);
    QString kept;
    // A blank is only remembered, and written before the next kept character, so none appears at
    // either end. Other control and format characters vanish without leaving a space.
    bool blank = false;
    for (const QChar c : std::as_const(text)) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) {
            blank = blank || c.isSpace();
            continue;
        }
        if (blank && !kept.isEmpty())
            kept += u' ';
        blank = false;
        kept += c;
        // One character over the limit is enough to know that a cut is needed, so a huge body is
        // not copied whole.
        if (kept.size() > maxMessageChars)
            break;
    }
    if (kept.size() <= maxMessageChars)
        return kept;
    // Cut with room for the ellipsis, never between the two halves of a character.
    qsizetype cut = maxMessageChars - 1;
    if (kept.at(cut - 1).isHighSurrogate())
        --cut;
    return kept.left(cut) + u'…';
}

QString serverOf(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toDisplayString();
}

bool keyMayTravel(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https")
        return !url.host().isEmpty();
    if (scheme != u"http")
        return false;
    const QString host = url.host().toLower();
    if (host == u"localhost")
        return true;
    // Reads literal addresses only and looks up no names, so any host name but localhost gives a
    // null address and is refused over http.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace ServerText

QString withoutSecret(QString text, const QString &secret)
{
    const QString trimmed = secret.trimmed();
    // Replacing an empty string would insert the mark between all characters, hence the checks.
    // The untrimmed form goes first, while its surrounding blanks can still match.
    if (!secret.isEmpty())
        text.replace(secret, QStringLiteral("***"));
    if (!trimmed.isEmpty() && trimmed != secret)
        text.replace(trimmed, QStringLiteral("***"));
    return text;
}

} // namespace tovra
