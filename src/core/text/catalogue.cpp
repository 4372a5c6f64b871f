/*
 * Switches the interface language by installing and removing two translators, one for the
 * program's texts and one for Qt's. They work in opposite directions: the program's source texts
 * are Japanese, so English needs the translator, while Qt's are English, so Japanese does.
 * Function-local statics own the translators, and an atomic flag lets other threads ask for the
 * language without touching them.
 */
#include "core/text/catalogue.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <atomic>
#include <memory>

namespace tovra::Catalogue {

namespace {

std::unique_ptr<QTranslator> &installed()
{
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

std::unique_ptr<QTranslator> &installedQt()
{
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

// The language in force, for readers on any thread (the date formats of the debug log's queue).
std::atomic<bool> english{false};

} // namespace

bool setEnglish(bool wanted)
{
    auto &translator = installed();
    if (!wanted) {
        if (translator) {
            QCoreApplication::removeTranslator(translator.get());
            translator.reset();
        }
        english = false;
        return true;
    }
    if (translator)
        return true;
    auto loaded = std::make_unique<QTranslator>();
    if (!loaded->load(QStringLiteral(":/i18n/tovra_en.qm")))
        return false;
    if (!QCoreApplication::installTranslator(loaded.get()))
        return false;
    // Kept only once it is installed; on the earlier returns `loaded` frees the translator and the
    // flag stays false.
    translator = std::move(loaded);
    english = true;
    return true;
}

bool isEnglish()
{
    return english;
}

bool setQtTexts(bool wantEnglish, const QString &folder)
{
    // Unlike setEnglish(), this drops the current translator first, so a repeated call loads
    // again, perhaps from another folder.
    auto &translator = installedQt();
    if (translator) {
        QCoreApplication::removeTranslator(translator.get());
        translator.reset();
    }
    if (wantEnglish)
        return true;
    auto loaded = std::make_unique<QTranslator>();
    const QString from = folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
    if (!loaded->load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qt"), QStringLiteral("_"), from))
        return false;
    if (!QCoreApplication::installTranslator(loaded.get()))
        return false;
    translator = std::move(loaded);
    return true;
}

} // namespace tovra::Catalogue
