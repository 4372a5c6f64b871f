#pragma once

#include "llm/llmprovider.h"
#include "llm/localbackends.h"

#include <QList>
#include <QString>

#include <exception>
#include <memory>
#include <stdexcept>

namespace tovra::test {

// What a scripted model answers, call by call, and what it was asked.
struct Script
{
    struct Reply
    {
        QString text;
        std::exception_ptr error; // raised instead of answering
        double delaySeconds = 0; // on the calling task's clock, before the answer
    };
    struct Call
    {
        QString system;
        QString user;
    };

    void answer(QString text, double delaySeconds = 0) { replies.append({std::move(text), {}, delaySeconds}); }
    template<class E>
    void fail(E error, double delaySeconds = 0)
    {
        replies.append({{}, std::make_exception_ptr(std::move(error)), delaySeconds});
    }

    QList<Reply> replies;
    QList<Call> calls;
};

// A language model that plays its script: the next reply after its delay, or its error. A call
// beyond the script fails the test's expectations with an error of its own.
class ScriptedProvider final : public LLMProvider
{
public:
    explicit ScriptedProvider(std::shared_ptr<Script> script)
        : m_script(std::move(script))
    {}

    TextStream stream(const QString &system, const QString &user) const override
    {
        auto script = m_script;
        const QString s = system;
        const QString u = user;
        return TextStream::start([script, s, u](TextStream::Writer writer) { return produce(script, s, u, writer); });
    }
    Task<QString> complete(QString system, QString user) const override
    {
        return play(m_script, std::move(system), std::move(user));
    }

private:
    static Task<QString> play(std::shared_ptr<Script> script, QString system, QString user)
    {
        script->calls.append({system, user});
        if (script->replies.isEmpty())
            throw std::logic_error("the model was asked once more than scripted");
        const Script::Reply reply = script->replies.takeFirst();
        if (reply.delaySeconds > 0)
            co_await sleepForSeconds(reply.delaySeconds);
        if (reply.error)
            std::rethrow_exception(reply.error);
        co_return reply.text;
    }
    static Task<void> produce(std::shared_ptr<Script> script, QString system, QString user, TextStream::Writer writer)
    {
        const QString text = co_await play(std::move(script), std::move(system), std::move(user));
        for (qsizetype i = 0; i < text.size(); i += 4)
            writer.send(text.mid(i, 4));
    }

    std::shared_ptr<Script> m_script;
};

// The backends of this machine, played by the script (the on-device model is the services'
// default backend).
class ScriptedBackends final : public LocalBackends
{
public:
    explicit ScriptedBackends(std::shared_ptr<Script> script)
        : m_script(std::move(script))
    {}
    std::unique_ptr<LLMProvider> onDeviceProvider() override { return std::make_unique<ScriptedProvider>(m_script); }
    std::unique_ptr<LLMProvider> localProvider(const QString &) override
    {
        return std::make_unique<ScriptedProvider>(m_script);
    }
    QString modelCacheDirectory() const override { return {}; }
    Task<void> download(QString) override { co_return; }

private:
    std::shared_ptr<Script> m_script;
};

} // namespace tovra::test
