#include "core/records/defaulttitle.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>
#include <QTranslator>

namespace tovra::DefaultTitle {

namespace {

// The default title's text in both interface languages: the source text and its English
// translation from the embedded catalogue, whichever language is in force now.
const char *const source = QT_TRANSLATE_NOOP("Tovra", "セッション %1");

// One expression per language: the text around "%1", and the start in its place.
const QList<QRegularExpression> &forms()
{
    static const QList<QRegularExpression> expressions = [] {
        QStringList texts{QString::fromUtf8(source)};
        QTranslator english;
        if (english.load(QStringLiteral(":/i18n/tovra_en.qm"))) {
            const QString translated = english.translate("Tovra", source);
            if (!translated.isEmpty())
                texts.append(translated);
        }
        QList<QRegularExpression> out;
        for (const QString &text : texts) {
            const qsizetype at = text.indexOf(QStringLiteral("%1"));
            if (at < 0)
                continue;
            out.append(QRegularExpression(QStringLiteral("^(") + QRegularExpression::escape(text.left(at))
                                          + QStringLiteral(")(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2})(")
                                          + QRegularExpression::escape(text.mid(at + 2)) + QStringLiteral(")$")));
        }
        return out;
    }();
    return expressions;
}

} // namespace

bool is(const QString &title)
{
    const QString trimmed = title.trimmed();
    for (const QRegularExpression &form : forms())
        if (form.match(trimmed).hasMatch())
            return true;
    return false;
}

QString withoutTime(const QString &title)
{
    const QString trimmed = title.trimmed();
    for (const QRegularExpression &form : forms()) {
        const QRegularExpressionMatch match = form.match(trimmed);
        if (match.hasMatch())
            return (match.captured(1) + match.captured(3)).trimmed();
    }
    return title;
}

} // namespace tovra::DefaultTitle
