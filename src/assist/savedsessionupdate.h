#pragma once

#include "core/async/task.h"
#include "core/base/result.h"
#include "core/records/sessionpersistence.h"
#include "core/records/transcriptsession.h"

#include <QUuid>

#include <functional>
#include <optional>

namespace tovra {

// How an assistance service changes a saved session (a summary stored, a saved chat's messages):
// it hands the change to the owner of the saved history (HistoryStore::writer() in the program),
// which applies it to the record as the file holds it, through SessionPersistence's one
// read-modify-write path, and holds the record as written. The task gives that record, or nothing
// when there is no file of the session or it cannot be read or written. The services never write
// a session file themselves.
using SavedSessionUpdate =
    std::function<Task<std::optional<TranscriptSession>>(QUuid id, SessionPersistence::Change change)>;

// How an assistance service reads a saved session's record: from the owner of the saved history
// too (HistoryStore::reader() in the program), on the thread pool. The error says why there is
// none (ENOENT: no file; a file that cannot be read is left as it is).
using SavedSessionRead = std::function<Task<Result<TranscriptSession>>(QUuid id)>;

} // namespace tovra
