#include "llm/ollamapullstate.h"

#include "llm/hostedapi.h"
#include "llm/llmerror.h"
#include "llm/ollamaservice.h"
#include "llm/replystream.h"

#include "core/async/cancellation.h"
#include "core/text/catalogue.h"
#include "core/text/graphemes.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>

#include <algorithm>
#include <functional>

namespace tovra {

namespace {

// The most of a refusal's body read for its message, and the most of the message shown.
constexpr qsizetype refusalBytes = 4096;
constexpr qsizetype refusalCharacters = 200;

// What the server said in a refusal's body, as one line of plain text: its JSON "error" member,
// else the body's text; nothing for a body without text (an HTML page counts as none).
QString refusalMessage(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    QString text = document.isObject() ? HostedAPI::errorMessage(document.object()).value_or(QString())
                                       : HostedAPI::strictUTF8(body).trimmed();
    if (!document.isObject() && text.startsWith(u'<'))
        return {};
    text = text.simplified();
    if (Graphemes::count(text) > refusalCharacters)
        text = Graphemes::leading(text, refusalCharacters) + u'…';
    return text;
}

} // namespace

OllamaPullState::OllamaPullState(QNetworkAccessManager &network, QObject *parent)
    : QObject(parent)
    , m_network(&network)
    , m_idleTimeout(HostedAPI::idleTimeout)
{}

OllamaPullState::~OllamaPullState()
{
    // The reply belongs to the network access manager, which may stay; the task waiting for it
    // wakes with the abort, sees the guard gone and ends.
    if (m_transfer)
        m_transfer->abort();
}

Task<void> OllamaPullState::ensure(QString model, QUrl base)
{
    if (m_isPulling || model.isEmpty())
        co_return;
    const LifetimeGuard::Watch watch = m_guard.watch();
    const std::optional<QStringList> listed = co_await OllamaService::listedModels(m_network, base);
    if (!watch.alive() || !listed || OllamaService::lists(*listed, model))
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
    const LifetimeGuard::Watch watch = m_guard.watch();
    try {
        co_await runPull(std::move(model), std::move(base), watch);
    } catch (const LLMError &error) {
        if (!watch.alive())
            co_return;
        setError(error.description());
    } catch (const CancellationError &) {
        // The task running the pull went away (the process is ending); the state must not be
        // left pulling.
        if (watch.alive())
            setPulling(false);
        throw;
    }
    if (watch.alive())
        setPulling(false);
}

Task<void> OllamaPullState::runPull(QString model, QUrl base, LifetimeGuard::Watch watch)
{
    QNetworkRequest request =
        HostedAPI::jsonPost(OllamaService::endpoint(base, QStringLiteral("api/pull")), m_idleTimeout);
    const QByteArray body = HostedAPI::compactJSON({{QStringLiteral("name"), model}, {QStringLiteral("stream"), true}});
    QNetworkReply *const transfer = m_network->post(request, body);
    m_transfer = transfer;
    // Progress lines of hours of pulling stay far below the stream's cap.
    ReplyStream reply(transfer, HostedAPI::maxStreamBytes);
    co_await reply.waitForHead();
    if (!watch.alive())
        co_return;
    const std::optional<int> status = reply.status();
    if (status != 200)
        reply.checkTransfer(); // no answer at all, or a refused redirection
    if (status.value_or(-1) != 200) {
        // What failed, where, the server's own words and what to check.
        QByteArray body;
        while (body.size() < refusalBytes) {
            const QByteArray bytes = co_await reply.read();
            if (bytes.isEmpty())
                break;
            body += bytes;
        }
        const QString message = refusalMessage(body.left(refusalBytes));
        setError(Tr::tr("モデル「%1」を %2 の Ollama から取得できませんでした(HTTP %3%4)。Ollama が動いているか、"
                        "モデル名と、「設定 > AI モデル」の「OpenAI 互換 API / ローカル」の接続先を確認してください。")
                     .arg(model, base.toDisplayString(), QString::number(status.value_or(-1)),
                          message.isEmpty() ? QString() : QStringLiteral(": ") + message));
        co_return;
    }

    // The server ends a pull that worked with {"status":"success"}; a body that stops before it
    // was cut off, whatever the lines before it said.
    LineKind seen;
    std::function<bool(const QByteArray &)> line = [this, &seen, &watch](const QByteArray &bytes) {
        if (!watch.alive())
            return false; // stops the reading
        const LineKind kind = handleLine(bytes);
        seen.object = seen.object || kind.object;
        seen.success = seen.success || kind.success;
        return true;
    };
    co_await reply.readLines(std::move(line));
    if (!watch.alive())
        co_return;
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
