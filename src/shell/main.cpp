// Tovra's entry point. The application's windows, tray icon and recording do not exist yet; for
// now the program reads the settings, picks the interface language, reports what the session
// store holds and exits.

#include "core/records/sessionpersistence.h"
#include "core/settings/applanguage.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"

#include <QCoreApplication>
#include <QTextStream>

using namespace tovra;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tovra"));

    const auto defaults = SettingsStore::openFile(SettingsStore::standardPath());
    Catalogue::setEnglish(AppLanguage::isEnglish(*defaults));
    const AppSettings settings(*defaults);

    const QList<TranscriptSession> sessions = SessionPersistence::loadAll();
    QTextStream out(stdout);
    out << "Tovra: " << sessions.size() << " saved session(s) in " << SessionPersistence::directory() << '\n';
    out << "Settings: " << SettingsStore::standardPath() << " (engine " << displayName(settings.engine()) << ")\n";
    if (const auto live = SessionPersistence::loadCurrent())
        out << "An autosaved live session is waiting: " << live->title << '\n';
    for (const TranscriptSession &s : sessions.mid(0, 10))
        out << "  " << s.startedAt.toLocalTime().toString(Qt::ISODate) << "  " << s.title << '\n';
    return 0;
}
