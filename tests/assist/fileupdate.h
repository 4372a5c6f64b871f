#pragma once

#include "assist/savedsessionupdate.h"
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

} // namespace tovra::test
