/*
 * Checks the secret store against a running keyring from both of its sides: what goes in through
 * m_secrets is read back with libsecret directly, and items it would not write itself are planted
 * the same way. The tests share one keyring, so init() empties both schemas used here before each
 * of them. The system log is captured as well, because failures must be reported there and quiet
 * operations must leave it empty. The test that locks the keyring has to unlock it again before it
 * checks anything, or the tests after it would find it locked.
 */
#include "platform/secretservicestore.h"
#include "testsupport.h"

#include <QTest>

#include <functional>
#include <thread>
#include <vector>

// The key of the login keyring only goes to gnome-keyring's own unlock call.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

using namespace tovra;

namespace {

// The password that run-with-daemons.sh gives the login keyring.
const char *const keyringPassword = "throwaway-test-password";

// The schema as the secretstore stores it, written out again so that the stored form is checked
// rather than taken from the code under test.
const SecretSchema schema = {
    "jp.co.kelb.Tovra",
    SECRET_SCHEMA_NONE,
    {
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// Another program's items with the same attribute name.
const SecretSchema otherSchema = {
    "org.example.Other",
    SECRET_SCHEMA_NONE,
    {
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// Owns the error a GLib call may hand back and frees it with the scope. Copying is off because two
// owners would free the same error twice. GLib expects the pointer behind out() to be null before
// a call, so an object that already holds an error must not be passed again.
class Error
{
public:
    Error() = default;
    Error(const Error &) = delete;
    Error &operator=(const Error &) = delete;
    // Does nothing when no error was set.
    ~Error() { g_clear_error(&m_error); }
    GError **out() { return &m_error; }
    bool isSet() const { return m_error; }
    QByteArray message() const { return m_error ? QByteArray(m_error->message) : QByteArray(); }

private:
    GError *m_error = nullptr;
};

// Holds copies only, so it stays good after the libsecret objects are released.
struct StoredItem
{
    QString label;
    QString account;
    QByteArray data;
};

// Takes the length from the value instead of looking for a terminator, so bytes after a NUL are
// kept. The data belongs to the value, and the QByteArray copies it.
QByteArray valueBytes(SecretValue *value)
{
    gsize length = 0;
    const gchar *data = secret_value_get(value, &length);
    return QByteArray(data, static_cast<qsizetype>(length));
}

// Every item of the secretstore's schema for the account (or, with no account, all of them), read
// straight from the service, secrets included. Fails the test on an error.
QList<StoredItem> storedItems(const QByteArray &account = QByteArray())
{
    Error error;
    // The list of attributes ends at the null pointer; with no attribute in it, the schema alone
    // decides what matches. Only a null account means "all": an empty but non-null one searches
    // for the empty name. Without SECRET_SEARCH_ALL a single match would come back, and duplicates
    // would go unseen.
    GList *found = account.isNull()
        ? secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, error.out(), nullptr)
        : secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, error.out(), "account", account.constData(),
                                      nullptr);
    // QVERIFY2 leaves its function with a plain return, which a function returning a list can't
    // contain, so it stands in a lambda. The test is marked as failed and the code below still
    // runs.
    [&] { QVERIFY2(!error.isSet(), error.message().constData()); }();
    QList<StoredItem> items;
    for (GList *node = found; node; node = node->next) {
        auto *item = static_cast<SecretRetrievable *>(node->data);
        StoredItem stored;
        // The label is a new string that the caller has to free.
        gchar *label = secret_retrievable_get_label(item);
        stored.label = QString::fromUtf8(label);
        g_free(label);
        // The table comes with a reference of its own. The account text belongs to the table and
        // so is copied before the table is released.
        GHashTable *attributes = secret_retrievable_get_attributes(item);
        stored.account = QString::fromUtf8(static_cast<const char *>(g_hash_table_lookup(attributes, "account")));
        g_hash_table_unref(attributes);
        Error secretError;
        // An item whose secret can't be read stays in the list with empty data, so the count of
        // items remains right.
        if (SecretValue *value = secret_retrievable_retrieve_secret_sync(item, nullptr, secretError.out())) {
            stored.data = valueBytes(value);
            secret_value_unref(value);
        }
        items.append(stored);
    }
    // Frees the list and drops the reference to each item; an empty search gives a null list,
    // which is allowed.
    g_list_free_full(found, g_object_unref);
    return items;
}

// Writes past the store under test, for bytes and schemas it would not produce itself.
bool storeRaw(const SecretSchema &itemSchema, const QByteArray &account, const QByteArray &bytes)
{
    SecretValue *value = secret_value_new(bytes.constData(), bytes.size(), "text/plain");
    Error error;
    const bool stored = secret_password_store_binary_sync(&itemSchema, SECRET_COLLECTION_DEFAULT, "raw", value, nullptr,
                                                          error.out(), "account", account.constData(), nullptr);
    // Creating the value gave this function its own reference, which it drops whether or not the
    // storing worked.
    secret_value_unref(value);
    return stored && !error.isSet();
}

// With no attributes named, the call removes whatever has this schema. Its result is false also
// when there was nothing to remove, so it is ignored, and init() counts the items instead.
void clearSchema(const SecretSchema &itemSchema)
{
    Error error;
    secret_password_clear_sync(&itemSchema, nullptr, error.out(), nullptr);
}

GDBusProxy *proxyOf(gpointer object)
{
    // SecretService and SecretCollection are GDBusProxy subclasses (GObject single inheritance).
    return reinterpret_cast<GDBusProxy *>(object);
}

// Delete stands for set() with no value, not for remove().
enum class Change { Store, Delete };

} // namespace

Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(std::optional<QString>)

class TestSecretServiceStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void storedTextReadsBack_data();
    void storedTextReadsBack();
    void secondSetReplacesTheFirst_data();
    void secondSetReplacesTheFirst();
    void absentValueDeletesTheItem();
    void absentValueWithoutAnItemChangesNothing();
    void accountsAreIndependent_data();
    void accountsAreIndependent();
    void removeTakesTheItemAway();
    void dataThatIsNotUTF8ReadsAsNothing();
    void itemsOfOtherProgramsAreLeftAlone();
    void lockedCollectionFailsWithoutRevealingTheValue_data();
    void lockedCollectionFailsWithoutRevealingTheValue();
    void callsFromSeveralThreads();

private:
    bool lockDefaultCollection();
    bool unlockDefaultCollection();

    // Both are references owned by this class, taken in initTestCase() and null until then.
    SecretService *m_service = nullptr;
    SecretCollection *m_collection = nullptr;
    // One store for all tests, used from several threads at once in the last one.
    SecretServiceStore m_secrets;
    test::SystemLogCapture m_log;
};

void TestSecretServiceStore::initTestCase()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_KEYRING", "gnome-keyring-daemon");

