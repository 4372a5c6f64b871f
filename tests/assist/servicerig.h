/*
 * Gives service tests their common ground with a switchable interface language, and both ends of a
 * chat exchange over HTTP: one helper builds the reply body a server sends, the other reads back
 * the prompt that was posted.
 */
#pragma once

#include "core/services/secretstore.h"
#include "core/settings/applanguage.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "llm/llmprovider.h"
#include "llm/llmproviderfactory.h"
#include "llm/localbackends.h"
#include "localhttpserver.h"
#include "modelground.h"
#include "scriptedmodels.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QString>

#include <exception>
#include <memory>
#include <stdexcept>

namespace tovra::test {

// What a service is built on (ModelGround), and the interface's language.
struct ServiceRig : ModelGround<>
{
    void setInterfaceEnglish(bool english)
    {
        // The list is replaced by a single entry, so the chosen language has no rival in it.
        defaults->setStringList(AppLanguage::languagesKey, {english ? QStringLiteral("en") : QStringLiteral("ja")});
    }
};

// An OpenAI-style whole reply carrying the text.
inline QByteArray chatCompletion(const QString &content)
{
    const QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")},
                              {QStringLiteral("content"), content}};
    const QJsonObject body{{QStringLiteral("choices"), QJsonArray{QJsonObject{{QStringLiteral("message"), message}}}}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// The messages of a chat-completions request: system and user text.
inline QPair<QString, QString> chatMessages(const LocalHTTPServer::Request &request)
{
    // A body that is not a JSON object, or has no messages, ends as an empty array and so as two
    // empty strings.
    const QJsonArray messages = QJsonDocument::fromJson(request.body).object().value(u"messages").toArray();
    // The two are taken by position and their roles are not looked at: the system message must
    // come first.
    return {messages.at(0).toObject().value(u"content").toString(),
            messages.at(1).toObject().value(u"content").toString()};
}

} // namespace tovra::test
