#include "core/records/sessionindex.h"

#include "core/base/uuidtext.h"
#include "core/records/searchtext.h"
#include "core/records/sessionpersistence.h"
#include "core/text/debuglog.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra {

namespace {

// The tables. `sessions` has a row per session file, `search` the searched text of each under
// the same rowid. The trigram tokenizer indexes every three characters of the stored text as
// they are (the text is folded already, so the tokenizer folds nothing); without positions
// (detail=none) the index is a small part of the text, and a longer token is looked up as its
// trigrams, each of which must be there.
constexpr const char *kSchema = R"sql(
CREATE TABLE sessions(
    number INTEGER PRIMARY KEY,
    file TEXT NOT NULL UNIQUE,
    size INTEGER NOT NULL,
    modified INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    id TEXT NOT NULL,
    started INTEGER,
    ended INTEGER,
    title TEXT NOT NULL,
    event_id TEXT,
    event_title TEXT,
    recurring_event_id TEXT,
    attendees TEXT,
    summary TEXT,
    audio_file TEXT,
    wrap_up INTEGER,
    lines INTEGER NOT NULL,
    chat INTEGER NOT NULL,
    suggestions INTEGER NOT NULL
);
CREATE VIRTUAL TABLE search USING fts5(text, tokenize = 'trigram case_sensitive 1', detail = none);
)sql";

// The row's columns after `number`, in the order of kRowColumns' placeholders ?1 to ?18.
constexpr const char *kRowColumns = "file, size, modified, inode, id, started, ended, title, event_id, event_title, "
                                    "recurring_event_id, attendees, summary, audio_file, wrap_up, lines, chat, "
                                    "suggestions";
constexpr int kRowColumnCount = 18;

// A batch of a sync's rows stored in one transaction: few enough that a write of the sessions
// queue or of another copy of the program waits briefly for it.
constexpr qsizetype kBatchRows = 32;
constexpr qsizetype kBatchTextBytes = qsizetype(4) << 20;

bool isDamage(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

QString sqliteMessage(sqlite3 *db, int code)
{
    const char *message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return QStringLiteral("%1 (%2)").arg(QString::fromUtf8(message)).arg(code);
}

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
    QString text(int column) const
    {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
        return QString::fromUtf8(data, sqlite3_column_bytes(m_statement, column));
    }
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

std::optional<QString> attendeesText(const std::optional<QList<QString>> &attendees)
{
    if (!attendees)
        return std::nullopt;
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(*attendees)).toJson(QJsonDocument::Compact));
}

std::optional<QList<QString>> attendeesFrom(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    QList<QString> attendees;
    for (const QJsonValue &value : QJsonDocument::fromJson(text->toUtf8()).array())
        attendees.append(value.toString());
    return attendees;
}

std::optional<qint64> msecs(const std::optional<QDateTime> &time)
{
    if (!time || !time->isValid())
        return std::nullopt;
    return time->toMSecsSinceEpoch();
}

// The stored text of a session: its searched text, with U+0000 (which a token never holds, so
// nothing is lost) as a space, so that SQLite's text functions see the whole of it.
QByteArray storedText(const TranscriptSession &session)
{
    QString text = SearchText::of(session);
    text.replace(QChar(0), u' ');
    return text.toUtf8();
}

// A token as an FTS5 string: in double quotes, each double quote doubled, so that no text of a
// query is read as query syntax.
QByteArray quoted(QByteArrayView utf8)
{
    QByteArray out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (const char c : utf8) {
        out += c;
        if (c == '"')
            out += '"';
    }
    out += '"';
    return out;
}

// The byte offsets where the UTF-8 characters of the text begin, and its end.
QList<qsizetype> characterStarts(const QByteArray &utf8)
{
    QList<qsizetype> starts;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        if ((uchar(utf8[i]) & 0xC0) != 0x80)
            starts.append(i);
    }
    starts.append(utf8.size());
    return starts;
}

