/*
 * Loads a JSON file of typed settings into memory once, answers lookups from there, and rewrites
 * the whole file after a change. The constructor sorts the entries into m_values, which the
 * getters read, and m_untyped, which is only carried back to the file; when the file cannot be
 * read, refuse() decides whether this run may write. The typed setters go through set(), which
 * like remove() changes the maps and calls persist() under one hold of m_mutex. The converting
 * getters take a copy from object() and work on it after the lock is released.
 */
#include "core/settings/settingsstore.h"

#include "core/base/atomicfile.h"
#include "core/base/regularfile.h"
#include "core/text/debuglog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QStandardPaths>

#include <cerrno>
#include <cmath>

namespace tovra {

namespace {

// Each value is stored as an object with one member that names its type, so that the types
// survive the file: {"settings.micGain": {"real": 1}, "settings.engine": {"string": "…"}}.
QJsonObject toJSON(const SettingsStore::Value &value)
{
    // JSON has no nan or infinity, so a real that is not finite is stored as text: infinity
    // becomes {"real": "inf"}, which fromJSON() parses back. The last branch takes the one
    // alternative left, QStringList; a type added to Value needs a branch here and in fromJSON().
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

// The reverse of toJSON(). The member's name and its JSON type must agree, otherwise the result is
// empty and the constructor keeps the raw entry in m_untyped. An entry that is not an object
// becomes an empty one in toObject() and fails the size check.
std::optional<SettingsStore::Value> fromJSON(const QJsonValue &entry)
{
    const QJsonObject object = entry.toObject();
    if (object.size() != 1)
        return std::nullopt;
    const QString type = object.begin().key();
    const QJsonValue v = object.begin().value();
    if (type == u"string" && v.isString())
        return SettingsStore::Value(v.toString());
    // JSON has a single number type, so isDouble() holds for integers too: 3 passes here, 3.5 does
    // not and stays untyped. The value is read with toInteger() because a double cannot hold every
    // integer above 2^53.
    if (type == u"integer" && v.isDouble() && std::trunc(v.toDouble()) == v.toDouble())
        return SettingsStore::Value(v.toInteger());
    if (type == u"real" && v.isDouble())
        return SettingsStore::Value(v.toDouble());
    if (type == u"real" && v.isString()) { // nan, inf, -inf
        bool ok = false;
        const double d = v.toString().toDouble(&ok);
        if (ok)
            return SettingsStore::Value(d);
        return std::nullopt;
    }
    if (type == u"bool" && v.isBool())
        return SettingsStore::Value(v.toBool());
    if (type == u"strings" && v.isArray()) {
        QStringList list;
        // One item that is not a string rejects the whole list, so that the next write puts back
        // the original array and not a shortened one.
        for (const QJsonValue &item : v.toArray()) {
            if (!item.isString())
                return std::nullopt;
            list.append(item.toString());
        }
        return SettingsStore::Value(list);
    }
    return std::nullopt;
}

} // namespace

SettingsStore::SettingsStore(QString path)
    : m_path(std::move(path))
{
    // An empty path marks a store in memory only; persist() tests for the same thing.
    if (m_path.isEmpty())
        return;
    const Result<QByteArray> bytes = RegularFile::readAll(m_path, kMaxFileBytes);
    if (!bytes) {
        const int code = bytes.error().code;
        // A missing file is no problem to report: m_problem stays empty and m_saving true, so the
        // first change creates the file.
        if (code == ENOENT)
            return; // the first start
        using Kind = ReadProblem::Kind;
        // The kind decides what refuse() does with the file: Link and NotRegular are left in
        // place, the others are moved aside. An errno not listed here, such as EACCES, counts as
        // Unreadable.
        const Kind kind = code == ELOOP ? Kind::Link
            : code == EINVAL            ? Kind::NotRegular
            : code == EFBIG             ? Kind::TooLarge
                                        : Kind::Unreadable;
        refuse(kind, bytes.error().message);
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes.value(), &error);
    // Valid JSON with an array at the top is refused as well, since it has no keys to load.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        refuse(ReadProblem::Kind::Damaged,
               error.error != QJsonParseError::NoError
                   ? QStringLiteral("%1 (%2 バイト目)").arg(error.errorString()).arg(error.offset)
                   : QStringLiteral("JSON のオブジェクトではありません"));
        return;
    }
    const QJsonObject root = document.object();
    // No lock is needed while the object is being constructed. Each key goes into exactly one of
    // the two maps, and set() and remove() keep them disjoint.
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (auto value = fromJSON(it.value()))
            m_values.insert(it.key(), std::move(*value));
        else
            m_untyped.insert(it.key(), it.value());
    }
}

void SettingsStore::refuse(ReadProblem::Kind kind, const QString &detail)
{
    // Begins with the worst case, the file left in place and nothing saved; only a successful
    // rename below changes that.
    ReadProblem problem{kind, m_path, m_path, detail, false};
    // A regular file is moved aside, so that the next write starts a new file beside it. A link,
    // a FIFO or a folder stays where it is: nothing is written in its place during this run.
    if (kind != ReadProblem::Kind::Link && kind != ReadProblem::Kind::NotRegular) {
        const QString stem = m_path + QStringLiteral(".unreadable-")
            + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        // EEXIST means the name is taken, for instance by an earlier start within the same second,
        // so the next attempt adds a number: the stem alone, then stem-2, up to stem-100. Another
        // error ends the loop with saving still false, which keeps persist() from overwriting the
        // file.
        for (int attempt = 1; attempt <= 100; ++attempt) {
            const QString target = attempt == 1 ? stem : stem + u'-' + QString::number(attempt);
            const Result<void> moved = AtomicFile::renameNew(m_path, target);
            if (moved) {
                problem.keptPath = target;
                problem.saving = true;
                break;
            }
            if (moved.error().code != EEXIST)
                break;
        }
    }
    m_saving = problem.saving;
    DebugLog::log(problem.saving
                      ? QStringLiteral("設定ファイルを読めません: %1: %2。%3 に移して残し、既定の設定で始めます")
                            .arg(m_path, detail, problem.keptPath)
                      : QStringLiteral("設定ファイルを読めません: %1: %2。そのまま残し、既定の設定で始めます"
                                       "(この間の変更は保存しません)")
                            .arg(m_path, detail));
    m_problem = std::move(problem);
}

