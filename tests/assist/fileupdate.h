#pragma once

#include "assist/savedsessionupdate.h"
#include "core/async/task.h"
#include "core/records/sessionpersistence.h"

#include <utility>

namespace tovra::test {

// The saved-session update handed to an assistance service where no saved history is built: each
// change goes through SessionPersistence's read-modify-write path itself, as the history's writer
// does before it takes the record.
inline SavedSessionUpdate fileUpdate()
{
    return
        [](QUuid id, SessionPersistence::Change change) { return SessionPersistence::update(id, std::move(change)); };
}

// The saved-session read handed to an assistance service where no saved history is built: the
// session's file read on the pool as the history reads it.
inline SavedSessionRead fileRead()
{
    return [](QUuid id) -> Task<Result<TranscriptSession>> {
        auto job = [id]() -> Result<TranscriptSession> {
            QByteArray buffer;
            Result<SessionPersistence::StampedSession> read = SessionPersistence::readStamped(
                SessionPersistence::directory() + u'/' + SessionPersistence::fileName(id), buffer);
            if (!read)
                return read.error();
            return std::move(read).value().session;
        };
        co_return co_await runInPool(std::move(job));
    };
}

} // namespace tovra::test
