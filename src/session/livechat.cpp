/*
 * Ties a conversation to the live session's chat through three callbacks that capture a plain
 * pointer, so each read sees the current list and edits go through the session's own methods.
 */
#include "session/livechat.h"

#include "session/livesession.h"

namespace tovra {

ConversationModel::Callbacks liveChatCallbacks(LiveSession &live)
{
    ConversationModel::Callbacks callbacks;
    LiveSession *session = &live;
    callbacks.getMessages = [session] { return session->chat(); };
    callbacks.setMessages = [session](const QList<ChatMessage> &messages) { session->setChat(messages); };
    callbacks.updateMessage = [session](const QUuid &id, const QString &text, bool streaming) {
        session->updateChatMessage(id, text, streaming);
    };
    return callbacks;
}

} // namespace tovra
