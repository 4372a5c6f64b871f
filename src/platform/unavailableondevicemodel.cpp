/*
 * Reports the model as unavailable and still hands out a session whose three requests fail with
 * that same reason, so callers that skip availability() get an ordinary generation error rather
 * than a null session.
 */
#include "platform/unavailableondevicemodel.h"

#include "core/text/catalogue.h"

namespace tovra {

namespace {

class UnavailableSession final : public OnDeviceSession
{
public:
    Task<QString> respond(QString) override
    {
        // The co_return after fail() never runs; it makes this a coroutine, so the error is handed
        // to the task's promise.
        fail();
        co_return QString();
    }
    Task<void> streamResponse(QString, std::function<void(const QString &)>) override
    {
        fail();
        co_return;
    }
    Task<QJsonObject> respondGuided(QString, std::vector<GuidedProperty>) override
    {
        fail();
        co_return QJsonObject();
    }

private:
    [[noreturn]] static void fail()
    {
        throw OnDeviceGenerationError(OnDeviceGenerationError::Kind::Other, UnavailableOnDeviceModel::reason());
    }
};

} // namespace

QString UnavailableOnDeviceModel::reason()
{
    return Tr::tr("この環境にはオンデバイスの言語モデルがありません。Ollama か API(OpenAI・Anthropic・Gemini)"
                  "を選んでください");
}

OnDeviceAvailability UnavailableOnDeviceModel::availability(OnDeviceModelUse) const
{
    return OnDeviceAvailability{false, reason()};
}

std::unique_ptr<OnDeviceSession> UnavailableOnDeviceModel::makeSession(OnDeviceModelUse, const QString &)
{
    return std::make_unique<UnavailableSession>();
}

} // namespace tovra
