#pragma once

#include "core/records/audiosourceobservation.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <span>

namespace tovra {

// Tells what kind of application produces sound, from its application identifier (reverse-DNS,
// like "us.zoom.xos") and, for browsers, from the title of its front window. Linux identifiers
// (Flatpak ids, program file names) are first mapped onto the reverse-DNS identifiers the tables
// use. Stateless; any thread.
namespace AudioSourceClassifier {

// The tables, all in lower case.
std::span<const QStringView> conferencingIDs();
std::span<const QStringView> browserIDs();
std::span<const QStringView> mediaIDs();
std::span<const QStringView> mediaTitleHints();
std::span<const QStringView> conferencingTitleHints();

// Compared in lower case (absent counts as empty): empty → Other; "com.apple.webkit…" →
// Browser; then the conferencing, browser and media tables in that order; else Other. An id
// matches a table entry when it equals it or continues it with a ".".
AudioSourceKind kindForAppID(const std::optional<QString> &appID);

// Compared in lower case: a meeting service's title → Conferencing, a video or music site's →
// Media, anything else → none.
std::optional<AudioSourceKind> kindForWindowTitle(const QString &title);

// Cuts the identifier before its first ".helper" (any letter case), keeping the rest as it is:
// helper processes are tallied under their application.
QString normalizedAppID(const QString &id);

// The reverse-DNS identifier for a Linux application: its own identifier when that is
// reverse-DNS already (contains a "."; Flatpak ids are), else the identifier of a known program
// (by file name, or a bare identifier taken as one), else a bare identifier as it is; none when
// nothing is known. Not yet normalized.
std::optional<QString> resolvedAppID(const std::optional<QString> &appID, const std::optional<QString> &binary);

// The identifier of a known program from its file name ("firefox" → "org.mozilla.firefox"),
// case-insensitively; none for others.
std::optional<QString> appIDForProgram(const QString &binary);

// The name to show for an application: what the sound server calls it, else its program's file
// name; none when both are missing or empty.
std::optional<QString> appName(const std::optional<QString> &listedName, const std::optional<QString> &binary);

} // namespace AudioSourceClassifier

} // namespace tovra