    Error error;
    // The open session is needed later: unlocking encodes the keyring's password for it.
    m_service = secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr,
        error.out());
    QVERIFY2(m_service, error.message().constData());
    m_collection = secret_collection_for_alias_sync(m_service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                    nullptr, error.out());
    // A missing alias gives null without setting an error, hence a message of its own.
    QVERIFY2(m_collection, "the keyring has no default collection");
    QVERIFY(!secret_collection_get_locked(m_collection));
}

void TestSecretServiceStore::cleanupTestCase()
{
    // Still null when the setup stopped early, and g_object_unref must not be given null.
    if (m_collection)
        g_object_unref(m_collection);
    if (m_service)
        g_object_unref(m_service);
}

void TestSecretServiceStore::init()
{
    clearSchema(schema);
    clearSchema(otherSchema);
    // clearSchema() reports nothing, so this is where a keyring that could not be emptied shows
    // up.
    QCOMPARE(storedItems().size(), 0);
    // Drops lines left by the previous test, so each test sees only its own.
    m_log.take();
}

bool TestSecretServiceStore::lockDefaultCollection()
{
    // The list only borrows the collection, so freeing the list leaves the reference in
    // m_collection alone.
    GList *objects = g_list_append(nullptr, m_collection);
    Error error;
    // Returns the number of objects locked, so zero counts as failure even when no error was set.
    const bool locked = secret_service_lock_sync(m_service, objects, nullptr, nullptr, error.out());
    g_list_free(objects);
    return locked && !error.isSet();
}

