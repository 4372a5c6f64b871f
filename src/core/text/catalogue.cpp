#include "core/text/catalogue.h"

#include <QTranslator>

#include <memory>

namespace tovra::Catalogue {

namespace {

std::unique_ptr<QTranslator> &installed()
{
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

} // namespace

bool setEnglish(bool english)
{
    auto &translator = installed();
    if (!english) {
        if (translator) {
            QCoreApplication::removeTranslator(translator.get());
            translator.reset();
        }
        return true;
    }
    if (translator)
        return true;
    auto loaded = std::make_unique<QTranslator>();
    if (!loaded->load(QStringLiteral(":/i18n/tovra_en.qm")))
        return false;
    if (!QCoreApplication::installTranslator(loaded.get()))
        return false;
    translator = std::move(loaded);
    return true;
}

bool isEnglish()
{
    return bool(installed());
}

} // namespace tovra::Catalogue
