/*
 * Chooses between English and Japanese by walking a preference list, taken from the settings store
 * or else from the system.
 */
#include "core/settings/applanguage.h"

#include "core/settings/settingsstore.h"

#include <QLocale>

namespace tovra::AppLanguage {

bool isEnglish(const QStringList &preferredLanguages)
{
    // The first match decides: fr-FR, ja-JP, en-US gives Japanese, since French is passed over.
    for (const QString &language : preferredLanguages) {
        if (language.startsWith(u"en"))
            return true;
        if (language.startsWith(u"ja"))
            return false;
    }
    return true;
}

bool isEnglish(const SettingsStore &defaults)
{
    if (const auto chosen = defaults.stringList(languagesKey))
        return isEnglish(*chosen);
    return isEnglish(QLocale::system().uiLanguages());
}

} // namespace tovra::AppLanguage
