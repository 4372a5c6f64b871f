/*
 * Turns a session into a Markdown file at a path the user picks. run() proposes a name cleaned by
 * fileNameFor(), then writes, and reports the outcome in a Result instead of showing anything
 * itself.
 */
#include "views/sessionexport.h"

#include "core/base/atomicfile.h"
#include "core/records/sessionpersistence.h"
#include "core/services/filechooser.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"

namespace tovra::SessionExport {

QString fileNameFor(const QString &title)
{
    QString name;
    name.reserve(title.size());
    for (const QChar c : title) {
        const auto category = c.category();
        if (c == u'/' || c == u'\\')
            name.append(u'-');
        else if (category == QChar::Other_Control || category == QChar::Other_Format
                 || category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
            continue;
        else
            name.append(c);
    }
    // Dots and blanks may alternate, so they are skipped in one loop: ". ./notes" has become ".
    // .-notes" by now and ends as "-notes".
    qsizetype start = 0;
    while (start < name.size() && (name.at(start) == u'.' || name.at(start).isSpace()))
        ++start;
    name = name.mid(start).trimmed();
    // The cut may fall just after a blank, hence the second trim.
    if (name.size() > 120)
        name = name.left(120).trimmed();
    if (name.isEmpty())
        name = QStringLiteral("session");
    return name + QStringLiteral(".md");
}

Result run(FileChooser &chooser, QWidget *parent, const TranscriptSession &session)
{
    Result result;
    const auto path =
        chooser.chooseSaveFile(parent, fileNameFor(session.title), QStringLiteral("md"), Tr::tr("Markdown テキスト"));
    // A missing or empty path leaves the Result at its defaults, which mean cancelled.
    if (!path || path->isEmpty())
        return result;
    result.path = *path;
    const auto written = AtomicFile::write(*path, SessionPersistence::markdown(session).toUtf8());
    if (!written) {
        result.outcome = Outcome::Failed;
        result.message = Tr::tr("書き出しに失敗しました: %1").arg(written.error().message);
        DebugLog::log(QStringLiteral("Markdown export to %1 failed: %2").arg(*path, written.error().message));
        return result;
    }
    result.outcome = Outcome::Written;
    result.message = Tr::tr("書き出しました: %1").arg(*path);
    return result;
}

} // namespace tovra::SessionExport
