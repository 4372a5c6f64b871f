/*
 * Runs SQL on one SQLite connection and turns result codes into return values, with the code and
 * message put in the caller's Failure. That is written only when a call fails, so it means nothing
 * after a success.
 */
#include "core/records/sqlitedatabase.h"

namespace tovra::sqlite {

bool isDamage(int code)
{
    // Extended codes keep the primary code in their low byte: SQLITE_CORRUPT_INDEX is 779, and 779
    // & 0xff is 11, SQLITE_CORRUPT.
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

QString message(sqlite3 *db, int code)
{
    const char *message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return QStringLiteral("%1 (%2)").arg(QString::fromUtf8(message)).arg(code);
}

std::optional<Statement> Database::prepare(const char *sql, Failure *failure) const
{
    sqlite3_stmt *statement = nullptr;
    const int code = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (code != SQLITE_OK) {
        sqlite3_finalize(statement);
        *failure = this->failure(code);
        return std::nullopt;
    }
    return Statement(statement);
}

bool Database::exec(const char *sql, Failure *failure) const
{
    const int code = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (code == SQLITE_OK)
        return true;
    *failure = this->failure(code);
    return false;
}

bool Database::run(Statement &statement, Failure *failure) const
{
    int code = SQLITE_ROW;
    while (code == SQLITE_ROW)
        code = statement.step();
    // This clears the bindings too, so every parameter must be bound again before the next run.
    statement.reset();
    if (code == SQLITE_DONE)
        return true;
    *failure = this->failure(code);
    return false;
}

std::optional<qint64> Database::integer(Statement &statement, Failure *failure) const
{
    const int code = statement.step();
    std::optional<qint64> value;
    if (code == SQLITE_ROW)
        value = statement.integer(0);
    // The second step must find the end: another row leaves SQLITE_ROW here, which is reported as
    // a failure.
    const int end = code == SQLITE_ROW ? statement.step() : code;
    statement.reset();
    if (end != SQLITE_DONE) {
        *failure = this->failure(end);
        return std::nullopt;
    }
    // Reached when there was no row at all; a row holding NULL reads as 0 and succeeds.
    if (!value)
        *failure = Failure{SQLITE_MISMATCH, QStringLiteral("no value")};
    return value;
}

std::optional<qint64> Database::integer(const char *sql, Failure *failure) const
{
    std::optional<Statement> statement = prepare(sql, failure);
    return statement ? integer(*statement, failure) : std::nullopt;
}

} // namespace tovra::sqlite
