#include "llm/ollamapullstate.h"

#include "llm/hostedapi.h"
#include "llm/llmerror.h"
#include "llm/ollamaservice.h"
#include "llm/replystream.h"

#include "core/async/cancellation.h"
#include "core/text/catalogue.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>

#include <algorithm>
#include <functional>

namespace tovra {

OllamaPullState::OllamaPullState(QNetworkAccessManager &network, QObject *parent)
    : QObject(parent)
    , m_network(&network)
    , m_idleTimeout(HostedAPI::idleTimeout)
{}

Task<void> OllamaPullState::ensure(QString model, QUrl base)
{
    if (m_isPulling || model.isEmpty())
        co_return;
    const std::optional<QStringList> listed = co_await OllamaService::listedModels(m_network, base);
    if (!listed || OllamaService::lists(*listed, model))
        co_return;
    co_await pull(std::move(model), std::move(base));
}

Task<void> OllamaPullState::ensureFor(QString apiBaseURL, QString model)
{
    const std::optional<QUrl> base = OllamaService::nativeBase(apiBaseURL);
    if (!base)
        co_return;
    co_await ensure(std::move(model), *base);
}

Task<void> OllamaPullState::pull(QString model, QUrl base)
{
    if (m_isPulling)
        co_return;
    setPulling(true);
    setModel(model);
    setProgress(0);
    setStatus(Tr::tr("開始中…"));
    setError(std::nullopt);
    try {
        co_await runPull(std::move(model), std::move(base));
    } catch (const LLMError &error) {
        setError(error.description());
    } catch (const CancellationError &) {
        // The task running the pull went away (the process is ending); the state must not be
        // left pulling.
        setPulling(false);
        throw;
    }
    setPulling(false);
}

Task<void> OllamaPullState::runPull(QString model, QUrl base)
{
    QNetworkRequest request =
        HostedAPI::jsonPost(OllamaService::endpoint(base, QStringLiteral("api/pull")), m_idleTimeout);
    const QByteArray body = HostedAPI::compactJSON({{QStringLiteral("name"), model}, {QStringLiteral("stream"), true}});
    // Progress lines of hours of pulling stay far below the stream's cap.
    ReplyStream reply(m_network->post(request, body), HostedAPI::maxStreamBytes);
    co_await reply.waitForHead();
    const std::optional<int> status = reply.status();
    if (status != 200)
        reply.checkTransfer(); // no answer at all, or a refused redirection
    if (status.value_or(-1) != 200) {
        setError(Tr::tr("取得開始に失敗しました(%1)").arg(status.value_or(-1)));
        co_return;
    }

    // The server ends a pull that worked with {"status":"success"}; a body that stops before it
    // was cut off, whatever the lines before it said.
    LineKind seen;
    std::function<bool(const QByteArray &)> line = [this, &seen](const QByteArray &bytes) {
        const LineKind kind = handleLine(bytes);
        seen.object = seen.object || kind.object;
        seen.success = seen.success || kind.success;
        return true;
    };
    co_await reply.readLines(std::move(line));
    if (!m_error && !seen.success)
        setError(seen.object ? ReplyError::incomplete().description() : ReplyError::unreadable().description());
    if (!m_error) {
        setStatus(Tr::tr("完了"));
        setProgress(1);
    }
}

OllamaPullState::LineKind OllamaPullState::handleLine(const QByteArray &line)
{
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject())
        return {};
    const QJsonObject object = document.object();
    const QJsonValue status = object.value(u"status");
    if (status.isString())
        setStatus(status.toString());
    const QJsonValue total = object.value(u"total");
    const QJsonValue completed = object.value(u"completed");
    if (total.isDouble() && total.toDouble() > 0 && completed.isDouble())
        setProgress(std::clamp(completed.toDouble() / total.toDouble(), 0.0, 1.0));
    if (const std::optional<QString> error = HostedAPI::errorMessage(object))
        setError(*error);
    return {true, status.toString() == u"success"};
}

void OllamaPullState::setPulling(bool value)
{
    if (std::exchange(m_isPulling, value) != value)
        Q_EMIT isPullingChanged();
}

void OllamaPullState::setModel(const QString &value)
{
    if (m_model != value) {
        m_model = value;
        Q_EMIT modelChanged();
    }
}

void OllamaPullState::setProgress(double value)
{
    if (m_progress != value) {
        m_progress = value;
        Q_EMIT progressChanged();
    }
}

void OllamaPullState::setStatus(const QString &value)
{
    if (m_status != value) {
        m_status = value;
        Q_EMIT statusChanged();
    }
}

void OllamaPullState::setError(const std::optional<QString> &value)
{
    if (m_error != value) {
        m_error = value;
        Q_EMIT errorChanged();
    }
}

} // namespace tovra