// Unlocking through the Secret Service would ask the user in a prompt; gnome-keyring takes the
// keyring's password directly on its own interface.
bool TestSecretServiceStore::unlockDefaultCollection()
{
    const QByteArray password(keyringPassword);
    SecretValue *master = secret_value_new(password.constData(), password.size(), "text/plain");
    // The encoded form holds its own copy of the password, so the value can be released right
    // away. A null result means that it could not be encoded.
    GVariant *encoded = secret_service_encode_dbus_secret(m_service, master);
    secret_value_unref(master);
    if (!encoded)
        return false;
    Error error;
    // The arguments are the path of the collection to unlock and the encoded password. A null
    // reply means the call failed, with the reason in error.
    GVariant *reply = g_dbus_proxy_call_sync(
        proxyOf(m_service), "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface.UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(proxyOf(m_collection)), encoded),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out());
    if (reply)
        g_variant_unref(reply);
    return reply && !error.isSet();
}

void TestSecretServiceStore::storedTextReadsBack_data()
{
    QTest::addColumn<QString>("value");

    QTest::newRow("ASCII") << QStringLiteral("sk-test-0123456789abcdef");
    // Empty text is a value like any other and has to come back as present, not as "no item".
    QTest::newRow("empty") << QString();
    QTest::newRow("non-ASCII") << QStringLiteral("会議の鍵 — café 🎤");
    QTest::newRow("line feeds and spaces") << QStringLiteral("  first\nsecond\n");
    // Handling the value as a C string would cut it down to "before".
    QTest::newRow("NUL character") << QString(QStringLiteral("before") + QChar(0) + QStringLiteral("after"));
    // A decoder that takes the leading U+FEFF for an encoding mark would drop it and give back
    // only "text".
    QTest::newRow("byte-order mark first") << QString(QChar(0xFEFF) + QStringLiteral("text"));
    // Each of these characters takes three bytes in UTF-8, so the stored secret is 24576 bytes
    // long.
    QTest::newRow("long") << QString(8192, u'鍵');
}

void TestSecretServiceStore::storedTextReadsBack()
{
    QFETCH(QString, value);
    const QString account = QStringLiteral("openai-api-key");

    QCOMPARE(m_secrets.get(account), std::nullopt);
    QVERIFY(m_secrets.set(value, account));

    const std::optional<QString> read = m_secrets.get(account);
    QVERIFY(read.has_value());
    QCOMPARE(*read, value);

    // A round trip alone would also pass with an odd but symmetric encoding, so the item is read
    // from the keyring too: plain UTF-8 bytes, the account as attribute, and a label made from it.
    const QList<StoredItem> items = storedItems(account.toUtf8());
    QCOMPARE(items.size(), 1);
    QCOMPARE(items[0].data, value.toUtf8());
    QCOMPARE(items[0].account, account);
    QCOMPARE(items[0].label, QStringLiteral("Tovra: openai-api-key"));
    // Covers the first lookup as well: asking for an account with no item is not worth a log line.
    QCOMPARE(m_log.take(), QStringList());
}

void TestSecretServiceStore::secondSetReplacesTheFirst_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");

    QTest::newRow("text, then other text") << QStringLiteral("old-key") << QStringLiteral("新しい鍵");
    QTest::newRow("text, then empty") << QStringLiteral("old-key") << QString();
    QTest::newRow("empty, then text") << QString() << QStringLiteral("new-key");
    QTest::newRow("same text twice") << QStringLiteral("same") << QStringLiteral("same");
}

void TestSecretServiceStore::secondSetReplacesTheFirst()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    const QString account = QStringLiteral("calendar-refresh-token");

    QVERIFY(m_secrets.set(first, account));
    QVERIFY(m_secrets.set(second, account));

    QCOMPARE(m_secrets.get(account), std::optional<QString>(second));
    // Searches all accounts, so a second item would be seen even if it had been filed under
    // another name.
    const QList<StoredItem> items = storedItems();
    QCOMPARE(items.size(), 1);
    QCOMPARE(items[0].data, second.toUtf8());
}

