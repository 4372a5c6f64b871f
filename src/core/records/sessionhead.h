#pragma once

#include "core/records/transcriptsession.h"

namespace tovra {

// A session file's record without its lines, chat messages and suggestion runs, with their
// counts instead: what a listing of the history needs of a file (json::decodePaddedSessionHead).
struct SessionHead
{
    TranscriptSession session; // segments and chat empty; suggestions, when present, empty
    qsizetype lines = 0;
    qsizetype messages = 0;
    qsizetype suggestionRuns = 0;
};

} // namespace tovra
