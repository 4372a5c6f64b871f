#pragma once

#include "llm/llmprovider.h"

#include "platform/localmodelruntime.h"

#include <QPointer>
#include <QString>

namespace tovra {

class LocalModelManager;

// A local model, run by the local model runtime, as a provider. The manager downloads and loads
// the model on first use; the model is asked not to reason aloud, samples with fixed parameters,
// and a reasoning block that opens its output is removed while it streams (ThinkStripper).
class LocalModelProvider final : public LLMProvider
{
public:
    LocalModelProvider(QString modelID, QPointer<LocalModelManager> manager);

    const QString &modelID() const { return m_modelID; }

    // The system text, two line feeds and "/no_think"; "/no_think" alone for an empty text.
    static QString instructions(const QString &system);
    // The same for every call: temperature 0.6, top-p 1, no top-k, min-p 0, no token limit,
    // no cache bound or quantisation, no penalties, prefill steps of 512 tokens, no seed.
    static LocalGenerationParameters generationParameters();

    // Raises the manager's load error before any text, the runtime's errors after the texts so
    // far. A stream stopped while the model still loads leaves the load running.
    TextStream stream(const QString &system, const QString &user) const override;
    // The texts of the stream joined as they came; on an error, nothing of them.
    Task<QString> complete(QString system, QString user) const override;

private:
    static Task<void> produce(QPointer<LocalModelManager> manager, QString modelID, QString instructions, QString user,
                              TextStream::Writer out);
    static Task<QString> gather(TextStream stream);

    QString m_modelID;
    QPointer<LocalModelManager> m_manager;
};

} // namespace tovra