std::unique_ptr<SettingsStore> SettingsStore::inMemory()
{
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<SettingsStore>(new SettingsStore(QString()));
}

std::unique_ptr<SettingsStore> SettingsStore::openFile(const QString &path)
{
    return std::unique_ptr<SettingsStore>(new SettingsStore(path));
}

QString SettingsStore::standardPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Tovra/defaults.json");
}

std::optional<SettingsStore::ReadProblem> SettingsStore::readProblem() const
{
    std::lock_guard lock(m_mutex);
    return m_problem;
}

// Returns a copy, so the caller holds no reference into the map once the mutex is released.
std::optional<SettingsStore::Value> SettingsStore::object(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<QString> SettingsStore::string(const QString &key) const
{
    const auto value = object(key);
    if (!value)
        return std::nullopt;
    if (const auto *s = std::get_if<QString>(&*value))
        return *s;
    if (const auto *i = std::get_if<qint64>(&*value))
        return QString::number(*i);
    // The fewest digits that read back as the same double: 0.1 gives "0.1", and 2.0 gives "2".
    if (const auto *d = std::get_if<double>(&*value))
        return QString::number(*d, 'g', QLocale::FloatingPointShortest);
    return std::nullopt;
}

std::optional<QStringList> SettingsStore::stringList(const QString &key) const
{
    const auto value = object(key);
    if (const auto *list = value ? std::get_if<QStringList>(&*value) : nullptr)
        return *list;
    return std::nullopt;
}

bool SettingsStore::boolValue(const QString &key) const
{
    const auto value = object(key);
    if (!value)
        return false;
    if (const auto *b = std::get_if<bool>(&*value))
        return *b;
    if (const auto *i = std::get_if<qint64>(&*value))
        return *i != 0;
    // A stored nan counts as true, because it compares unequal to 0.
    if (const auto *d = std::get_if<double>(&*value))
        return *d != 0;
    if (const auto *s = std::get_if<QString>(&*value)) {
        const QString t = s->trimmed();
        if (t.compare(u"true", Qt::CaseInsensitive) == 0 || t.compare(u"yes", Qt::CaseInsensitive) == 0)
            return true;
        // The whole trimmed text must be an integer: "2" is true, while "0", "1.5" and "on" are
        // false.
        bool ok = false;
        const qint64 n = t.toLongLong(&ok);
        return ok && n != 0;
    }
    return false;
}

// A key whose entry sits in m_untyped counts as absent here and in keys(), although it is in the
// file.
bool SettingsStore::contains(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_values.contains(key);
}

QStringList SettingsStore::keys() const
{
    std::lock_guard lock(m_mutex);
    return m_values.keys();
}

// In each setter the parameter's type picks the alternative of Value, so the text "2" stays a
// string and is not turned into an integer.
void SettingsStore::setString(const QString &key, const QString &value)
{
    set(key, value);
}

void SettingsStore::setStringList(const QString &key, const QStringList &value)
{
    set(key, value);
}

void SettingsStore::setDouble(const QString &key, double value)
{
    set(key, value);
}

void SettingsStore::setInteger(const QString &key, qint64 value)
{
    set(key, value);
}

void SettingsStore::setBool(const QString &key, bool value)
{
    set(key, value);
}

void SettingsStore::remove(const QString &key)
{
    std::lock_guard lock(m_mutex);
    // Removed in a statement of its own, so that the short-circuit of || cannot skip either map.
    // The file is written only if one of them held the key.
    const bool removed = m_values.remove(key) > 0;
    if (m_untyped.remove(key) > 0 || removed)
        persist();
}

void SettingsStore::set(const QString &key, Value value)
{
    std::lock_guard lock(m_mutex);
    // A typed value takes the key over from an entry that could not be read, which is then no
    // longer written back.
    m_untyped.remove(key);
    m_values.insert(key, std::move(value));
    persist();
}

// Building and writing the file under the caller's lock keeps the writes in the order of the
// changes; otherwise an older state could land last.
void SettingsStore::persist() const
{
    if (m_path.isEmpty() || !m_saving)
        return;
    // Entries this store cannot read are written back as they were.
    QJsonObject root;
    for (auto it = m_untyped.begin(); it != m_untyped.end(); ++it)
        root.insert(it.key(), it.value());
    for (auto it = m_values.begin(); it != m_values.end(); ++it)
        root.insert(it.key(), toJSON(it.value()));
    // On the first save the settings folder may not exist yet.
    QDir().mkpath(QFileInfo(m_path).path());
    const Result<void> written = AtomicFile::write(m_path, QJsonDocument(root).toJson());
    if (!written)
        DebugLog::log(QStringLiteral("設定の保存に失敗: %1: %2").arg(m_path, written.error().message));
}

} // namespace tovra