// The session files of the folder as loadAll() lists them (names ending in ".json", whatever
// they are but folders), with the stamps of the names themselves.
QList<QPair<QString, FileStamp>> listFolder(const QString &folder)
{
    QList<QPair<QString, FileStamp>> files;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return files;
    const int fd = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        // QFileInfo's suffix, without a file engine per name: whatever ends in ".json" (but the
        // name ".json" itself, which QFileInfo decides).
        const std::string_view native(entry->d_name);
        if (native.size() < 5 || native.substr(native.size() - 5) != ".json")
            continue;
        const QString name = QFile::decodeName(entry->d_name);
        if (native.size() == 5 && QFileInfo(name).suffix() != u"json")
            continue;
        struct stat status
        {
        };
        if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode))
            continue;
        files.append(
            {name,
             FileStamp{qint64(status.st_size), qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
                       quint64(status.st_ino)}});
    }
    ::closedir(dir);
    std::sort(files.begin(), files.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return files;
}

} // namespace

// ---- The connection ----

class SessionIndex::Database
{
public:
    explicit Database(sqlite3 *db)
        : m_db(db)
    {}
    ~Database() { sqlite3_close_v2(m_db); }
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    sqlite3 *handle() const { return m_db; }

    Failure failure(int code) const { return Failure{code, sqliteMessage(m_db, code)}; }

    // The statement, or nothing with *failure set.
    std::optional<Statement> prepare(const char *sql, Failure *failure) const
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

    bool exec(const char *sql, Failure *failure) const
    {
        const int code = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
        if (code == SQLITE_OK)
            return true;
        *failure = this->failure(code);
        return false;
    }

    // Steps the statement to its end (its rows unread), then resets it.
    bool run(Statement &statement, Failure *failure) const
    {
        int code = SQLITE_ROW;
        while (code == SQLITE_ROW)
            code = statement.step();
        statement.reset();
        if (code == SQLITE_DONE)
            return true;
        *failure = this->failure(code);
        return false;
    }

    // The single integer the statement gives, then resets it.
    std::optional<qint64> integer(Statement &statement, Failure *failure) const
    {
        const int code = statement.step();
        std::optional<qint64> value;
        if (code == SQLITE_ROW)
            value = statement.integer(0);
        const int end = code == SQLITE_ROW ? statement.step() : code;
        statement.reset();
        if (end != SQLITE_DONE) {
            *failure = this->failure(end);
            return std::nullopt;
        }
        if (!value)
            *failure = Failure{SQLITE_MISMATCH, QStringLiteral("no value")};
        return value;
    }

    std::optional<qint64> integer(const char *sql, Failure *failure) const
    {
        std::optional<Statement> statement = prepare(sql, failure);
        return statement ? integer(*statement, failure) : std::nullopt;
    }

    void rollback() const { sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr); }

    qint64 changes() const { return sqlite3_changes64(m_db); }
    qint64 lastRowid() const { return sqlite3_last_insert_rowid(m_db); }

private:
    sqlite3 *m_db;
};

namespace {

void bindRow(Statement &statement, const SessionIndexRow &row)
{
    statement.bind(1, row.fileName);
    statement.bind(2, row.stamp.size);
    statement.bind(3, row.stamp.modifiedNs);
    statement.bind(4, qint64(row.stamp.inode));
    statement.bind(5, uuidText(row.id));
    statement.bind(6, msecs(row.startedAt));
    statement.bind(7, msecs(row.endedAt));
    statement.bind(8, row.title);
    statement.bind(9, row.eventId);
    statement.bind(10, row.eventTitle);
    statement.bind(11, row.recurringEventId);
    statement.bind(12, attendeesText(row.attendees));
    statement.bind(13, row.summary);
    statement.bind(14, row.audioFileName);
    if (row.isWrapUp)
        statement.bind(15, qint64(*row.isWrapUp ? 1 : 0));
    else
        statement.bindNull(15);
    statement.bind(16, qint64(row.lineCount));
    statement.bind(17, qint64(row.chatCount));
    statement.bind(18, qint64(row.suggestionCount));
}

std::optional<QDateTime> timeFrom(const Statement &statement, int column)
{
    if (statement.isNull(column))
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(statement.integer(column), Qt::UTC);
}

// The row read by kReadRows, whose columns are `number` and then those of kRowColumns.
SessionIndexRow rowFrom(const Statement &statement)
{
    SessionIndexRow row;
    row.fileName = statement.text(1);
    row.stamp = FileStamp{statement.integer(2), statement.integer(3), quint64(statement.integer(4))};
    row.id = parseUUID(statement.text(5)).value_or(QUuid());
    row.startedAt = timeFrom(statement, 6).value_or(QDateTime());
    row.endedAt = timeFrom(statement, 7);
    row.title = statement.text(8);
    row.eventId = statement.optionalText(9);
    row.eventTitle = statement.optionalText(10);
    row.recurringEventId = statement.optionalText(11);
    row.attendees = attendeesFrom(statement.optionalText(12));
    row.summary = statement.optionalText(13);
    row.audioFileName = statement.optionalText(14);
    if (!statement.isNull(15))
        row.isWrapUp = statement.integer(15) != 0;
    row.lineCount = qsizetype(statement.integer(16));
    row.chatCount = qsizetype(statement.integer(17));
    row.suggestionCount = qsizetype(statement.integer(18));
    return row;
}

QByteArray sql(const char *format)
{
    return QByteArray(format).replace("$COLUMNS", kRowColumns);
}

} // namespace

