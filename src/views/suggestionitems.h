#pragma once

#include "core/records/websuggestion.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace tovra {

// One suggestion card: a link of a web-suggestion run with the run's topic.
struct SuggestionPanelItem
{
    QString id; // the item's UUID, upper case with hyphens
    QString title;
    QString note; // may be empty
    QString query; // the topic of the run
    QString url; // as stored: may be empty or lack a scheme

    bool operator==(const SuggestionPanelItem &) const = default;
    auto operator<=>(const SuggestionPanelItem &) const = default;

    // The link text made into an address: trimmed; "https:" put before a text that begins with
    // "//", "https://" before one without "://"; parsed strictly, and when that fails parsed
    // again with what an address fragment may not hold percent-encoded. Nothing for an empty or
    // unparsable text.
    static std::optional<QUrl> normalized(const QString &link);
    // The cards of a session's runs (oldest first): newest run first, each run's items in their
    // order, one card per key (the url, else the title; one set for both, case-sensitive).
    static QList<SuggestionPanelItem> flatten(const QList<WebSuggestion> &runs);
};

size_t qHash(const SuggestionPanelItem &item, size_t seed = 0);

} // namespace tovra
