/*
 * Keeps typed settings in a map and mirrors them to a JSON file. The constructor fills the map
 * from the file; after that reads are answered from memory, and a change rewrites the whole file
 * before the setter returns. The typed getters go through object(), which copies the value out
 * under the mutex, and convert that copy; the typed setters go through set(), which holds the
 * mutex across both the change and persist(). With an empty path the same class works as a store
 * that never touches the disk.
 */
#include "userdefaults.h"

#include "debuglog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSaveFile>
#include <QStandardPaths>

#include <cmath>

namespace tovra {

namespace {

// Each value is stored as an object with one member that names its type, so that the types
// survive the file: {"settings.micGain": {"real": 1}, "settings.engine": {"string": "…"}}.
QJsonObject toJson(const UserDefaults::Value &value)
{
    // The member name follows the variant's type, so the integer 1 and the real 1 stay distinct in
    // the file. JSON has no number for nan or the infinities, so a real that is not finite is
    // stored as text, such as {"real": "inf"}, which fromJson reads back.
    return std::visit(
        [](const auto &v) -> QJsonObject {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QString>)
                return {{QStringLiteral("string"), v}};
            else if constexpr (std::is_same_v<T, qint64>)
                return {{QStringLiteral("integer"), v}};
            else if constexpr (std::is_same_v<T, double>)
                return {{QStringLiteral("real"), std::isfinite(v) ? QJsonValue(v) : QJsonValue(QString::number(v))}};
            else if constexpr (std::is_same_v<T, bool>)
                return {{QStringLiteral("bool"), v}};
            else
                return {{QStringLiteral("strings"), QJsonArray::fromStringList(v)}};
        },
        value);
}

std::optional<UserDefaults::Value> fromJson(const QJsonValue &entry)
{
    const QJsonObject object = entry.toObject();
    // An entry that is not an object gives an empty one here, so it is refused together with
    // objects of several members.
    if (object.size() != 1)
        return std::nullopt;
    const QString type = object.begin().key();
    const QJsonValue v = object.begin().value();
    if (type == u"string" && v.isString())
        return UserDefaults::Value(v.toString());
    // JSON has a single number type, so the fraction decides: 2.0 is taken as the integer 2, while
    // 2.5 under "integer" is refused.
    if (type == u"integer" && v.isDouble() && std::trunc(v.toDouble()) == v.toDouble())
        return UserDefaults::Value(v.toInteger());
    if (type == u"real" && v.isDouble())
        return UserDefaults::Value(v.toDouble());
    if (type == u"real" && v.isString()) { // nan, inf, -inf
        bool ok = false;
        const double d = v.toString().toDouble(&ok);
        if (ok)
            return UserDefaults::Value(d);
        return std::nullopt;
    }
    if (type == u"bool" && v.isBool())
        return UserDefaults::Value(v.toBool());
    if (type == u"strings" && v.isArray()) {
        QStringList list;
        for (const QJsonValue &item : v.toArray()) {
            // One item of another type refuses the whole list; a shortened list is never returned.
            if (!item.isString())
                return std::nullopt;
            list.append(item.toString());
        }
        return UserDefaults::Value(list);
    }
    return std::nullopt;
}

} // namespace

// Loads without the mutex, as no other thread can hold the object yet. A file that cannot be
// opened leaves the store empty.
UserDefaults::UserDefaults(QString path)
    : m_path(std::move(path))
{
    if (m_path.isEmpty())
        return;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Text that is not valid JSON, or whose top level is not an object, gives an empty root and so
    // no values. An entry that fromJson refuses is skipped without affecting the others.
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (auto value = fromJson(it.value()))
            m_values.insert(it.key(), std::move(*value));
    }
}

std::unique_ptr<UserDefaults> UserDefaults::inMemory()
{
    return std::unique_ptr<UserDefaults>(new UserDefaults(QString()));
}

std::unique_ptr<UserDefaults> UserDefaults::openFile(const QString &path)
{
    return std::unique_ptr<UserDefaults>(new UserDefaults(path));
}

QString UserDefaults::standardPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Tovra/defaults.json");
}

