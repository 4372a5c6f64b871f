#include "llm/ollamapullstate.h"

#include "llm/hostedapi.h"
#include "llm/linesplitter.h"
#include "llm/llmerror.h"
#include "llm/ollamaservice.h"
#include "llm/replystream.h"

#include "core/async/cancellation.h"
#include "core/text/catalogue.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>

#include <algorithm>

namespace tovra {

OllamaPullState::OllamaPullState(QNetworkAccessManager &network, QObject *parent)
    : QObject(parent)
    , m_network(&network)
{}

Task<void> OllamaPullState::ensure(QString model, QUrl base)
{
    if (m_isPulling || model.isEmpty())
        co_return;
    const bool installed = co_await OllamaService::isInstalled(m_network, model, base);
    if (installed)
        co_return;
    co_await pull(std::move(model), std::move(base));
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
    } catch (const TransferError &error) {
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
    QNetworkRequest request = HostedAPI::jsonPost(OllamaService::endpoint(base, QStringLiteral("api/pull")));
    const QByteArray body = HostedAPI::compactJSON({{QStringLiteral("name"), model}, {QStringLiteral("stream"), true}});
    ReplyStream reply(m_network->post(request, body));
    co_await reply.waitForHead();
    const std::optional<int> status = reply.status();
    if (!status)
        reply.checkTransfer();
    if (status.value_or(-1) != 200) {
        setError(Tr::tr("取得開始に失敗しました(%1)").arg(status.value_or(-1)));
        co_return;
    }

    LineSplitter splitter;
    while (true) {
        const QByteArray bytes = co_await reply.read();
        const QList<QByteArray> lines = bytes.isEmpty() ? splitter.finish() : splitter.feed(bytes);
        for (const QByteArray &line : lines)
            handleLine(line);
        if (bytes.isEmpty())
            break;
    }
    if (!m_error) {
        setStatus(Tr::tr("完了"));
        setProgress(1);
    }
}

void OllamaPullState::handleLine(const QByteArray &line)
{
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject())
        return;
    const QJsonObject object = document.object();
    if (const QJsonValue status = object.value(u"status"); status.isString())
        setStatus(status.toString());
    const QJsonValue total = object.value(u"total");
    const QJsonValue completed = object.value(u"completed");
    if (total.isDouble() && total.toDouble() > 0 && completed.isDouble())
        setProgress(std::min(completed.toDouble() / total.toDouble(), 1.0));
    if (const QJsonValue error = object.value(u"error"); error.isString())
        setError(error.toString());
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
