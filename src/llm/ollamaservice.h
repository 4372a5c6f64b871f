#pragma once

#include "core/async/task.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

namespace tovra {

// Probes of an Ollama server's native API, whose root is the OpenAI-compatible base without its
// "/v1". The network pointer is the process's shared HTTP client and must outlive the tasks.
namespace OllamaService {

// The server root: blanks trimmed, one trailing "/" and then one trailing "/v1" dropped; nothing
// for an empty text or one that does not parse as a URL.
std::optional<QUrl> nativeBase(const QString &apiBaseURL);
// `base` joined with a relative path ("api/tags").
QUrl endpoint(const QUrl &base, const QString &path);

// The time limits of the probes, each for the whole exchange on the task's clock.
inline constexpr double probeTimeoutSeconds = 2;
inline constexpr double listTimeoutSeconds = 3;

// Whether Ollama's own API answers: "api/tags" with status 200 and a body of its form (a JSON
// object with a "models" array, or Ollama's {"error": …}), read whole within probeTimeoutSeconds
// (at most HostedAPI::maxReplyBytes). Any other server that answers HTTP (a page, say) is none.
Task<bool> isRunning(QNetworkAccessManager *network, QUrl base);
// The "name" of each model that "api/tags" lists (within listTimeoutSeconds, at most
// HostedAPI::maxReplyBytes); empty on any failure.
Task<QStringList> installedModels(QNetworkAccessManager *network, QUrl base);
// Whether a listed name is the model or the model followed by ":" and a tag.
Task<bool> isInstalled(QNetworkAccessManager *network, QString model, QUrl base);
bool lists(const QStringList &names, const QString &model);

// Both answers from one request of "api/tags": nothing when it does not answer with status 200
// within probeTimeoutSeconds, or its whole body is not of Ollama's form (no Ollama there, as
// isRunning); else the "name" of each listed model, empty when the body cannot be read or taken
// within listTimeoutSeconds of the start (at most HostedAPI::maxReplyBytes).
Task<std::optional<QStringList>> listedModels(QNetworkAccessManager *network, QUrl base);

} // namespace OllamaService

} // namespace tovra
