#pragma once

#include "platform/ondevicelanguagemodel.h"

#include <QJsonArray>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tovra::test {

// An on-device model for tests: available or not as told, it answers whole texts, streams
// snapshots and fills structured results from what the test sets, and records every session it
// opened with the prompts it was given.
class FakeOnDeviceModel final : public OnDeviceLanguageModel
{
public:
    struct SessionRecord
    {
        OnDeviceModelUse use = OnDeviceModelUse::Default;
        QString instructions;
        QStringList prompts;
        // For guided requests: the property names of the schema, in order.
        QStringList schemaNames;
        // How the last streamed answer ended: completed, failed, or stopped by cancellation.
        enum class End { Running, Completed, Failed, Cancelled } streamEnd = End::Running;
    };

    // What the model says about itself, per configuration (absent: available).
    std::map<OnDeviceModelUse, OnDeviceAvailability> availabilities;
    // The whole answer to a prompt (default: "answer:" and the prompt).
    std::function<QString(const SessionRecord &, const QString &prompt)> answer;
    // The snapshots of a streamed answer, delivered one per turn of the main executor, or one per
    // interval of the task's clock when an interval is set.
    QStringList snapshots;
    std::chrono::milliseconds snapshotInterval{0};
    // Raised by the next request (after the snapshots for a streamed one).
    std::optional<OnDeviceGenerationError> failure;
    // Decides for each request, after `failure`, whether it fails too (nothing: it answers).
    std::function<std::optional<OnDeviceGenerationError>(const SessionRecord &, const QString &prompt)> failWhen;
    // The structured answer (default: every property empty).
    std::function<QJsonObject(const SessionRecord &, const QString &prompt, const std::vector<GuidedProperty> &)>
        guided;

    std::vector<std::shared_ptr<SessionRecord>> sessions;

    OnDeviceAvailability availability(OnDeviceModelUse use) const override
    {
        const auto found = availabilities.find(use);
        return found == availabilities.end() ? OnDeviceAvailability{true, {}} : found->second;
    }

    std::unique_ptr<OnDeviceSession> makeSession(OnDeviceModelUse use, const QString &instructions) override
    {
        auto record = std::make_shared<SessionRecord>();
        record->use = use;
        record->instructions = instructions;
        sessions.push_back(record);
        return std::make_unique<Session>(this, record);
    }

private:
    class Session final : public OnDeviceSession
    {
    public:
        Session(FakeOnDeviceModel *model, std::shared_ptr<SessionRecord> record)
            : m_model(model)
            , m_record(std::move(record))
        {}

        Task<QString> respond(QString prompt) override
        {
            m_record->prompts.append(prompt);
            co_await yieldNow();
            raiseFailure(prompt);
            co_return m_model->answer ? m_model->answer(*m_record, prompt) : QStringLiteral("answer:") + prompt;
        }

        Task<void> streamResponse(QString prompt, std::function<void(const QString &)> onSnapshot) override
        {
            m_record->prompts.append(prompt);
            try {
                for (const QString &snapshot : std::as_const(m_model->snapshots)) {
                    if (m_model->snapshotInterval.count() > 0)
                        co_await sleepFor(m_model->snapshotInterval);
                    else
                        co_await yieldNow();
                    co_await checkCancellation();
                    onSnapshot(snapshot);
                }
                co_await yieldNow();
                raiseFailure(prompt);
            } catch (const CancellationError &) {
                m_record->streamEnd = SessionRecord::End::Cancelled;
                throw;
            } catch (...) {
                m_record->streamEnd = SessionRecord::End::Failed;
                throw;
            }
            m_record->streamEnd = SessionRecord::End::Completed;
        }

        Task<QJsonObject> respondGuided(QString prompt, std::vector<GuidedProperty> schema) override
        {
            m_record->prompts.append(prompt);
            for (const GuidedProperty &property : schema)
                m_record->schemaNames.append(property.name);
            co_await yieldNow();
            raiseFailure(prompt);
            if (m_model->guided)
                co_return m_model->guided(*m_record, prompt, schema);
            QJsonObject empty;
            for (const GuidedProperty &property : schema) {
                if (property.type == GuidedProperty::Type::String)
                    empty.insert(property.name, QString());
                else
                    empty.insert(property.name, QJsonArray());
            }
            co_return empty;
        }

    private:
        void raiseFailure(const QString &prompt)
        {
            if (std::optional<OnDeviceGenerationError> failure = std::exchange(m_model->failure, std::nullopt))
                throw *failure;
            if (m_model->failWhen) {
                if (std::optional<OnDeviceGenerationError> failure = m_model->failWhen(*m_record, prompt))
                    throw *failure;
            }
        }

        FakeOnDeviceModel *m_model;
        std::shared_ptr<SessionRecord> m_record;
    };
};

} // namespace tovra::test
