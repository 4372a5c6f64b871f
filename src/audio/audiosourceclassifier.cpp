/*
 * Maps application identifiers and window titles to a kind of sound source through fixed tables. A
 * caller with Linux data first resolves the identifier, then cuts off a helper suffix, and then
 * asks for the kind; for a browser the window title can refine the answer. Input is lower-cased
 * before it is compared, so the text searched for in the tables must be lower case too. The
 * lookups are linear and keep no state.
 */
#include "audio/audiosourceclassifier.h"

#include <array>
#include <utility>

namespace tovra::AudioSourceClassifier {

namespace {

// An entry with a capital letter would never match, because kindForAppID() lower-cases the
// identifier and compares exactly.
constexpr std::array<QStringView, 11> conferencing{
    u"us.zoom.xos",
    u"com.microsoft.teams",
    u"com.microsoft.teams2",
    u"com.cisco.webexmeetingsapp",
    u"com.webex.meetingmanager",
    u"com.cisco.webex.meetings",
    u"com.tinyspeck.slackmacgap",
    u"com.hnc.discord",
    u"com.logmein.gotomeeting",
    u"us.zoom.zoomphone",
    u"com.ringcentral.glip",
};

constexpr std::array<QStringView, 8> browsers{
    u"com.google.chrome", u"com.apple.safari",    u"com.microsoft.edgemac",   u"company.thebrowser.browser",
    u"com.brave.browser", u"org.mozilla.firefox", u"com.operasoftware.opera", u"com.vivaldi.vivaldi",
};

constexpr std::array<QStringView, 9> media{
    u"com.apple.music",    u"com.spotify.client",  u"org.videolan.vlc", u"com.apple.quicktimeplayerx", u"com.apple.tv",
    u"com.apple.podcasts", u"com.colliderli.iina", u"tv.plex.player",   u"com.netflix.netflix",
};

constexpr std::array<QStringView, 13> mediaHints{
    u"youtube", u"netflix", u"spotify", u"vimeo",   u"ニコニコ", u"twitch",  u"prime video",
    u"hulu",    u"abema",   u"tver",    u"disney+", u"u-next",   u"dアニメ",
};

// These are searched for anywhere in the title. The dash in "meet - " keeps an ordinary word such
// as "meeting" from matching that entry.
constexpr std::array<QStringView, 9> conferencingHints{
    u"google meet", u"meet - ", u"microsoft teams", u"| teams", u"zoom meeting",
    u"zoom.us",     u"webex",   u"whereby",         u"jitsi",
};

// Program file names of Linux builds, and the identifiers their applications have in the tables.
constexpr std::array<std::pair<QStringView, QStringView>, 25> programs{{
    {u"firefox", u"org.mozilla.firefox"},
    {u"firefox-esr", u"org.mozilla.firefox"},
    {u"firefox-bin", u"org.mozilla.firefox"},
    {u"chromium", u"com.google.Chrome"},
    {u"chromium-browser", u"com.google.Chrome"},
    {u"chrome", u"com.google.Chrome"},
    {u"google-chrome", u"com.google.Chrome"},
    {u"google-chrome-stable", u"com.google.Chrome"},
    {u"brave", u"com.brave.Browser"},
    {u"brave-browser", u"com.brave.Browser"},
    {u"microsoft-edge", u"com.microsoft.edgemac"},
    {u"microsoft-edge-stable", u"com.microsoft.edgemac"},
    {u"msedge", u"com.microsoft.edgemac"},
    {u"opera", u"com.operasoftware.Opera"},
    {u"vivaldi", u"com.vivaldi.Vivaldi"},
    {u"vivaldi-bin", u"com.vivaldi.Vivaldi"},
    {u"zoom", u"us.zoom.xos"},
    {u"zoomlauncher", u"us.zoom.xos"},
    {u"teams", u"com.microsoft.teams"},
    {u"teams-for-linux", u"com.microsoft.teams"},
    {u"slack", u"com.tinyspeck.slackmacgap"},
    {u"discord", u"com.hnc.Discord"},
    {u"spotify", u"com.spotify.client"},
    {u"vlc", u"org.videolan.vlc"},
    {u"webex", u"com.cisco.webexmeetingsapp"},
}};

// Flatpak ids of applications whose other builds carry a different identifier in the tables.
constexpr std::array<std::pair<QStringView, QStringView>, 7> flatpaks{{
    {u"org.chromium.chromium", u"com.google.Chrome"},
    {u"com.microsoft.edge", u"com.microsoft.edgemac"},
    {u"com.opera.opera", u"com.operasoftware.Opera"},
    {u"us.zoom.zoom", u"us.zoom.xos"},
    {u"com.slack.slack", u"com.tinyspeck.slackmacgap"},
    {u"com.discordapp.discord", u"com.hnc.Discord"},
    {u"com.github.ismaelmartinez.teams_for_linux", u"com.microsoft.teams"},
}};

// The identifier must end or continue with a dot after the entry. "com.microsoft.teams.x" matches
// "com.microsoft.teams", but "com.microsoft.teams2" does not and therefore has an entry of its
// own.
template<std::size_t N>
bool matchesTable(const QString &lowerID, const std::array<QStringView, N> &table)
{
    for (const QStringView entry : table) {
        // startsWith() guarantees at least the entry's length, and equal lengths are accepted
        // first, so at() reads an existing character.
        if (lowerID.startsWith(entry) && (lowerID.size() == entry.size() || lowerID.at(entry.size()) == u'.'))
            return true;
    }
    return false;
}

template<std::size_t N>
bool containsAny(const QString &lowerText, const std::array<QStringView, N> &hints)
{
    for (const QStringView hint : hints) {
        if (lowerText.contains(hint))
            return true;
    }
    return false;
}

// The whole key must equal the first column, which has to be lower case. The second column is
// returned in its own spelling and may hold capitals, since kindForAppID() lower-cases it again.
template<std::size_t N>
std::optional<QString> lookUp(const QString &key, const std::array<std::pair<QStringView, QStringView>, N> &table)
{
    const QString lower = key.toLower();
    for (const auto &[from, to] : table) {
        if (lower == from)
            return to.toString();
    }
    return std::nullopt;
}

// An absent text and an empty one count the same in the fallbacks below.
bool hasText(const std::optional<QString> &text)
{
    return text && !text->isEmpty();
}

} // namespace

// The spans of these accessors view constant tables with static storage, so they stay valid while
// the program runs.
std::span<const QStringView> conferencingIDs()
{
    return conferencing;
}

std::span<const QStringView> browserIDs()
{
    return browsers;
}

std::span<const QStringView> mediaIDs()
{
    return media;
}

std::span<const QStringView> mediaTitleHints()
{
    return mediaHints;
}

std::span<const QStringView> conferencingTitleHints()
{
    return conferencingHints;
}

AudioSourceKind kindForAppID(const std::optional<QString> &appID)
{
    const QString id = appID.value_or(QString()).toLower();
    if (id.isEmpty())
        return AudioSourceKind::Other;
    // Safari and every app with a web view play sound from WebKit's own processes.
    if (id.startsWith(u"com.apple.webkit"))
        return AudioSourceKind::Browser;
    if (matchesTable(id, conferencing))
        return AudioSourceKind::Conferencing;
    if (matchesTable(id, browsers))
        return AudioSourceKind::Browser;
    if (matchesTable(id, media))
        return AudioSourceKind::Media;
    return AudioSourceKind::Other;
}

// Meeting hints are tried first, so a title containing both "Google Meet" and "YouTube" counts as
// Conferencing. No result leaves the caller's earlier kind to stand.
std::optional<AudioSourceKind> kindForWindowTitle(const QString &title)
{
    const QString lower = title.toLower();
    if (containsAny(lower, conferencingHints))
        return AudioSourceKind::Conferencing;
    if (containsAny(lower, mediaHints))
        return AudioSourceKind::Media;
    return std::nullopt;
}

// "com.google.Chrome.helper.Renderer" becomes "com.google.Chrome"; an identifier without the
// suffix comes back unchanged.
QString normalizedAppID(const QString &id)
{
    const qsizetype helper = id.indexOf(u".helper", 0, Qt::CaseInsensitive);
    return helper < 0 ? id : id.left(helper);
}

// Without a slash lastIndexOf() gives -1, so the cut starts at 0 and takes the whole text.
// "/usr/bin/vlc" is looked up as "vlc".
std::optional<QString> appIDForProgram(const QString &binary)
{
    // The server may give a path; only the file name tells the program.
    return lookUp(binary.mid(binary.lastIndexOf(u'/') + 1), programs);
}

std::optional<QString> resolvedAppID(const std::optional<QString> &appID, const std::optional<QString> &binary)
{
    // A dotted identifier is decisive and the program name is not consulted.
    // "org.chromium.Chromium" is translated to "com.google.Chrome", while "org.mozilla.firefox" is
    // not in the Flatpak table and passes through.
    if (hasText(appID) && appID->contains(u'.')) {
        if (auto mapped = lookUp(*appID, flatpaks))
            return mapped;
        return appID;
    }
    // A known program outranks a bare identifier: "player" with the program "/usr/bin/vlc" gives
    // "org.videolan.vlc".
    if (hasText(binary)) {
        if (auto mapped = appIDForProgram(*binary))
            return mapped;
    }
    if (hasText(appID)) {
        // Some programs give a bare name as their identifier ("firefox").
        if (auto mapped = appIDForProgram(*appID))
            return mapped;
        return appID;
    }
    // Also reached with a program name that is not in the table, so a caller needs another way to
    // tell such applications apart.
    return std::nullopt;
}

std::optional<QString> appName(const std::optional<QString> &listedName, const std::optional<QString> &binary)
{
    if (hasText(listedName))
        return listedName;
    // The file name keeps its letter case here, as it is meant for display and not for a lookup.
    if (hasText(binary))
        return binary->mid(binary->lastIndexOf(u'/') + 1);
    return std::nullopt;
}

} // namespace tovra::AudioSourceClassifier
