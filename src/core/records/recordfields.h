#pragma once

// The fields of every stored record, each listed once, in declaration order, with its JSON key.
// The JSON writer and reader and the hash functions all walk these lists, so a field added here
// is written, read and hashed alike. A field of type std::optional is optional in the file; every
// other field is required.

#include "core/records/audiosourceobservation.h"
#include "core/records/calendarrecords.h"
#include "core/records/chatmessage.h"
#include "core/records/transcriptsegment.h"
#include "core/records/transcriptsession.h"
#include "core/records/websuggestion.h"

#include <concepts>
#include <type_traits>

namespace tovra::fields {

template<class R, class Record>
concept Is = std::same_as<std::remove_const_t<R>, Record>;

template<Is<TranscriptSegment> R, class V>
void forEach(R &s, V &&v)
{
    v(u"id", s.id);
    v(u"start", s.start);
    v(u"end", s.end);
    v(u"text", s.text);
    v(u"engine", s.engine);
    v(u"createdAt", s.createdAt);
    v(u"corrected", s.corrected);
    v(u"originalText", s.originalText);
    v(u"audioStart", s.audioStart);
    v(u"speakerID", s.speakerID);
}

template<Is<ChatMessage> R, class V>
void forEach(R &m, V &&v)
{
    v(u"id", m.id);
    v(u"role", m.role);
    v(u"text", m.text);
    v(u"createdAt", m.createdAt);
    v(u"isStreaming", m.isStreaming);
}

template<Is<WebSuggestion::Item> R, class V>
void forEach(R &item, V &&v)
{
    v(u"id", item.id);
    v(u"title", item.title);
    v(u"url", item.url);
    v(u"note", item.note);
}

template<Is<WebSuggestion> R, class V>
void forEach(R &s, V &&v)
{
    v(u"id", s.id);
    v(u"topic", s.topic);
    v(u"items", s.items);
    v(u"createdAt", s.createdAt);
}

template<Is<CalEvent> R, class V>
void forEach(R &e, V &&v)
{
    v(u"id", e.id);
    v(u"title", e.title);
    v(u"start", e.start);
    v(u"end", e.end);
    v(u"calendarId", e.calendarId);
    v(u"attendees", e.attendees);
    v(u"recurringEventId", e.recurringEventId);
}

template<Is<CalendarInfo> R, class V>
void forEach(R &c, V &&v)
{
    v(u"id", c.id);
    v(u"summary", c.summary);
    v(u"primary", c.primary);
}

template<Is<AudioSourceObservation> R, class V>
void forEach(R &o, V &&v)
{
    v(u"bundleID", o.appID);
    v(u"name", o.name);
    v(u"kind", o.kind);
    v(u"samples", o.samples);
    v(u"pageTitle", o.pageTitle);
}

template<Is<TranscriptSession> R, class V>
void forEach(R &s, V &&v)
{
    v(u"id", s.id);
    v(u"title", s.title);
    v(u"startedAt", s.startedAt);
    v(u"endedAt", s.endedAt);
    v(u"engine", s.engine);
    v(u"segments", s.segments);
    v(u"chat", s.chat);
    v(u"eventId", s.eventId);
    v(u"eventTitle", s.eventTitle);
    v(u"eventStart", s.eventStart);
    v(u"eventEnd", s.eventEnd);
    v(u"attendees", s.attendees);
    v(u"recurringEventId", s.recurringEventId);
    v(u"summary", s.summary);
    v(u"audioFileName", s.audioFileName);
    v(u"suggestions", s.suggestions);
    v(u"speakerNames", s.speakerNames);
    v(u"isWrapUp", s.isWrapUp);
    v(u"audioSources", s.audioSources);
}

template<class R>
concept Record = requires(const R &r)
{
    forEach(r, [](QStringView, const auto &) {});
};

} // namespace tovra::fields
