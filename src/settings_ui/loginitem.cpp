#include "settings_ui/loginitem.h"

#include "core/base/atomicfile.h"
#include "core/base/regularfile.h"
#include "core/text/debuglog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace tovra {

namespace {

// The characters that make an Exec argument need quotes.
bool isReserved(QChar c)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    return reserved.contains(c);
}

// A string value of a desktop entry: backslashes doubled, line breaks and tabs written out.
QString escapeValue(const QString &value)
{
    QString out;
    for (const QChar c : value) {
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c == u'\t')
            out += QStringLiteral("\\t");
        else if (c == u'\r')
            out += QStringLiteral("\\r");
        else
            out += c;
    }
    return out;
}

// The value of the first line "key=value" of the [Desktop Entry] group, as written; the other
// groups (actions, a desktop's own) are not the entry's.
QString entryValue(const QString &text, const QString &key)
{
    bool inMainGroup = false;
    for (const QString &line : text.split(u'\n')) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(u'[')) {
            inMainGroup = trimmed == u"[Desktop Entry]";
            continue;
        }
        if (inMainGroup && trimmed.startsWith(key + u'='))
            return trimmed.mid(key.size() + 1).trimmed();
    }
    return {};
}

// The largest entry read: ours is a few hundred bytes.
constexpr qint64 maxEntryBytes = 64 * 1024;

} // namespace

LoginItem::LoginItem(QString program, QString autostartFolder)
    : m_program(program.isEmpty() ? QCoreApplication::applicationFilePath() : std::move(program))
    , m_folder(autostartFolder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                       + QStringLiteral("/autostart")
                                         : std::move(autostartFolder))
{}

QString LoginItem::entryPath() const
{
    return m_folder + u'/' + QString::fromLatin1(applicationID) + QStringLiteral(".desktop");
}

LoginItem::Status LoginItem::status() const
{
    const auto read = RegularFile::readAll(entryPath(), maxEntryBytes);
    if (!read)
        return Status::NotRegistered;
    const QString text = QString::fromUtf8(read.value());
    // An entry that starts another program (one left by an earlier installation in another place)
    // is not ours: enabling writes ours over it.
    if (entryValue(text, QStringLiteral("Exec")) != execLine())
        return Status::NotRegistered;
    if (entryValue(text, QStringLiteral("Hidden")).compare(u"true", Qt::CaseInsensitive) == 0)
        return Status::NotRegistered;
    if (entryValue(text, QStringLiteral("X-GNOME-Autostart-enabled")).compare(u"false", Qt::CaseInsensitive) == 0)
        return Status::NotRegistered;
    return Status::Enabled;
}

QString LoginItem::quoteExecArgument(const QString &argument)
{
    bool needsQuotes = argument.isEmpty();
    for (const QChar c : argument)
        needsQuotes = needsQuotes || isReserved(c);
    QString out;
    for (const QChar c : argument) {
        if (c == u'%')
            out += QStringLiteral("%%");
        else if (needsQuotes && (c == u'"' || c == u'`' || c == u'$' || c == u'\\'))
            out += u'\\' + QString(c);
        else
            out += c;
    }
    return needsQuotes ? u'"' + out + u'"' : out;
}

QString LoginItem::execLine() const
{
    return escapeValue(quoteExecArgument(m_program));
}

QString LoginItem::entryText() const
{
    // Name, Comment and Icon as in the application's own desktop entry (data/jp.co.kelb.Tovra.desktop).
    const QStringList lines{
        QStringLiteral("[Desktop Entry]"),
        QStringLiteral("Type=Application"),
        QStringLiteral("Name=Tovra"),
        QStringLiteral("Comment=Record meetings and transcribe them live, with summaries and a chat about the "
                       "transcript"),
        QStringLiteral("Comment[ja]=会議を録音してその場で文字起こしし、要約やトランスクリプトについてのチャットを提供"
                       "します"),
        QStringLiteral("Icon=") + QString::fromLatin1(applicationID),
        QStringLiteral("Exec=") + execLine(),
        QStringLiteral("Terminal=false"),
        QStringLiteral("X-GNOME-Autostart-enabled=true"),
    };
    return lines.join(u'\n') + u'\n';
}

bool LoginItem::setEnabled(bool enabled)
{
    const bool isOn = status() == Status::Enabled;
    if (enabled == isOn && !enabled)
        return true;
    if (enabled) {
        if (isOn)
            return true;
        if (!QDir().mkpath(m_folder)) {
            DebugLog::log(QStringLiteral("ログイン項目の更新に失敗: ") + m_folder + QStringLiteral(" を作れません"));
            return false;
        }
        const auto written = AtomicFile::write(entryPath(), entryText().toUtf8());
        if (!written) {
            DebugLog::log(QStringLiteral("ログイン項目の更新に失敗: ") + written.error().message);
            return false;
        }
        return true;
    }
    QFile entry(entryPath());
    if (!entry.remove()) {
        DebugLog::log(QStringLiteral("ログイン項目の更新に失敗: ") + entry.errorString());
        return false;
    }
    return true;
}

} // namespace tovra
