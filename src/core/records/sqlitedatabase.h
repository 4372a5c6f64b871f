#pragma once

// The SQLite connection and statements of the index of saved sessions (SessionIndex): thin
// owners of the library's handles, whose failures are values (code and message). Included only
// by the index's own files, so that SQLite's header stays inside them.

#include <QByteArray>
#include <QByteArrayView>
#include <QLatin1StringView>
#include <QString>

#include <optional>
#include <utility>

#include <sqlite3.h>

namespace tovra::sqlite {

// Whether a result code says the database is damaged (not a database, or corrupt).
bool isDamage(int code);
// The connection's last message for the code (or the code's own without a connection), with it.
QString message(sqlite3 *db, int code);

// One prepared statement, finalised with the object.
class Statement
{
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt *statement)
        : m_statement(statement)
    {}
    Statement(Statement &&other) noexcept
        : m_statement(std::exchange(other.m_statement, nullptr))
    {}
    Statement &operator=(Statement &&other) noexcept
    {
        std::swap(m_statement, other.m_statement);
        return *this;
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement() { sqlite3_finalize(m_statement); }

    void bind(int index, qint64 value) { sqlite3_bind_int64(m_statement, index, value); }
    void bind(int index, const QByteArray &utf8)
    {
        sqlite3_bind_text64(m_statement, index, utf8.constData(), sqlite3_uint64(utf8.size()), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
    }
    void bind(int index, const QString &text) { bind(index, text.toUtf8()); }
    // Without a copy: the text must stay as it is until the statement is reset.
    void bindInPlace(int index, const QByteArray &utf8)
    {
        sqlite3_bind_text64(m_statement, index, utf8.constData(), sqlite3_uint64(utf8.size()), SQLITE_STATIC,
                            SQLITE_UTF8);
    }
    void bindBlob(int index, QByteArrayView bytes)
    {
        sqlite3_bind_blob64(m_statement, index, bytes.data(), sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT);
    }
    // Without a copy: the bytes must stay as they are until the statement is reset.
    void bindBlobInPlace(int index, QByteArrayView bytes)
    {
        sqlite3_bind_blob64(m_statement, index, bytes.data(), sqlite3_uint64(bytes.size()), SQLITE_STATIC);
    }
    void bindNull(int index) { sqlite3_bind_null(m_statement, index); }
    template<class T>
    void bind(int index, const std::optional<T> &value)
    {
        if (value)
            bind(index, *value);
        else
            bindNull(index);
    }

    // SQLITE_ROW, SQLITE_DONE or the error's code.
    int step() { return sqlite3_step(m_statement); }
    void reset()
    {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }

    bool isNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }
    qint64 integer(int column) const { return sqlite3_column_int64(m_statement, column); }
    // The column's text as bytes, valid until the statement steps or resets (for ASCII text).
    QLatin1StringView latin1(int column) const
    {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
        return QLatin1StringView(data, sqlite3_column_bytes(m_statement, column));
    }
    QString text(int column) const
    {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
        return QString::fromUtf8(data, sqlite3_column_bytes(m_statement, column));
    }
    // The column's bytes, valid until the statement steps or resets.
    QByteArrayView blobView(int column) const
    {
        const void *data = sqlite3_column_blob(m_statement, column);
        return QByteArrayView(static_cast<const char *>(data), sqlite3_column_bytes(m_statement, column));
    }
    QByteArray blob(int column) const { return blobView(column).toByteArray(); }
    std::optional<QString> optionalText(int column) const
    {
        return isNull(column) ? std::nullopt : std::optional<QString>(text(column));
    }

private:
    sqlite3_stmt *m_statement = nullptr;
};

// A failed step of the index: whether it is damage, and why.
struct Failure
{
    int code = SQLITE_OK;
    QString message;
};

// One connection, closed with the object. Blocking; one thread at a time.
class Database
{
public:
    explicit Database(sqlite3 *db)
        : m_db(db)
    {}
    ~Database() { sqlite3_close_v2(m_db); }
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    sqlite3 *handle() const { return m_db; }

    Failure failure(int code) const { return Failure{code, message(m_db, code)}; }

    // The statement, or nothing with *failure set.
    std::optional<Statement> prepare(const char *sql, Failure *failure) const;
    bool exec(const char *sql, Failure *failure) const;
    // Steps the statement to its end (its rows unread), then resets it.
    bool run(Statement &statement, Failure *failure) const;
    // The single integer the statement gives, then resets it.
    std::optional<qint64> integer(Statement &statement, Failure *failure) const;
    std::optional<qint64> integer(const char *sql, Failure *failure) const;

    void rollback() const { sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr); }

    qint64 changes() const { return sqlite3_changes64(m_db); }
    qint64 lastRowid() const { return sqlite3_last_insert_rowid(m_db); }

private:
    sqlite3 *m_db;
};

} // namespace tovra::sqlite