// A row the index holds, as a sync compares it.
struct SessionIndex::Known
{
    qint64 number = 0;
    SessionIndexRow row;
};

// What a sync stores: rows read from files since the last batch, and rows of files that are
// gone. Each change applies only while the stored row is still the one the sync compared.
class SessionIndex::Batch
{
public:
    struct Put
    {
        std::optional<Known> before;
        SessionIndexRow row;
        QByteArray text;
    };

    std::vector<Put> puts;
    std::vector<Known> drops;
    qsizetype textBytes = 0;

    bool full() const { return qsizetype(puts.size() + drops.size()) >= kBatchRows || textBytes >= kBatchTextBytes; }
    bool empty() const { return puts.empty() && drops.empty(); }
    void clear()
    {
        puts.clear();
        drops.clear();
        textBytes = 0;
    }

    // In one transaction; nothing of the batch is stored when a step fails.
    static bool store(Database &db, Batch &batch, QHash<QString, QUuid> &unstored, Failure *failure)
    {
        if (!db.exec("BEGIN IMMEDIATE", failure))
            return false;
        const bool stored = storeSteps(db, batch, unstored, failure);
        if (stored && db.exec("COMMIT", failure))
            return true;
        db.rollback();
        return false;
    }

private:
    static bool storeSteps(Database &db, const Batch &batch, QHash<QString, QUuid> &unstored, Failure *failure)
    {
        auto replace = db.prepare(sql("UPDATE sessions SET ($COLUMNS) = (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                                      "?12, ?13, ?14, ?15, ?16, ?17, ?18) WHERE number = ?19 AND size = ?20 AND "
                                      "modified = ?21 AND inode = ?22")
                                      .constData(),
                                  failure);
        auto insert = db.prepare(sql("INSERT INTO sessions($COLUMNS) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                                     "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) ON CONFLICT(file) DO NOTHING")
                                     .constData(),
                                 failure);
        auto drop = db.prepare("DELETE FROM sessions WHERE number = ?1 AND size = ?2 AND modified = ?3 AND inode = ?4",
                               failure);
        auto dropText = db.prepare("DELETE FROM search WHERE rowid = ?1", failure);
        auto addText = db.prepare("INSERT INTO search(rowid, text) VALUES(?1, ?2)", failure);
        if (!replace || !insert || !drop || !dropText || !addText)
            return false;
        const auto bindBefore = [](Statement &statement, int first, const Known &known) {
            statement.bind(first, known.number);
            statement.bind(first + 1, known.row.stamp.size);
            statement.bind(first + 2, known.row.stamp.modifiedNs);
            statement.bind(first + 3, qint64(known.row.stamp.inode));
        };
        for (const Put &put : batch.puts) {
            Statement &change = put.before ? *replace : *insert;
            bindRow(change, put.row);
            if (put.before)
                bindBefore(change, kRowColumnCount + 1, *put.before);
            if (!db.run(change, failure))
                return false;
            if (db.changes() != 1)
                continue; // another writer set this file's row meanwhile: theirs stays
            const qint64 number = put.before ? put.before->number : db.lastRowid();
            if (put.before) {
                dropText->bind(1, number);
                if (!db.run(*dropText, failure))
                    return false;
            }
            addText->bind(1, number);
            addText->bind(2, put.text);
            if (!db.run(*addText, failure))
                return false;
            unstored.remove(put.row.fileName);
        }
        for (const Known &known : batch.drops) {
            bindBefore(*drop, 1, known);
            if (!db.run(*drop, failure))
                return false;
            if (db.changes() != 1)
                continue;
            dropText->bind(1, known.number);
            if (!db.run(*dropText, failure))
                return false;
        }
        return true;
    }
};

