/*
 * Turns a list of installed speech locales into what the user reads and what a switch picks. The
 * list that installed returns is passed back in to the other functions, which keep no state of
 * their own. Matching a locale to a model is left to the speech engine, while names come from the
 * preset list.
 */
#include "settings_ui/speechlocales.h"

#include "audio/systemspeechengine.h"
#include "core/settings/options.h"
#include "core/text/catalogue.h"

#include <QCoreApplication>

namespace tovra::SpeechLocales {

QStringList installed(const std::function<QStringList()> &query)
{
    return query ? query() : SystemSpeechEngine::installedLocales();
}

bool available(const QString &localeID, const QStringList &installed)
{
    return SystemSpeechEngine::hasModelFor(localeID, installed);
}

QString displayName(const QString &localeID)
{
    for (const LocaleOption &option : LocaleOption::presets()) {
        // The list keeps the names of the language it was built in: looked up again here, so
        // that they follow the catalogue.
        if (option.id.compare(localeID, Qt::CaseInsensitive) == 0)
            return QCoreApplication::translate("Tovra", option.displayName.toUtf8().constData());
    }
    return localeID;
}

QString names(const QStringList &installed)
{
    QStringList shown;
    for (const QString &id : installed)
        shown << displayName(id);
    return shown.join(Tr::tr("、"));
}

std::optional<QString> switchTarget(const QStringList &installed)
{
    // Preset order wins over installed order: with presets A, B and installed B, A the result is
    // A, in the preset's spelling.
    for (const LocaleOption &option : LocaleOption::presets()) {
        if (available(option.id, installed))
            return option.id;
    }
    if (!installed.isEmpty())
        return installed.first();
    return std::nullopt;
}

} // namespace tovra::SpeechLocales
