#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace tovra {

// The settings store: a typed key-value store that keeps strings, integers, reals,
// Booleans and lists of strings apart, because settings read differently depending on the type
// that was stored ("2" as text is not the number 2).
//
// The program's store is one JSON file (Tovra/defaults.json under $XDG_CONFIG_HOME, default
// ~/.config), read once when opened and written atomically after every change; tests use an
// in-memory store. A link at the path is replaced by the file, never written through. A write
// that fails (a full disk) keeps the previous file and leaves one debug-log line; the values in
// memory stay as set, and the next change writes them all. Callable from any thread.
class SettingsStore
{
public:
    using Value = std::variant<QString, qint64, double, bool, QStringList>;

    // A store kept in memory only.
    static std::unique_ptr<SettingsStore> inMemory();
    // A store backed by the file at path; a missing or unreadable file starts empty.
    static std::unique_ptr<SettingsStore> openFile(const QString &path);
    // Tovra/defaults.json under the user's config folder.
    static QString standardPath();

    // The stored value of a key, of whatever type.
    std::optional<Value> object(const QString &key) const;
    // A stored string; a stored number gives its decimal text. Nothing for Booleans, lists and
    // absent keys.
    std::optional<QString> string(const QString &key) const;
    std::optional<QStringList> stringList(const QString &key) const;
    // A stored Boolean; a number is true when not zero; a string is true for "true", "yes" (any
    // letter case) or a non-zero integer; false for everything else and for an absent key.
    bool boolValue(const QString &key) const;
    bool contains(const QString &key) const;
    QStringList keys() const;

    void setString(const QString &key, const QString &value);
    void setStringList(const QString &key, const QStringList &value);
    void setDouble(const QString &key, double value);
    void setInteger(const QString &key, qint64 value);
    void setBool(const QString &key, bool value);
    void remove(const QString &key);

private:
    explicit SettingsStore(QString path);
    void set(const QString &key, Value value);
    void persist() const; // with m_mutex held

    const QString m_path; // empty: in memory only
    mutable std::mutex m_mutex;
    QMap<QString, Value> m_values;
};

} // namespace tovra