// ---- Rows ----

SessionIndexRow SessionIndexRow::of(const TranscriptSession &session, const QString &fileName, const FileStamp &stamp)
{
    SessionIndexRow row;
    row.id = session.id;
    row.startedAt = session.startedAt.isValid() ? session.startedAt.toUTC() : QDateTime();
    if (session.endedAt && session.endedAt->isValid())
        row.endedAt = session.endedAt->toUTC();
    row.title = session.title;
    row.eventId = session.eventId;
    row.eventTitle = session.eventTitle;
    row.recurringEventId = session.recurringEventId;
    row.attendees = session.attendees;
    row.summary = session.summary;
    row.audioFileName = session.audioFileName;
    row.isWrapUp = session.isWrapUp;
    row.lineCount = session.segments.size();
    row.chatCount = session.chat.size();
    row.suggestionCount = session.suggestions ? session.suggestions->size() : 0;
    row.fileName = fileName;
    row.stamp = stamp;
    return row;
}

// ---- The index ----

SessionIndex::SessionIndex(QString folder)
    : m_folder(std::move(folder))
{}

SessionIndex::~SessionIndex() = default;

QString SessionIndex::fileName()
{
    return QStringLiteral("index.sqlite");
}

QString SessionIndex::path() const
{
    return m_folder + u'/' + fileName();
}

bool SessionIndex::isOpen() const
{
    const std::lock_guard lock(m_mutex);
    return m_db != nullptr;
}

SessionIndex::Outcome SessionIndex::open(QString *why)
{
    const QString file = path();
    // SQLite would open a link's target and fail on a folder: whatever is at the index's place
    // or its companions' that is not a plain file is damage.
    for (const QString &name : {file, file + QStringLiteral("-wal"), file + QStringLiteral("-shm")}) {
        struct stat status
        {
        };
        if (::lstat(QFile::encodeName(name).constData(), &status) == 0 && !S_ISREG(status.st_mode)) {
            *why = QStringLiteral("%1 is not a regular file").arg(QFileInfo(name).fileName());
            return Outcome::Damaged;
        }
    }
    sqlite3 *handle = nullptr;
    const int opened = sqlite3_open_v2(
        QFile::encodeName(file).constData(), &handle,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
    auto db = std::make_unique<Database>(handle);
    if (opened != SQLITE_OK) {
        *why = sqliteMessage(handle, opened);
        return isDamage(opened) ? Outcome::Damaged : Outcome::Unavailable;
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, busyTimeoutMs);

    Failure failure;
    const auto failed = [&failure, why] {
        *why = failure.message;
        return isDamage(failure.code) ? Outcome::Damaged : Outcome::Unavailable;
    };
    {
        std::optional<Statement> mode = db->prepare("PRAGMA journal_mode = WAL", &failure);
        if (!mode)
            return failed();
        const int code = mode->step();
        if (code != SQLITE_ROW) {
            failure = db->failure(code);
            return failed();
        }
        const QString journal = mode->text(0);
        if (journal != u"wal") {
            *why = QStringLiteral("no WAL journal (%1)").arg(journal);
            return Outcome::Unavailable;
        }
    }
    if (!db->exec("PRAGMA synchronous = NORMAL", &failure))
        return failed();

    std::optional<qint64> version = db->integer("PRAGMA user_version", &failure);
    if (!version)
        return failed();
    if (*version == 0) {
        // A new index, unless another copy of the program made it meanwhile.
        if (!db->exec("BEGIN IMMEDIATE", &failure))
            return failed();
        version = db->integer("PRAGMA user_version", &failure);
        std::optional<qint64> tables =
            version ? db->integer("SELECT count(*) FROM sqlite_schema", &failure) : std::nullopt;
        bool made = version && tables;
        if (made && *version == 0) {
            if (*tables != 0) {
                db->rollback();
                *why = QStringLiteral("tables of no known index");
                return Outcome::Damaged;
            }
            made = db->exec(kSchema, &failure)
                && db->exec(QByteArray("PRAGMA user_version = " + QByteArray::number(schemaVersion)).constData(),
                            &failure);
        }
        if (!made || !db->exec("COMMIT", &failure)) {
            db->rollback();
            return failed();
        }
        version = db->integer("PRAGMA user_version", &failure);
        if (!version)
            return failed();
    }
    if (*version != schemaVersion) {
        *why = QStringLiteral("schema version %1").arg(*version);
        return Outcome::Damaged;
    }
    const std::optional<qint64> tables = db->integer(
        "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('sessions', 'search')", &failure);
    if (!tables)
        return failed();
    if (*tables != 2) {
        *why = QStringLiteral("tables missing");
        return Outcome::Damaged;
    }
    m_db = std::move(db);
    return Outcome::Done;
}

void SessionIndex::discard(const QString &why)
{
    m_db.reset();
    ++m_generation;
    // Damage that cannot be cleared (a folder with things in it) is found at every use: said once.
    if (why != m_discarded)
        DebugLog::log(QStringLiteral("セッション索引を作り直します: %1").arg(why));
    m_discarded = why;
    const QString file = path();
    for (const QString &name : {file, file + QStringLiteral("-wal"), file + QStringLiteral("-shm")}) {
        const QByteArray native = QFile::encodeName(name);
        // A link goes itself, never its target; a folder only when it is empty.
        if (::unlink(native.constData()) != 0 && errno == EISDIR)
            ::rmdir(native.constData());
    }
}

void SessionIndex::note(Outcome outcome, const QString &why)
{
    if (outcome == Outcome::Done) {
        m_problem.clear();
        m_discarded.clear();
        return;
    }
    if (why == m_problem)
        return;
    m_problem = why;
    DebugLog::log(QStringLiteral("セッション索引を使えません: %1").arg(why));
}

bool SessionIndex::ensureOpen()
{
    if (m_db)
        return true;
    QString why;
    Outcome outcome = open(&why);
    if (outcome == Outcome::Damaged) {
        discard(why);
        outcome = open(&why);
        if (outcome == Outcome::Damaged)
            outcome = Outcome::Unavailable;
    }
    note(outcome, why);
    return outcome == Outcome::Done;
}

bool SessionIndex::readKnown(QHash<QString, Known> &known, quint64 &generation)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        known.clear();
        if (!ensureOpen())
            return false;
        generation = m_generation;
        Failure failure;
        std::optional<Statement> rows =
            m_db->prepare(sql("SELECT number, $COLUMNS FROM sessions").constData(), &failure);
        int code = SQLITE_DONE;
        if (rows) {
            while ((code = rows->step()) == SQLITE_ROW) {
                Known row{rows->integer(0), rowFrom(*rows)};
                QString name = row.row.fileName;
                known.emplace(std::move(name), std::move(row));
            }
            if (code != SQLITE_DONE)
                failure = m_db->failure(code);
        }
        if (failure.code == SQLITE_OK)
            return true;
        if (!isDamage(failure.code)) {
            note(Outcome::Unavailable, failure.message);
            return false;
        }
        discard(failure.message);
    }
    return false;
}

