/*
 * Streams a local model's answer to a system and a user text. A call to stream starts a producer
 * that gets the loaded model from the manager, marks it in use, generates, and passes each chunk
 * through a ThinkStripper to the writer. The one-shot form joins the pieces of that same stream.
 * The producer works on copies and a guarded manager pointer, so it does not need the provider
 * object.
 */
#include "llm/localmodelprovider.h"

#include "llm/localbackends.h"
#include "llm/localmodelmanager.h"
#include "llm/providerregistry.h"
#include "llm/thinkstripper.h"

#include "core/text/catalogue.h"

namespace tovra {

LocalModelProvider::LocalModelProvider(QString modelID, QPointer<LocalModelManager> manager)
    : m_modelID(std::move(modelID))
    , m_manager(std::move(manager))
{}

QString LocalModelProvider::instructions(const QString &system)
{
    const QString directive = QStringLiteral("/no_think");
    return system.isEmpty() ? directive : system + QStringLiteral("\n\n") + directive;
}

LocalGenerationParameters LocalModelProvider::generationParameters()
{
    return LocalGenerationParameters{};
}

TextStream LocalModelProvider::stream(const QString &system, const QString &user) const
{
    const auto producer = [manager = m_manager, modelID = m_modelID, instructions = instructions(system),
                           user](TextStream::Writer out) { return produce(manager, modelID, instructions, user, out); };
    return TextStream::start(producer);
}

Task<void> LocalModelProvider::produce(QPointer<LocalModelManager> manager, QString modelID, QString instructions,
                                       QString user, TextStream::Writer out)
{
    const auto managerGone = [] { return LocalModelRuntimeError(Tr::tr("ローカルモデルの管理が終了しています")); };
    if (!manager)
        throw managerGone();
    // Taken before the first wait, so the runtime's cache can still be cleared when the manager
    // goes during the load.
    const std::shared_ptr<LocalModelRuntime> runtime = manager->runtime();

    std::shared_ptr<LocalModelContainer> container;
    try {
        container = co_await manager->ensureContainer(modelID);
    } catch (...) {
        runtime->clearCache();
        throw;
    }

    // The load may take long, and the guarded pointer is null if the manager went meanwhile.
    if (!manager) {
        runtime->clearCache();
        throw managerGone();
    }
    // Held until the coroutine ends, by return or by error; deleteModel refuses the model for that
    // time.
    const LocalModelManager::Use use = manager->beginUse(modelID);
    ThinkStripper stripper;
    auto onChunk = [&stripper, out](const QString &chunk) {
        QString text = stripper.feed(chunk);
        if (!text.isEmpty())
            out.send(std::move(text));
    };
    try {
        co_await runtime->generate(container, instructions, generationParameters(), user, std::move(onChunk));
    } catch (...) {
        // What the stripper still holds is dropped with the failed answer.
        runtime->clearCache();
        throw;
    }
    // Text still held back when the output ends would be lost without this last step.
    QString rest = stripper.finish();
    if (!rest.isEmpty())
        out.send(std::move(rest));
    runtime->clearCache();
}

Task<QString> LocalModelProvider::complete(QString system, QString user) const
{
    return gather(stream(system, user));
}

Task<QString> LocalModelProvider::gather(TextStream stream)
{
    // An error from next() leaves the coroutine here, which discards the text joined so far.
    QString text;
    while (std::optional<QString> piece = co_await stream.next())
        text += *piece;
    co_return text;
}

namespace {

const BackendProvider::Registration localModelRegistration{
    u"mlxLocal",
    {.make = [](const ProviderParts &p) { return p.local->localProvider(p.model); }},
};

} // namespace

} // namespace tovra
