#pragma once

#include "core/async/lifetimeguard.h"
#include "core/async/task.h"

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace tovra {

// The pull of a model into an Ollama server, with its progress, for the settings window and the
// pull banner. One instance for the process; main thread. Each field notifies only when its value
// really changes. While idle the fields keep what the last pull left.
class OllamaPullState final : public QObject
{
    Q_OBJECT

public:
    explicit OllamaPullState(QNetworkAccessManager &network, QObject *parent = nullptr);
    // Aborts the transfer of a pull under way; the task running it then ends without touching
    // this object.
    ~OllamaPullState() override;

    // The longest wait for the next progress line (HostedAPI::idleTimeout unless set).
    void setIdleTimeout(std::chrono::milliseconds limit) { m_idleTimeout = limit; }

    bool isPulling() const { return m_isPulling; }
    const QString &model() const { return m_model; }
    // Fraction done, kept within 0 to 1; each progress line sets it anew, so it may go down.
    double progress() const { return m_progress; }
    // The server's last status words, "開始中…" or "完了".
    const QString &status() const { return m_status; }
    const std::optional<QString> &error() const { return m_error; }
    // Forgets the error the last pull left (the address it went to was changed); nothing while a
    // pull runs.
    void dismissError()
    {
        if (!m_isPulling)
            setError(std::nullopt);
    }

    // Pulls the model unless a pull is running, the model is empty, no Ollama answers at `base`
    // or it has the model already (a name equal to it or with a ":" tag after it). One request of
    // the model list answers both (OllamaService::listedModels). Passes on no failure.
    Task<void> ensure(QString model, QUrl base);
    // The same before a request to the OpenAI-compatible server at `apiBaseURL`, whose native
    // API is asked (OllamaService::nativeBase); nothing for an address without one.
    Task<void> ensureFor(QString apiBaseURL, QString model);
    // Pulls the model through "api/pull" and follows its progress lines; returns at once while
    // another pull runs. A refused request, a failed transfer, an "error" line (a text, or an
    // object's "message") or a body that ends without the line {"status":"success"} leaves
    // `error` set; only a pull without error ends with "完了" and progress 1.
    Task<void> pull(QString model, QUrl base);

Q_SIGNALS:
    void isPullingChanged();
    void modelChanged();
    void progressChanged();
    void statusChanged();
    void errorChanged();

private:
    Task<void> runPull(QString model, QUrl base, LifetimeGuard::Watch watch);
    // Takes one progress line in; whether it was a JSON object, and whether it said "success".
    struct LineKind
    {
        bool object = false;
        bool success = false;
    };
    LineKind handleLine(const QByteArray &line);

    void setPulling(bool value);
    void setModel(const QString &value);
    void setProgress(double value);
    void setStatus(const QString &value);
    void setError(const std::optional<QString> &value);

    QNetworkAccessManager *m_network;
    std::chrono::milliseconds m_idleTimeout;
    bool m_isPulling = false;
    QString m_model;
    double m_progress = 0;
    QString m_status;
    std::optional<QString> m_error;
    QPointer<QNetworkReply> m_transfer; // the pull's request while it runs
    // The tasks of ensure() and pull() wait for the server; this object may go meanwhile.
    LifetimeGuard m_guard;
};

} // namespace tovra