SessionIndex::Sync SessionIndex::sync(const std::function<void(QList<SessionIndexRow>)> &found)
{
    const std::lock_guard syncing(m_syncMutex);
    Sync result;
    QHash<QString, Known> known;
    quint64 generation = 0;
    bool storing = false;
    {
        const std::lock_guard lock(m_mutex);
        storing = readKnown(known, generation);
    }
    result.rows.reserve(known.size());

    Batch batch;
    const auto flush = [&] {
        if (!storing || batch.empty())
            return;
        const std::lock_guard lock(m_mutex);
        Failure failure;
        if (m_generation != generation || !m_db) {
            storing = false; // the index started again meanwhile: the next sync reads its rows
        } else if (!Batch::store(*m_db, batch, m_unstored, &failure)) {
            storing = false;
            if (isDamage(failure.code))
                discard(failure.message);
            else
                note(Outcome::Unavailable, failure.message);
        }
        batch.clear();
    };

    QByteArray buffer;
    qsizetype handedOn = 0; // rows of result.rows already given to `found`
    qsizetype readSinceHanded = 0;
    for (const auto &[name, stamp] : listFolder(m_folder)) {
        std::optional<Known> before;
        if (auto it = known.find(name); it != known.end()) {
            before = std::move(it.value());
            known.erase(it);
        }
        if (before && before->row.stamp == stamp && !before->row.id.isNull()) {
            result.rows.append(std::move(before->row));
            continue;
        }
        Result<SessionPersistence::StampedSession> read =
            SessionPersistence::readStamped(m_folder + u'/' + name, buffer);
        if (!read) {
            if (read.error().code == ENOENT) {
                if (before)
                    batch.drops.push_back(std::move(*before));
            } else {
                result.unreadable.append(name);
            }
            continue;
        }
        ++result.filesRead;
        SessionIndexRow row = SessionIndexRow::of(read.value().session, name, read.value().stamp);
        if (storing) {
            QByteArray text = storedText(read.value().session);
            batch.textBytes += text.size();
            batch.puts.push_back(Batch::Put{std::move(before), row, std::move(text)});
        }
        result.rows.append(std::move(row));
        if (batch.full())
            flush();
        if (found && ++readSinceHanded == rowsPieceFiles) {
            found(result.rows.mid(handedOn));
            handedOn = result.rows.size();
            readSinceHanded = 0;
        }
    }
    for (auto it = known.begin(); it != known.end(); ++it)
        batch.drops.push_back(std::move(it.value()));
    flush();

    {
        const std::lock_guard lock(m_mutex);
        result.stored = storing && m_generation == generation && m_db;
        if (result.stored) {
            m_completeGeneration = generation;
            note(Outcome::Done, QString());
        }
    }
    std::stable_sort(result.rows.begin(), result.rows.end(),
                     [](const SessionIndexRow &a, const SessionIndexRow &b) { return a.startedAt > b.startedAt; });
    return result;
}

