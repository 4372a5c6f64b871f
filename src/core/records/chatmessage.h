#pragma once

#include "core/records/unknownmembers.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

namespace tovra {

// One turn of the chat about a transcript.
struct ChatMessage
{
    enum class Role { User = 1, Assistant };

    QUuid id;
    Role role = Role::User;
    QString text; // grows in place while an assistant reply arrives
    QDateTime createdAt;
    bool isStreaming = false;
    // Keys of the file this version does not know, written back as they were.
    UnknownMembers unknown;

    static ChatMessage make(Role role, QString text, QDateTime createdAt, bool isStreaming = false);

    bool operator==(const ChatMessage &) const = default;
};

// The stored text of a role: "user" or "assistant".
QString roleText(ChatMessage::Role role);

size_t qHash(const ChatMessage &message, size_t seed = 0);

} // namespace tovra
