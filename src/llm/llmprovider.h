#pragma once

#include "llm/textstream.h"

#include "core/async/task.h"

#include <QString>

namespace tovra {

// One language-model backend: a system text and a user text in, the whole reply or its text as it
// is generated out. A provider holds only its configuration; two calls share nothing, and a call
// does not depend on the provider value living on (what it needs is copied into its task).
// Errors: the provider's own (APIError for the hosted clients), TransferError for a failed
// transfer, CancellationError when the calling task is cancelled. Main thread.
class LLMProvider
{
public:
    virtual ~LLMProvider() = default;

    // Starts the request at once; see TextStream for reading and stopping it.
    virtual TextStream stream(const QString &system, const QString &user) const = 0;
    // The whole reply.
    virtual Task<QString> complete(QString system, QString user) const = 0;
};

} // namespace tovra