SessionIndex::Outcome SessionIndex::writeRow(const TranscriptSession &session, const FileStamp &stamp, QString *why)
{
    const SessionIndexRow row = SessionIndexRow::of(session, SessionPersistence::fileName(session.id), stamp);
    const QByteArray text = storedText(session);
    Failure failure;
    auto upsert = m_db->prepare(
        sql("INSERT INTO sessions($COLUMNS) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
            "?16, ?17, ?18) ON CONFLICT(file) DO UPDATE SET ($COLUMNS) = (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
            "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) RETURNING number")
            .constData(),
        &failure);
    auto dropText = m_db->prepare("DELETE FROM search WHERE rowid = ?1", &failure);
    auto addText = m_db->prepare("INSERT INTO search(rowid, text) VALUES(?1, ?2)", &failure);
    bool done = upsert && dropText && addText && m_db->exec("BEGIN IMMEDIATE", &failure);
    if (done) {
        bindRow(*upsert, row);
        const std::optional<qint64> number = m_db->integer(*upsert, &failure);
        if (number) {
            dropText->bind(1, *number);
            addText->bind(1, *number);
            addText->bind(2, text);
        }
        done =
            number && m_db->run(*dropText, &failure) && m_db->run(*addText, &failure) && m_db->exec("COMMIT", &failure);
        if (!done)
            m_db->rollback();
    }
    if (done)
        return Outcome::Done;
    *why = failure.message;
    return isDamage(failure.code) ? Outcome::Damaged : Outcome::Unavailable;
}

Result<void> SessionIndex::update(const TranscriptSession &session, const FileStamp &stamp)
{
    const std::lock_guard lock(m_mutex);
    const QString name = SessionPersistence::fileName(session.id);
    QString why;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ensureOpen()) {
            why = m_problem;
            break;
        }
        const Outcome outcome = writeRow(session, stamp, &why);
        if (outcome == Outcome::Done) {
            m_unstored.remove(name);
            return {};
        }
        if (outcome == Outcome::Unavailable) {
            note(outcome, why);
            break;
        }
        discard(why);
    }
    m_unstored.insert(name, session.id);
    return Error{why};
}

SessionIndex::Outcome SessionIndex::dropRow(const QString &fileName, QString *why)
{
    Failure failure;
    auto drop = m_db->prepare("DELETE FROM sessions WHERE file = ?1 RETURNING number", &failure);
    auto dropText = m_db->prepare("DELETE FROM search WHERE rowid = ?1", &failure);
    bool done = drop && dropText && m_db->exec("BEGIN IMMEDIATE", &failure);
    if (done) {
        drop->bind(1, fileName);
        std::vector<qint64> numbers;
        int code = SQLITE_ROW;
        while ((code = drop->step()) == SQLITE_ROW)
            numbers.push_back(drop->integer(0));
        drop->reset();
        done = code == SQLITE_DONE;
        if (!done)
            failure = m_db->failure(code);
        for (const qint64 number : numbers) {
            dropText->bind(1, number);
            done = done && m_db->run(*dropText, &failure);
        }
        done = done && m_db->exec("COMMIT", &failure);
        if (!done)
            m_db->rollback();
    }
    if (done)
        return Outcome::Done;
    *why = failure.message;
    return isDamage(failure.code) ? Outcome::Damaged : Outcome::Unavailable;
}

