#pragma once

#include "assist/conversationmodel.h"

namespace tovra {

class LiveSession;

// The callbacks that keep a conversation's messages in the live session's chat: the question
// goes in as one assignment of the list, the reply's growing text as changes of its message in
// place. The caller adds the transcript, segments, summary and subject. The live session must
// outlive the conversation.
ConversationModel::Callbacks liveChatCallbacks(LiveSession &live);

} // namespace tovra
