#pragma once

#include "core/records/unknownmembers.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

namespace tovra {

// One web-suggestion run, shown as one card.
struct WebSuggestion
{
    // One link of the card.
    struct Item
    {
        QUuid id;
        QString title;
        QString url; // kept as text
        QString note; // may be empty
        // Keys of the file this version does not know, written back as they were.
        UnknownMembers unknown;

        bool operator==(const Item &) const = default;
    };

    QUuid id;
    QString topic; // the search query the run looked up
    QList<Item> items;
    QDateTime createdAt;
    // Keys of the file this version does not know, written back as they were.
    UnknownMembers unknown;

    bool operator==(const WebSuggestion &) const = default;
};

size_t qHash(const WebSuggestion::Item &item, size_t seed = 0);
size_t qHash(const WebSuggestion &suggestion, size_t seed = 0);

} // namespace tovra