Result<void> SessionIndex::remove(const QUuid &id)
{
    const std::lock_guard lock(m_mutex);
    const QString name = SessionPersistence::fileName(id);
    // No row for the file is what is asked for: an index that starts again has none.
    m_unstored.remove(name);
    QString why;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ensureOpen())
            return Error{m_problem};
        const Outcome outcome = dropRow(name, &why);
        if (outcome == Outcome::Done)
            return {};
        if (outcome == Outcome::Unavailable) {
            note(outcome, why);
            return Error{why};
        }
        discard(why);
    }
    return Error{why};
}

SessionIndex::Outcome SessionIndex::findCandidates(const QByteArray &match, const QList<QByteArray> &scans,
                                                   QList<QUuid> &ids, QString *why)
{
    // The trigram lookup first, then the scans of the texts it left.
    QByteArray query = "SELECT DISTINCT sessions.id FROM search CROSS JOIN sessions ON sessions.number = search.rowid";
    QByteArrayList conditions;
    int parameter = 1;
    if (!match.isEmpty())
        conditions.append("search MATCH ?" + QByteArray::number(parameter++));
    for (qsizetype i = 0; i < scans.size(); ++i)
        conditions.append("instr(search.text, ?" + QByteArray::number(parameter++) + ") > 0");
    query += " WHERE " + conditions.join(" AND ");

    Failure failure;
    std::optional<Statement> statement = m_db->prepare(query.constData(), &failure);
    if (statement) {
        parameter = 1;
        if (!match.isEmpty())
            statement->bind(parameter++, match);
        for (const QByteArray &scan : scans)
            statement->bind(parameter++, scan);
        int code = SQLITE_ROW;
        while ((code = statement->step()) == SQLITE_ROW) {
            if (const std::optional<QUuid> id = parseUUID(statement->text(0)))
                ids.append(*id);
        }
        if (code == SQLITE_DONE)
            return Outcome::Done;
        failure = m_db->failure(code);
    }
    *why = failure.message;
    return isDamage(failure.code) ? Outcome::Damaged : Outcome::Unavailable;
}

std::optional<QList<QUuid>> SessionIndex::candidates(const QString &query)
{
    // Every trigram of a long token must be in the text; at most this many of them are asked
    // for, spread over the token, which narrows as well as all of them would in practice.
    constexpr qsizetype kMaxTrigrams = 24;
    QByteArrayList terms;
    QList<QByteArray> scans;
    for (const QString &token : SearchText::tokens(query)) {
        if (token.contains(QChar(0)))
            continue; // stored texts hold no U+0000: such a token narrows nothing
        const QByteArray utf8 = token.toUtf8();
        const QList<qsizetype> starts = characterStarts(utf8);
        const qsizetype trigrams = starts.size() - 3;
        if (trigrams < 1) {
            if (!scans.contains(utf8))
                scans.append(utf8);
            continue;
        }
        const qsizetype taken = std::min(trigrams, kMaxTrigrams);
        for (qsizetype k = 0; k < taken; ++k) {
            const qsizetype i = taken == 1 ? 0 : k * (trigrams - 1) / (taken - 1);
            const QByteArray term = quoted(QByteArrayView(utf8).sliced(starts[i], starts[i + 3] - starts[i]));
            if (!terms.contains(term))
                terms.append(term);
        }
    }
    if (terms.isEmpty() && scans.isEmpty())
        return std::nullopt;
    const QByteArray match = terms.join(" AND ");

    const std::lock_guard lock(m_mutex);
    QString why;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ensureOpen() || m_completeGeneration != m_generation)
            return std::nullopt;
        QList<QUuid> ids;
        const Outcome outcome = findCandidates(match, scans, ids, &why);
        if (outcome == Outcome::Done) {
            for (const QUuid &id : std::as_const(m_unstored))
                ids.append(id);
            // Each once.
            std::sort(ids.begin(), ids.end(), [](const QUuid &a, const QUuid &b) { return uuidText(a) < uuidText(b); });
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            return ids;
        }
        if (outcome == Outcome::Unavailable) {
            note(outcome, why);
            return std::nullopt;
        }
        discard(why);
    }
    return std::nullopt;
}

} // namespace tovra
