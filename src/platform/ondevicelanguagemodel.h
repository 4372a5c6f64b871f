#pragma once

#include "core/async/task.h"
#include "core/base/messageerror.h"

#include <QJsonObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovra {

// The system's on-device language model, as the on-device provider and the guided summaries use
// it: ask whether a model is there, then open a session with instructions and have it answer a
// prompt as a whole text, as growing snapshots, or as a structured value. Every request opens a
// session of its own, so no conversation carries over. Main thread; a model does its work off it.

// Which configuration of the model: the default one, or the general one whose guardrails let it
// transform content (summaries of what was said).
enum class OnDeviceModelUse { Default, PermissiveContentTransformations };

// Whether the model can be used; when it cannot, why, in words for the user.
struct OnDeviceAvailability
{
    bool available = false;
    QString reason;
};

// A failure of the model while it generates. The two kinds that callers react to are told apart;
// everything else is Other.
class OnDeviceGenerationError : public MessageError
{
public:
    enum class Kind { GuardrailViolation, ExceededContextWindowSize, Other };

    OnDeviceGenerationError(Kind kind, QString message)
        : MessageError(std::move(message))
        , m_kind(kind)
    {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// One property of a structured result, in the order the model is to produce them.
struct GuidedProperty
{
    enum class Type { String, StringArray };
    QString name;
    Type type = Type::String;
    QString description;
};

class OnDeviceSession
{
public:
    virtual ~OnDeviceSession() = default;

    // The whole answer to the prompt.
    virtual Task<QString> respond(QString prompt) = 0;
    // The answer as it grows: each call of onSnapshot carries the whole text generated so far.
    // Ends when the answer is complete; raises the model's error. Cancelling the task stops it.
    virtual Task<void> streamResponse(QString prompt, std::function<void(const QString &snapshot)> onSnapshot) = 0;
    // The answer as a value with exactly these properties (a string or a list of strings each).
    virtual Task<QJsonObject> respondGuided(QString prompt, std::vector<GuidedProperty> schema) = 0;
};

class OnDeviceLanguageModel
{
public:
    virtual ~OnDeviceLanguageModel() = default;

    virtual OnDeviceAvailability availability(OnDeviceModelUse use) const = 0;
    // A new session with no history and these instructions (possibly empty), without tools.
    virtual std::unique_ptr<OnDeviceSession> makeSession(OnDeviceModelUse use, const QString &instructions) = 0;
};

} // namespace tovra