void TestSecretServiceStore::absentValueDeletesTheItem()
{
    const QString account = QStringLiteral("deepgram-api-key");
    const QString other = QStringLiteral("anthropic-api-key");
    // Starts from an item holding empty text, which shows the difference: QString() is stored,
    // while std::nullopt below takes the item away.
    QVERIFY(m_secrets.set(QString(), account));
    QVERIFY(m_secrets.set(QStringLiteral("keep me"), other));

    QVERIFY(m_secrets.set(std::nullopt, account));

    QCOMPARE(m_secrets.get(account), std::nullopt);
    QCOMPARE(storedItems(account.toUtf8()).size(), 0);
    QCOMPARE(m_secrets.get(other), std::optional<QString>(QStringLiteral("keep me")));
    QCOMPARE(m_log.take(), QStringList());
}

void TestSecretServiceStore::absentValueWithoutAnItemChangesNothing()
{
    const QString other = QStringLiteral("anthropic-api-key");
    QVERIFY(m_secrets.set(QStringLiteral("keep me"), other));

    // Deleting what isn't there counts as success, since the wanted state already holds.
    QVERIFY(m_secrets.set(std::nullopt, QStringLiteral("never-stored")));

    const QList<StoredItem> items = storedItems();
    QCOMPARE(items.size(), 1);
    QCOMPARE(items[0].account, other);
    QCOMPARE(m_log.take(), QStringList());
}

void TestSecretServiceStore::accountsAreIndependent_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");

    QTest::newRow("different names") << QStringLiteral("openai-api-key") << QStringLiteral("gemini-api-key");
    // Names must match exactly, in case and in full length; a looser match would let the second
    // value overwrite or hide the first.
    QTest::newRow("case differs") << QStringLiteral("key") << QStringLiteral("Key");
    QTest::newRow("one is a prefix") << QStringLiteral("key") << QStringLiteral("key-2");
    QTest::newRow("non-ASCII names") << QStringLiteral("会議") << QStringLiteral("会議メモ");
}

void TestSecretServiceStore::accountsAreIndependent()
{
    QFETCH(QString, first);
    QFETCH(QString, second);

    QVERIFY(m_secrets.set(QStringLiteral("value one"), first));
    QVERIFY(m_secrets.set(QStringLiteral("value two"), second));
    QCOMPARE(m_secrets.get(first), std::optional<QString>(QStringLiteral("value one")));
    QCOMPARE(m_secrets.get(second), std::optional<QString>(QStringLiteral("value two")));

    // Checked after both values were read, so that removing one account is shown to leave its near
    // namesake in place.
    m_secrets.remove(first);
    QCOMPARE(m_secrets.get(first), std::nullopt);
    QCOMPARE(m_secrets.get(second), std::optional<QString>(QStringLiteral("value two")));
}

void TestSecretServiceStore::removeTakesTheItemAway()
{
    const QString account = QStringLiteral("openai-api-key");
    QVERIFY(m_secrets.set(QStringLiteral("to be removed"), account));

    m_secrets.remove(account);
    QCOMPARE(m_secrets.get(account), std::nullopt);
    QCOMPARE(storedItems().size(), 0);

    // Removing again, with nothing there, is quiet.
    m_secrets.remove(account);
    QCOMPARE(m_log.take(), QStringList());
}

void TestSecretServiceStore::dataThatIsNotUTF8ReadsAsNothing()
{
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The item has to read as nothing, not
    // as text with replacement characters in it.
    QVERIFY(storeRaw(schema, "broken", QByteArray("valid start \xff\xfe end")));
    QCOMPARE(m_secrets.get(QStringLiteral("broken")), std::nullopt);
}

void TestSecretServiceStore::itemsOfOtherProgramsAreLeftAlone()
{
    // The account name is the one used below, so only the schema keeps the two programs' items
    // apart.
    QVERIFY(storeRaw(otherSchema, "shared-name", "another program's secret"));

    QCOMPARE(m_secrets.get(QStringLiteral("shared-name")), std::nullopt);
    QVERIFY(m_secrets.set(std::nullopt, QStringLiteral("shared-name")));
    m_secrets.remove(QStringLiteral("shared-name"));

    Error error;
    gchar *left = secret_password_lookup_sync(&otherSchema, nullptr, error.out(), "account", "shared-name", nullptr);
    // If the item had been deleted, left would be null; QByteArray turns that into an empty array,
    // and the comparison fails without a crash.
    QCOMPARE(QByteArray(left), QByteArray("another program's secret"));
    // Wipes the memory of the password before freeing it.
    secret_password_free(left);
}