// Returns a copy, so the caller can go on using the value after the lock is released, whatever
// another thread then sets.
std::optional<UserDefaults::Value> UserDefaults::object(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    return *it;
}

// Numbers are converted, so an integer 5 reads as "5" and a real 0.5 as "0.5", with the fewest
// digits that still give back the same double. A bool or a list counts as no string and gives
// nullopt, as a missing key does.
std::optional<QString> UserDefaults::string(const QString &key) const
{
    const auto value = object(key);
    if (!value)
        return std::nullopt;
    if (const auto *s = std::get_if<QString>(&*value))
        return *s;
    if (const auto *i = std::get_if<qint64>(&*value))
        return QString::number(*i);
    if (const auto *d = std::get_if<double>(&*value))
        return QString::number(*d, 'g', QLocale::FloatingPointShortest);
    return std::nullopt;
}

std::optional<QStringList> UserDefaults::stringList(const QString &key) const
{
    const auto value = object(key);
    if (const auto *list = value ? std::get_if<QStringList>(&*value) : nullptr)
        return *list;
    return std::nullopt;
}

// A missing key and a list read as false. Numbers are true unless zero. Text is trimmed first:
// "YES", "true" and "1" are true, while "0", "on" and "2.5" are false, the last because it does
// not parse as an integer.
bool UserDefaults::boolValue(const QString &key) const
{
    const auto value = object(key);
    if (!value)
        return false;
    if (const auto *b = std::get_if<bool>(&*value))
        return *b;
    if (const auto *i = std::get_if<qint64>(&*value))
        return *i != 0;
    if (const auto *d = std::get_if<double>(&*value))
        return *d != 0;
    if (const auto *s = std::get_if<QString>(&*value)) {
        const QString t = s->trimmed();
        if (t.compare(u"true", Qt::CaseInsensitive) == 0 || t.compare(u"yes", Qt::CaseInsensitive) == 0)
            return true;
        bool ok = false;
        const qint64 n = t.toLongLong(&ok);
        return ok && n != 0;
    }
    return false;
}

bool UserDefaults::contains(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.contains(key);
}

QStringList UserDefaults::keys() const
{
    std::lock_guard lock(m_mutex);
    return m_values.keys();
}

void UserDefaults::setString(const QString &key, const QString &value)
{
    set(key, value);
}

void UserDefaults::setStringList(const QString &key, const QStringList &value)
{
    set(key, value);
}

void UserDefaults::setDouble(const QString &key, double value)
{
    set(key, value);
}

void UserDefaults::setInteger(const QString &key, qint64 value)
{
    set(key, value);
}

void UserDefaults::setBool(const QString &key, bool value)
{
    set(key, value);
}

void UserDefaults::remove(const QString &key)
{
    std::lock_guard lock(m_mutex);
    // Removing a key that is not there leaves the file unwritten.
    if (m_values.remove(key) > 0)
        persist();
}

void UserDefaults::set(const QString &key, Value value)
{
    // The lock stays held until the file is written, so two setters cannot write their snapshots
    // in the wrong order and leave the older one on disk.
    std::lock_guard lock(m_mutex);
    m_values.insert(key, std::move(value));
    persist();
}

// Must be called with m_mutex held, since it walks m_values without taking the lock itself.
void UserDefaults::persist() const
{
    if (m_path.isEmpty())
        return;
    QJsonObject root;
    for (auto it = m_values.begin(); it != m_values.end(); ++it)
        root.insert(it.key(), toJson(it.value()));
    // QSaveFile does not create missing directories, so the first save in a new location needs
    // this.
    QDir().mkpath(QFileInfo(m_path).path());
    // The data goes to a temporary file that replaces the real one at commit(), so a failed write
    // leaves the previous settings intact. The change in memory stays in effect, and the failure
    // is logged but not reported to the caller.
    QSaveFile file(m_path);
    if (file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(root).toJson()) >= 0 && file.commit())
        return;
    DebugLog::log(QStringLiteral("設定の保存に失敗: ") + file.errorString());
}

} // namespace tovra
