#pragma once

#include "llm/llmerror.h"
#include "llm/llmprovider.h"

#include "platform/ondevicelanguagemodel.h"

#include <QString>

#include <memory>
#include <optional>

namespace tovra {

// The errors of the on-device provider: the model cannot be used, and why.
class OnDeviceModelError : public LLMError
{
public:
    static OnDeviceModelError unavailable(QString reason) { return OnDeviceModelError(std::move(reason)); }

    const QString &reason() const { return m_reason; }
    // "オンデバイスモデルを利用できません: " and the reason, in the catalogue's language.
    QString errorDescription() const;
    QString description() const override { return errorDescription(); }
    const char *what() const noexcept override { return "the on-device model is unavailable"; }

private:
    explicit OnDeviceModelError(QString reason)
        : m_reason(std::move(reason))
    {}
    QString m_reason;
};

// The on-device language model as a provider. Adds no prompt text: the system text becomes the
// session's instructions, the user text its prompt. Every call opens a session of its own.
class OnDeviceProvider final : public LLMProvider
{
public:
    explicit OnDeviceProvider(std::shared_ptr<OnDeviceLanguageModel> model);

    // Raises OnDeviceModelError when the model is unavailable, else the model's errors unchanged.
    TextStream stream(const QString &system, const QString &user) const override;
    Task<QString> complete(QString system, QString user) const override;

    // Turns the model's growing snapshots into the pieces of a stream. A snapshot that goes on
    // from the previous one gives what was added (nothing when nothing was); a snapshot that
    // revised earlier text gives itself whole, even when empty. A piece is never taken back.
    class SnapshotPieces
    {
    public:
        std::optional<QString> next(const QString &current);

    private:
        QString m_previous;
    };

private:
    static void ensureAvailable(const OnDeviceLanguageModel &model);
    static Task<QString> completeWith(std::shared_ptr<OnDeviceLanguageModel> model, QString system, QString user);
    static Task<void> produce(std::shared_ptr<OnDeviceLanguageModel> model, QString system, QString user,
                              TextStream::Writer out);

    std::shared_ptr<OnDeviceLanguageModel> m_model;
};

} // namespace tovra
