#pragma once

#include <QJsonValue>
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
// in-memory store. A link that appears at the path later is replaced by the file, never written
// through. A write that fails (a full disk) keeps the previous file and leaves one debug-log
// line; the values in memory stay as set, and the next change writes them all. Entries of the
// file that name no known type are kept and written back unchanged. Callable from any thread.
//
// The file is read as RegularFile reads (a regular file, not through a link, at most
// kMaxFileBytes). A file that cannot be read is never overwritten: the store starts empty (every
// setting at its default), says so in one debug-log line and keeps the problem for the window
// to show (readProblem()). A regular file that holds no JSON object, is too large or refuses
// the read is moved aside to "defaults.json.unreadable-<yyyyMMdd-HHmmss>" and the first change
// writes a new file; a link, a FIFO or a folder at the path stays there and the changes of this
// run are kept in memory only.
class SettingsStore
{
public:
    using Value = std::variant<QString, qint64, double, bool, QStringList>;

    // Why the settings file could not be read when the store was opened.
    struct ReadProblem
    {
        enum class Kind {
            Link, // a symbolic link at the path
            NotRegular, // a FIFO, a device, a folder
            TooLarge, // more than kMaxFileBytes
            Damaged, // no JSON object
            Unreadable, // the system refused the read
        };
        Kind kind = Kind::Damaged;
        QString path; // the settings file
        QString keptPath; // where the unreadable file is now (path itself when left in place)
        QString detail; // the system's or the parser's reason, for the log
        bool saving = true; // whether the changes of this run are written
    };

    // The largest settings file that is read. The file holds a few dozen values and a few window
    // frames, some kilobytes; one a thousand times larger is no file this store wrote.
    static constexpr qint64 kMaxFileBytes = qint64(4) << 20;

    // A store kept in memory only.
    static std::unique_ptr<SettingsStore> inMemory();
    // A store backed by the file at path; a missing or unreadable file starts empty.
    static std::unique_ptr<SettingsStore> openFile(const QString &path);
    // Tovra/defaults.json under the user's config folder.
    static QString standardPath();

    // The problem met when the file was opened, if any.
    std::optional<ReadProblem> readProblem() const;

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
    // Starts from defaults after the file could not be read: keeps the file and says so.
    void refuse(ReadProblem::Kind kind, const QString &detail);
    void set(const QString &key, Value value);
    void persist() const; // with m_mutex held

    const QString m_path; // empty: in memory only
    mutable std::mutex m_mutex;
    QMap<QString, Value> m_values;
    QMap<QString, QJsonValue> m_untyped; // entries of the file that name no type of ours
    std::optional<ReadProblem> m_problem;
    bool m_saving = true;
};

} // namespace tovra
