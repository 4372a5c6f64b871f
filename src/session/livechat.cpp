#include "session/livechat.h"

#include "session/transcriptstore.h"

namespace tovra {

ConversationModel::Callbacks liveChatCallbacks(TranscriptStore &store)
{
    ConversationModel::Callbacks callbacks;
    TranscriptStore *live = &store;
    callbacks.getMessages = [live] { return live->chat(); };
    callbacks.setMessages = [live](const QList<ChatMessage> &messages) { live->setChat(messages); };
    callbacks.updateMessage = [live](const QUuid &id, const QString &text, bool streaming) {
        live->updateChatMessage(id, text, streaming);
    };
    return callbacks;
}

} // namespace tovra
