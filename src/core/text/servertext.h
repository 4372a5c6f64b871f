#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace tovra {

// What every client of a server (the language models, the Whisper server) does alike with what a
// server says and where a key may go.
namespace ServerText {

// The longest server message an error quotes, in characters.
inline constexpr qsizetype maxMessageChars = 300;

// Bytes decoded as UTF-8; the empty text when they are not valid UTF-8.
QString strictUTF8(const QByteArray &bytes);

// What the object's "error" member says: a text as it is, the "message" text of an object, or
// else the member written as JSON; nothing when there is no "error" member or it is null.
std::optional<QString> errorMessage(const QJsonObject &object);

// What a server says in the body of a refusal, as plain text for an error: the message of the
// APIs' error JSON (an "error" object's "message", as OpenAI, Anthropic and Gemini write it, also
// as the first element of an array; Ollama's "error" text; a top-level "message" or "detail"),
// else the body's text with its markup removed (tags, scripts and styles; the common entities
// decoded). Control characters are dropped, blanks folded to one space, the secret blotted out,
// and the text cut to maxMessageChars (an ellipsis marks the cut). Empty when nothing readable is
// left (an empty body, one that is not UTF-8).
QString serverMessage(const QByteArray &body, const QString &secret);

// Where a request went, as an error may name it: the URL without its user, password, query and
// fragment (so never a key that travels in the query).
QString serverOf(const QUrl &url);

// Whether a key may go to this address: over https, or over http to this machine only (a
// loopback address or "localhost"). Elsewhere a request carries no key.
bool keyMayTravel(const QUrl &url);

} // namespace ServerText

// `text` with every occurrence of `secret` (as given and with blanks trimmed) replaced, so that an
// answer that echoes a key cannot carry it into an error text.
QString withoutSecret(QString text, const QString &secret);

} // namespace tovra
