#include "programtesting.h"

#include <QDataStream>
#include <QDir>
#include <QFile>

namespace tovra::test {

bool writeSpeechWAV(const QString &path, const QStringList &recordings)
{
    QByteArray pcm;
    for (const QString &name : recordings) {
        QFile raw(speechDataFolder + name);
        if (!raw.open(QIODevice::ReadOnly))
            return false;
        pcm += raw.readAll();
        pcm += QByteArray(2 * 16000 * 2, '\0');
    }
    QByteArray head;
    QDataStream out(&head, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + pcm.size());
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(16000) << quint32(32000) << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(pcm.size());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(head + pcm) == head.size() + pcm.size();
}

bool makeProgramHome(const QString &root)
{
    const QDir dir(root);
    for (const char *folder : {"home", "data", "config", "cache", "runtime"}) {
        if (!QDir().mkpath(dir.filePath(QString::fromLatin1(folder))))
            return false;
    }
    return QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QProcessEnvironment programEnvironment(const QString &root, const QStringList &entries)
{
    const QDir dir(root);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
    // Not the machine's logind.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus")));
    env.remove(QStringLiteral("ORVANE_AUTOSTART"));
    env.remove(QStringLiteral("ORVANE_TESTWAV"));
    for (const QString &entry : entries)
        env.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
    return env;
}

} // namespace tovra::test