void TestSecretServiceStore::lockedCollectionFailsWithoutRevealingTheValue_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("itemBefore");

    // Deleting with nothing stored counts as success in the tests above, so the delete row needs
    // an item that the lock can protect.
    QTest::newRow("store a new item") << Change::Store << false;
    QTest::newRow("replace an item") << Change::Store << true;
    QTest::newRow("delete an item") << Change::Delete << true;
}

void TestSecretServiceStore::lockedCollectionFailsWithoutRevealingTheValue()
{
    QFETCH(Change, change);
    QFETCH(bool, itemBefore);
    const QString account = QStringLiteral("locked-account");
    const QString earlierSecret = QStringLiteral("earlier-secret-4711");
    const QString newSecret = QStringLiteral("新しい秘密-0815");

    // Has to happen while the keyring is still open; the log is emptied afterwards so that only
    // the locked call can add to it.
    if (itemBefore)
        QVERIFY(m_secrets.set(earlierSecret, account));
    m_log.take();

    QVERIFY(lockDefaultCollection());
    bool result = true;
    if (change == Change::Store)
        result = m_secrets.set(newSecret, account);
    else
        result = m_secrets.set(std::nullopt, account);
    // The log is taken and the keyring unlocked before any result is checked. A failing check
    // leaves the function at once, and the keyring would then stay locked for the following tests.
    const QStringList lines = m_log.take();
    QVERIFY(unlockDefaultCollection());

    QVERIFY(!result);
    // One line for one failed call, with the account and a reason after the prefix.
    QCOMPARE(lines.size(), 1);
    const QString prefix = change == Change::Store
        ? QStringLiteral("OVDBG SecretService: 保存に失敗 account=locked-account: ")
        : QStringLiteral("OVDBG SecretService: 削除に失敗 account=locked-account: ");
    QVERIFY2(lines[0].startsWith(prefix), qPrintable(lines[0]));
    QVERIFY2(lines[0].size() > prefix.size(), "the line gives no reason");
    // Both values are looked for, since a failed replacement could give away the old one as well
    // as the new one.
    QVERIFY(!lines[0].contains(newSecret));
    QVERIFY(!lines[0].contains(earlierSecret));

    // The keyring is as it was, and nothing went anywhere else.
    const QList<StoredItem> items = storedItems();
    // Also catches a new item stored in spite of the reported failure, or an old one lost to a
    // half-done replacement.
    QCOMPARE(items.size(), itemBefore ? 1 : 0);
    if (itemBefore)
        QCOMPARE(items[0].data, earlierSecret.toUtf8());
}

void TestSecretServiceStore::callsFromSeveralThreads()
{
    constexpr int threadCount = 4;
    std::vector<std::thread> threads;
    // One counter for each thread, and the vector keeps its size while they run, so no two threads
    // write to the same element and no lock is needed.
    std::vector<int> good(threadCount, 0);
    for (int t = 0; t < threadCount; ++t) {
        // The index is captured by value, because the loop goes on changing its own while the
        // thread runs.
        threads.emplace_back([this, t, &good] {
            const QString account = QStringLiteral("thread-%1").arg(t);
            for (int round = 0; round < 5; ++round) {
                const QString value = QStringLiteral("value %1/%2").arg(t).arg(round);
                // Each thread keeps to its own account, so it must read back exactly what it has
                // just written. An absent value compares unequal and is not counted.
                if (m_secrets.set(value, account) && m_secrets.get(account) == value)
                    ++good[t];
            }
        });
    }
    // The counters may be read only after the joins, and destroying a thread that was not joined
    // would end the program.
    for (std::thread &thread : threads)
        thread.join();

    QCOMPARE(good, std::vector<int>(threadCount, 5));
    // Twenty writes to four accounts leave four items, as later rounds replace the earlier ones.
    QCOMPARE(storedItems().size(), threadCount);
}

QTEST_GUILESS_MAIN(TestSecretServiceStore)
#include "tst_secretservicestore.moc"
