/*
 * Turns a backend, a role's model, the settings and a stored key into an LLM provider, and checks
 * the result or the reason why there is none. The factory gets a secret store and local backends
 * that record what it asks of them; made() and reasonOf() run its tasks to their end, and
 * describe() reduces a provider to plain strings that a table row can hold. Two tests go further
 * and let the provider send a request to a local HTTP server. The tests share one network manager,
 * a runtime directory set before the first test and a log capture that is emptied before each row.
 */
#include "core/services/secretstore.h"
#include "core/settings/appsettings.h"
#include "core/settings/backendtable.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "llm/anthropicprovider.h"
#include "llm/geminiprovider.h"
#include "llm/llmproviderfactory.h"
#include "llm/localbackends.h"
#include "llm/openaicompatibleprovider.h"
#include "llm/providerregistry.h"
#include "localhttpserver.h"
#include "platform/secretservicestore.h"
#include "platform/unavailableondevicemodel.h"
#include "providertesting.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <mutex>

using namespace tovra;
using namespace tovra::test;

// Test table columns hold their values as meta types, which is how these two types can be added as
// columns and fetched again.
Q_DECLARE_METATYPE(AIBackend)
Q_DECLARE_METATYPE(ContextBudget)

namespace {

// Rows that name no local model expect this identifier back, so it has to equal the default of the
// local model's setting.
const QString kDefaultLocal = QStringLiteral("mlx-community/Qwen3.5-4B-MLX-4bit");

// A secretstore that remembers which accounts were read, and on which threads.
class RecordingSecretStore final : public SecretStore
{
public:
    // The read is noted before the lookup, so asking for an account without a key counts as a read
    // too. A missing account gives nullopt and not an empty string.
    std::optional<QString> get(const QString &account) override
    {
        // The factory reads keys away from the main thread, so the lists are appended to under a
        // lock.
        const std::lock_guard lock(mutex);
        reads.append(account);
        threads.append(QThread::currentThread());
        if (!items.contains(account))
            return std::nullopt;
        return items.value(account);
    }
    // Setting nullopt deletes the entry, so a later get() finds nothing, just as after remove().
    bool set(const std::optional<QString> &value, const QString &account) override
    {
        if (value)
            items.insert(account, *value);
        else
            items.remove(account);
        return true;
    }
    void remove(const QString &account) override { items.remove(account); }

    std::mutex mutex;
    QMap<QString, QString> items;
    // Kept in call order with repeats and misses, so comparing the whole list also catches a read
    // too many.
    QStringList reads;
    // One entry for each entry of reads, at the same index.
    QList<QThread *> threads;
};

// The real keyring behind a store that remembers the threads its reads ran on.
class ThreadNotingSecretStore final : public SecretStore
{
public:
    // Holds a reference only: the inner store must outlive this one.
    explicit ThreadNotingSecretStore(SecretStore &inner)
        : m_inner(inner)
    {}
    std::optional<QString> get(const QString &account) override
    {
        {
            // The lock covers just the note and is released before the inner read, which may wait
            // for the keyring. Held longer, it would make parallel reads queue up.
            const std::lock_guard lock(mutex);
            threads.append(QThread::currentThread());
        }
        return m_inner.get(account);
    }
    bool set(const std::optional<QString> &value, const QString &account) override
    {
        return m_inner.set(value, account);
    }
    void remove(const QString &account) override { m_inner.remove(account); }

    std::mutex mutex;
    // One entry per read, so its size also tells how many reads the factory made.
    QList<QThread *> threads;

private:
    SecretStore &m_inner;
};

// The provider the factory makes, once its task has read the key.
std::unique_ptr<LLMProvider> made(const LLMProviderFactory &factory, AIBackend backend, const QString &model,
                                  const AppSettings &settings)
{
    // make() gives a task, because the key is read elsewhere. spinUntil() keeps the main thread
    // turning until the task is done, or gives up.
    auto probe = startTask(factory.make(backend, model, settings));
    // The order matters: error and value mean something only once the task is done. Giving up, an
    // error and a missing value all end as nullptr, which callers check for or see as an empty
    // description.
    if (!spinUntil([&] { return probe->done; }) || probe->error || !probe->value)
        return nullptr;
    // A unique_ptr cannot be copied, so it is moved out of the probe, which is not used again.
    return std::move(*probe->value);
}

// The factory's answer as the live services ask it: the key, when one decides, read first.
std::optional<QString> reasonOf(const LLMProviderFactory &factory, AIBackend backend, const QString &model,
                                const AppSettings &settings)
{
    // The factory names an account only when a key decides the answer. For an empty one no read is
    // started and stored stays false.
    const QString account = factory.keyToCheck(backend, model, settings);
    bool stored = false;
    if (!account.isEmpty()) {
        auto probe = startTask(factory.hasKey(account));
        // Returned as if it were a reason: nullopt would mean "available" and let a read that
        // hangs or fails pass for a good answer. This text equals no expected one.
        if (!spinUntil([&] { return probe->done; }) || probe->error || !probe->value)
            return QStringLiteral("(no answer about the key)");
        stored = *probe->value;
    }
    return factory.unavailableReason(backend, model, settings, stored);
}

// An empty list passes, so a test that needs a read to have happened has to check that apart, by
// the accounts or the number of reads.
bool offTheMainThread(const QList<QThread *> &threads)
{
    return std::none_of(threads.begin(), threads.end(),
                        [](QThread *thread) { return thread == QCoreApplication::instance()->thread(); });
}

// Stands for the on-device and the local model's providers, which run elsewhere.
class FakeProvider final : public LLMProvider
{
public:
    FakeProvider(QString kind, QString modelID = {})
        : kind(std::move(kind))
        , modelID(std::move(modelID))
    {}
    TextStream stream(const QString &, const QString &) const override
    {
        // The producer returns at once, so this stream ends without a piece or an error.
        return TextStream::start([](TextStream::Writer) { return nothing(); });
    }
    // answer() takes the text by value, so the coroutine holds its own copy and does not depend on
    // this provider staying alive.
    Task<QString> complete(QString, QString) const override { return answer(kind); }

    const QString kind;
    const QString modelID;

private:
    static Task<void> nothing() { co_return; }
    static Task<QString> answer(QString text) { co_return text; }
};

// Answers from plain fields that a test sets beforehand, and counts or lists the calls, so a test
// can also prove that something was not asked.
class FakeLocalBackends final : public LocalBackends
{
public:
    std::unique_ptr<LLMProvider> onDeviceProvider() override
    {
        return std::make_unique<FakeProvider>(QStringLiteral("onDevice"));
    }
    std::unique_ptr<LLMProvider> localProvider(const QString &modelID) override
    {
        return std::make_unique<FakeProvider>(QStringLiteral("local"), modelID);
    }
    OnDeviceAvailability onDeviceAvailability() const override { return onDevice; }
    QString modelCacheDirectory() const override
    {
        ++cacheAsks;
        return cacheDirectory;
    }
    // Notes the model and finishes. No file is written and no list changed, so the model is still
    // missing at the next call, which then asks for the download again.
    Task<void> download(QString modelID) override
    {
        downloads.append(modelID);
        co_return;
    }

    // Available unless a test says otherwise; unavailableReasons puts the shipped model's answer
    // here.
    OnDeviceAvailability onDevice{true, {}};
    QString cacheDirectory;
    // Mutable because modelCacheDirectory() is const and still has to count.
    mutable int cacheAsks = 0;
    QStringList downloads;
};

// What the tests compare of a provider, whatever its class. A field that a kind of provider does
// not have stays empty.
struct Built
{
    QString kind;
    QString model;
    QString base; // base URL, endpoint or models base
    QString key;
};

// Tries the known classes in turn. A dynamic_cast of null gives null, so a provider that could not
// be made falls through to the end and comes out with an empty kind.
Built describe(const LLMProvider *provider)
{
    if (const auto *p = dynamic_cast<const OpenAICompatibleProvider *>(provider))
        return {QStringLiteral("openAICompatible"), p->model(), p->baseURL(), p->apiKey()};
    if (const auto *p = dynamic_cast<const AnthropicProvider *>(provider))
        return {QStringLiteral("anthropic"), p->model(), p->endpoint().toString(), p->apiKey()};
    if (const auto *p = dynamic_cast<const GeminiProvider *>(provider))
        return {QStringLiteral("gemini"), p->model(), p->base(), p->apiKey()};
    // The fakes have no address and no key, so on-device and local rows expect both to be empty.
    if (const auto *p = dynamic_cast<const FakeProvider *>(provider))
        return {p->kind, p->modelID, {}, {}};
    return {};
}

// QFile does not create directories, so the path is made first. The helper returns void because
// QVERIFY leaves a function by a plain return.
void writeFile(const QString &path, qsizetype bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(bytes, 'x'));
}

} // namespace

// Each test builds its own settings, store, backends and factory; the members below are what lasts
// across tests.
class TestProviderFactory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void backendRows_data();
    void backendRows();
    void eachRowHasOneProvider();
    void factoryTable_data();
    void factoryTable();
    void modelFolderName();
    void settingsAndKeysApplyToTheNextCall();
    void keysFromTheKeyringOffTheMainThread();
    void openAIWithoutKeySendsNoAuthorization();
    void keysWithoutSurroundingBlanks_data();
    void keysWithoutSurroundingBlanks();
    void compatibleWithoutBaseIsNotConfigured();
    void unavailableReasons_data();
    void unavailableReasons();
    void compatibleServerReasons();

private:
    QTemporaryDir m_runtime;
    // Factories and the providers they make use it by reference, so it lives as long as the test
    // object and not within one test.
    QNetworkAccessManager m_network;
    test::SystemLogCapture m_log;
};

// Runs once, before the first test, so code that follows XDG_RUNTIME_DIR lands in a directory that
// is deleted together with the test object.
void TestProviderFactory::initTestCase()
{
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
}

void TestProviderFactory::init()
{
    // Throws away what earlier rows logged. factoryTable and unavailableReasons compare the whole
    // log, so one line left over would fail them.
    m_log.take();
}

// The raw values, accounts and setting keys are stored formats: settings files and keyrings
// already hold them. Changing one here to match changed code means that existing entries under the
// old name are no longer found.
void TestProviderFactory::backendRows_data()
{
    QTest::addColumn<AIBackend>("backend");
    QTest::addColumn<QString>("raw"); // as the settings files hold it
    QTest::addColumn<QString>("account"); // empty: none
    QTest::addColumn<QString>("modelKey"); // the key of its model setting; empty: none
    QTest::addColumn<ContextBudget>("budget");
    QTest::addColumn<QString>("kind"); // of the provider the factory makes (the local model on disk)
    QTest::addColumn<QString>("english"); // its name in English

    QTest::newRow("on-device") << AIBackend::OnDevice << QStringLiteral("appleOnDevice") << QString() << QString()
                               << ContextBudget::OnDeviceWindow << QStringLiteral("onDevice")
                               << QStringLiteral("On-device model (not available on Linux)");
    QTest::newRow("local model") << AIBackend::LocalModel << QStringLiteral("mlxLocal") << QString()
                                 << QStringLiteral("settings.mlxModel") << ContextBudget::Server
                                 << QStringLiteral("local")
                                 << QStringLiteral("Local model (downloaded in the app; cannot run in this build)");
    QTest::newRow("OpenAI") << AIBackend::OpenAIAPI << QStringLiteral("openAIAPI") << QStringLiteral("api.openai")
                            << QStringLiteral("settings.gptModel") << ContextBudget::Hosted
                            << QStringLiteral("openAICompatible") << QStringLiteral("OpenAI API (GPT)");
    QTest::newRow("Anthropic") << AIBackend::AnthropicAPI << QStringLiteral("anthropicAPI")
                               << QStringLiteral("api.anthropic") << QStringLiteral("settings.anthropicModel")
                               << ContextBudget::Hosted << QStringLiteral("anthropic")
                               << QStringLiteral("Anthropic API (Claude)");
    QTest::newRow("Gemini") << AIBackend::GeminiAPI << QStringLiteral("geminiAPI") << QStringLiteral("api.gemini")
                            << QStringLiteral("settings.geminiModel") << ContextBudget::Hosted
                            << QStringLiteral("gemini") << QStringLiteral("Google Gemini API");
    QTest::newRow("OpenAI-compatible") << AIBackend::OpenAICompatible << QStringLiteral("openAICompatible")
                                       << QStringLiteral("openai.apiKey") << QStringLiteral("settings.apiModel")
                                       << ContextBudget::Server << QStringLiteral("openAICompatible")
                                       << QStringLiteral("OpenAI compatible / local (Ollama etc.)");
}

// Each backend is one row of the table, complete and as the settings, the keyring and the chat
// know it: its stored text, its key's account, its model setting, its budget class and a factory
// that makes its provider. The rows follow the stored options, one row each.
void TestProviderFactory::backendRows()
{
    QFETCH(AIBackend, backend);
    QFETCH(QString, raw);
    QFETCH(QString, account);
    QFETCH(QString, modelKey);
    QFETCH(ContextBudget, budget);
    QFETCH(QString, kind);
    QFETCH(QString, english);

    QCOMPARE(BackendTable::rows().size(), allCases<AIBackend>().size());
    // The list is compared in order, so a row that is doubled or swapped shows up even when the
    // number of rows is right.
    QList<AIBackend> order;
    for (const BackendDescriptor &each : BackendTable::rows())
        order << each.id;
    QCOMPARE(order, allCases<AIBackend>());

    const BackendDescriptor &row = BackendTable::of(backend);
    QCOMPARE(row.id, backend);
    QCOMPARE(row.rawValue(), raw);
    // The way back: the stored text has to lead to this same backend, or a saved choice would not
    // survive a restart.
    QCOMPARE(optionFromRawValue<AIBackend>(raw), std::optional(backend));
    QCOMPARE(QString::fromLatin1(row.account), account);
    // The settings read through to this store and do not copy it: the list of downloaded models is
    // written to it further down, after settings was built, and still counts.
    auto defaults = SettingsStore::inMemory();
    AppSettings settings(*defaults);
    // Null for a backend without a model setting, such as the on-device one, and then compared as
    // an empty key.
    const AppSettings::TextSetting *own = settings.backendModel(backend);
    QCOMPARE(own ? own->key().toString() : QString(), modelKey);
    QCOMPARE(row.budget, budget);
    // A hosted API has all its section needs; the others have none of it.
    QCOMPARE(row.hosted, budget == ContextBudget::Hosted);
    const BackendProvider &maker = BackendProvider::of(backend);
    if (row.hosted) {
        QVERIFY(maker.host && maker.unavailable && !row.presets.isEmpty() && !row.keyCaption().isEmpty());
        // The model set by default has to be among the presets offered. own is not null here,
        // since each hosted row in the table names a model setting.
        QVERIFY(row.presets.contains(own->value()));
    }
    QVERIFY(!row.label().isEmpty());
    // The row was fetched while the catalogue was Japanese, so this also shows that label() looks
    // up its text at each call.
    QVERIFY(Catalogue::setEnglish(true));
    QCOMPARE(row.label(), english);
    QVERIFY(Catalogue::setEnglish(false));

    QTemporaryDir cache;
    // The local model counts as present only with data in its folder and its name in the list.
    // Without either, the factory would make the on-device provider and the kind "local" would not
    // match.
    writeFile(cache.filePath(LLMProviderFactory::modelFolderName(kDefaultLocal) + QStringLiteral("/blobs/0a")), 16);
    defaults->setStringList(QStringLiteral("settings.mlxDownloadedModelIDs"), {kDefaultLocal});
    settings.setAPIBaseURL(QStringLiteral("http://127.0.0.1:11434/v1"));
    RecordingSecretStore secretstore;
    FakeLocalBackends local;
    local.cacheDirectory = cache.path();
    const LLMProviderFactory factory(secretstore, m_network, local);
    QVERIFY(maker.make);
    // An empty model means that the role names none, so the backend's own setting decides.
    const std::unique_ptr<LLMProvider> provider = made(factory, backend, QString(), settings);
    QCOMPARE(describe(provider.get()).kind, kind);
    // Exactly one read of the row's own account, or no read at all for a backend without a key.
    QCOMPARE(secretstore.reads, account.isEmpty() ? QStringList() : QStringList{account});
}

// A provider registers itself under its row's raw value: a row without one, a raw value given
// twice or a name that is no row's is a backend the factory cannot make.
void TestProviderFactory::eachRowHasOneProvider()
{
    // Both lists are sorted because the order of registration carries no meaning. Sorting keeps
    // repeats, so a raw value given twice still makes a difference.
    QStringList raws;
    for (const BackendDescriptor &row : BackendTable::rows()) {
        raws << row.rawValue();
        QVERIFY2(BackendProvider::of(row.id).make, qPrintable(row.rawValue()));
    }
    QStringList registered = BackendProvider::registered();
    raws.sort();
    registered.sort();
    QCOMPARE(registered, raws);
}

void TestProviderFactory::factoryTable_data()
{
    QTest::addColumn<AIBackend>("backend");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("listed"); // the local model is in "settings.mlxDownloadedModelIDs"
    QTest::addColumn<QString>("folder"); // "data", "hidden only" or "none"
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("builtModel");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("keyReads");
    QTest::addColumn<bool>("fallsBack"); // log line and download of the local model

    const QString openAI = QStringLiteral("openAICompatible");
    const QStringList none;
    QTest::newRow("OpenAI, model from the setting")
        << AIBackend::OpenAIAPI << QString() << false << QStringLiteral("none") << openAI
        << QStringLiteral("gpt-4o-mini") << QStringLiteral("http://openai.test/v1") << QStringLiteral("k-openai")
        << QStringList{QStringLiteral("api.openai")} << false;
    QTest::newRow("OpenAI, the role's model")
        << AIBackend::OpenAIAPI << QStringLiteral("gpt-4.1") << false << QStringLiteral("none") << openAI
        << QStringLiteral("gpt-4.1") << QStringLiteral("http://openai.test/v1") << QStringLiteral("k-openai")
        << QStringList{QStringLiteral("api.openai")} << false;
    QTest::newRow("Anthropic, model from the setting")
        << AIBackend::AnthropicAPI << QString() << false << QStringLiteral("none") << QStringLiteral("anthropic")
        << QStringLiteral("claude-sonnet-4-5") << QStringLiteral("http://anthropic.test/v1/messages")
        << QStringLiteral("k-anthropic") << QStringList{QStringLiteral("api.anthropic")} << false;
    // The role's model goes into the provider as it was written; only a text that is blank
    // throughout counts as no model, as unavailableReasons shows.
    QTest::newRow("Anthropic, the role's model keeps its blanks")
        << AIBackend::AnthropicAPI << QStringLiteral(" opus ") << false << QStringLiteral("none")
        << QStringLiteral("anthropic") << QStringLiteral(" opus ")
        << QStringLiteral("http://anthropic.test/v1/messages") << QStringLiteral("k-anthropic")
        << QStringList{QStringLiteral("api.anthropic")} << false;
    QTest::newRow("Gemini, model from the setting")
        << AIBackend::GeminiAPI << QString() << false << QStringLiteral("none") << QStringLiteral("gemini")
        << QStringLiteral("gemini-2.5-flash") << QStringLiteral("http://gemini.test/v1beta/models/")
        << QStringLiteral("k-gemini") << QStringList{QStringLiteral("api.gemini")} << false;
    // The address keeps its blanks as well, so baseURL() gives back the setting's exact text.
    QTest::newRow("OpenAI-compatible server from the settings")
        << AIBackend::OpenAICompatible << QString() << false << QStringLiteral("none") << openAI
        << QStringLiteral("qwen3") << QStringLiteral(" http://127.0.0.1:11434/v1 ") << QStringLiteral("k-compatible")
        << QStringList{QStringLiteral("openai.apiKey")} << false;
    // Everything is prepared for the local model, which shows that the on-device backend ignores
    // it, along with the role's model name.
    QTest::newRow("on-device reads neither the Keychain nor the disk")
        << AIBackend::OnDevice << QStringLiteral("sonnet") << true << QStringLiteral("data")
        << QStringLiteral("onDevice") << QString() << QString() << QString() << none << false;
    // "sonnet" has no slash and so cannot be a repository identifier, which has the form
    // owner/name.
    QTest::newRow("local, a hosted model name means the setting's model")
        << AIBackend::LocalModel << QStringLiteral("sonnet") << true << QStringLiteral("data")
        << QStringLiteral("local") << kDefaultLocal << QString() << QString() << none << false;
    QTest::newRow("local, a repository identifier is used unchanged")
        << AIBackend::LocalModel << QStringLiteral("org/Model-8bit") << true << QStringLiteral("data")
        << QStringLiteral("local") << QStringLiteral("org/Model-8bit") << QString() << QString() << none << false;
    // This row and the next each lack one of the two conditions, so a factory that checked only
    // the list or only the folder would fail one of them.
    QTest::newRow("local, listed but its folder is gone")
        << AIBackend::LocalModel << QString() << true << QStringLiteral("none") << QStringLiteral("onDevice")
        << QString() << QString() << QString() << none << true;
    QTest::newRow("local, data on disk but not listed (interrupted download)")
        << AIBackend::LocalModel << QString() << false << QStringLiteral("data") << QStringLiteral("onDevice")
        << QString() << QString() << QString() << none << true;
    // A folder that exists and even holds 16 bytes is not enough when its only file is hidden.
    QTest::newRow("local, only hidden files in the folder")
        << AIBackend::LocalModel << QStringLiteral("org/Model-8bit") << true << QStringLiteral("hidden only")
        << QStringLiteral("onDevice") << QString() << QString() << QString() << none << true;
}

void TestProviderFactory::factoryTable()
{
    QFETCH(AIBackend, backend);
    QFETCH(QString, model);
    QFETCH(bool, listed);
    QFETCH(QString, folder);
    QFETCH(QString, kind);
    QFETCH(QString, builtModel);
    QFETCH(QString, base);
    QFETCH(QString, key);
    QFETCH(QStringList, keyReads);
    QFETCH(bool, fallsBack);

    // The same rule the factory is expected to follow: "org/Model-8bit" stands for itself, while
    // an empty name or "sonnet" means the default.
    const QString localID = model.contains(u'/') ? model : kDefaultLocal;
    QTemporaryDir cache;
    // The model hub's cache layout: files under blobs/, named from snapshots/.
    const QString modelFolder =
        cache.filePath(QStringLiteral("models--") + QString(localID).replace(u'/', QStringLiteral("--")));
    // The folder's name is put together by hand above, without modelFolderName(): "org/Model-8bit"
    // gives "models--org--Model-8bit". With "none" no folder is made at all.
    if (folder == u"data")
        writeFile(modelFolder + QStringLiteral("/blobs/0a1b2c"), 16);
    else if (folder == u"hidden only")
        writeFile(modelFolder + QStringLiteral("/.incomplete"), 16);

    auto defaults = SettingsStore::inMemory();
    // A second model stands first in the list, so the factory has to find the right entry and not
    // just any entry.
    if (listed)
        defaults->setStringList(QStringLiteral("settings.mlxDownloadedModelIDs"),
                                {QStringLiteral("other/model"), localID});
    AppSettings settings(*defaults);
    settings.setAPIBaseURL(QStringLiteral(" http://127.0.0.1:11434/v1 "));
    settings.setAPIModel(QStringLiteral("qwen3"));

    RecordingSecretStore secretstore;
    // Each account has a key of its own, so a key read from the wrong account shows in the
    // provider.
    secretstore.items = {{QStringLiteral("api.openai"), QStringLiteral("k-openai")},
                         {QStringLiteral("api.anthropic"), QStringLiteral("k-anthropic")},
                         {QStringLiteral("api.gemini"), QStringLiteral("k-gemini")},
                         {QStringLiteral("openai.apiKey"), QStringLiteral("k-compatible")}};
    FakeLocalBackends local;
    local.cacheDirectory = cache.path();
    // Replaces the vendors' public addresses by test names. Nothing is sent in this test, so the
    // names need not resolve.
    const LLMProviderFactory factory(secretstore, m_network, local,
                                     {{AIBackend::OpenAIAPI, QStringLiteral("http://openai.test")},
                                      {AIBackend::AnthropicAPI, QStringLiteral("http://anthropic.test/")},
                                      {AIBackend::GeminiAPI, QStringLiteral("http://gemini.test")}});

    const std::unique_ptr<LLMProvider> provider = made(factory, backend, model, settings);
    QVERIFY(provider);
    const Built built = describe(provider.get());
    QCOMPARE(built.kind, kind);
    QCOMPARE(built.model, builtModel);
    QCOMPARE(built.base, base);
    QCOMPARE(built.key, key);
    // Hosted backends read their one account; the on-device and local ones, fallback included,
    // read none.
    QCOMPARE(secretstore.reads, keyReads);
    // The keyring may keep a read waiting: never on the main thread.
    QVERIFY(offTheMainThread(secretstore.threads));
    // Asking for the cache directory would be the first step to the disk, so no question means no
    // access.
    if (backend == AIBackend::OnDevice)
        QCOMPARE(local.cacheAsks, 0);
    // The folder is measured only for a model in the list.
    if (backend == AIBackend::LocalModel && !listed)
        QCOMPARE(local.cacheAsks, 0);

    // The line ends with the model that was wanted, not with the on-device model that takes its
    // place.
    const QString logLine =
        QStringLiteral("OVDBG ローカルモデル未導入のためオンデバイスモデルで代替(DLをバックグラウンド開始): ")
        + localID;
    if (fallsBack) {
        // The provider is handed over without waiting for the download, so the test has to wait
        // until it has been asked for.
        QVERIFY(spinUntil([&] { return !local.downloads.isEmpty(); }));
        QCOMPARE(local.downloads, QStringList{localID});
        QCOMPARE(m_log.take(), QStringList{logLine});
    } else {
        // A download started by mistake might still be queued. The main thread's queue has to be
        // empty before an empty list proves anything.
        QVERIFY(spinUntil([] { return mainthread::pendingCount() == 0; }));
        QVERIFY(local.downloads.isEmpty());
        QVERIFY(m_log.take().isEmpty());
    }
    // Every call that finds the model missing starts the download again; the manager joins it.
    QCOMPARE(factory.effectiveBackend(backend, model, settings), fallsBack ? AIBackend::OnDevice : backend);
    // make() asked for the first download and effectiveBackend() just now for the second, hence 2
    // when the model is missing. In the other rows the count has to stay 0 even after the queue
    // has emptied.
    QVERIFY(
        spinUntil([&] { return local.downloads.size() == (fallsBack ? 2 : 0) && mainthread::pendingCount() == 0; }));
}

// Only the slash is replaced; the dot and the single hyphens stay. The name has to match the
// folder on disk exactly, or a downloaded model would count as missing.
void TestProviderFactory::modelFolderName()
{
    QCOMPARE(LLMProviderFactory::modelFolderName(kDefaultLocal),
             QStringLiteral("models--mlx-community--Qwen3.5-4B-MLX-4bit"));
}

void TestProviderFactory::settingsAndKeysApplyToTheNextCall()
{
    auto defaults = SettingsStore::inMemory();
    AppSettings settings(*defaults);
    RecordingSecretStore secretstore;
    FakeLocalBackends local;
    const LLMProviderFactory factory(secretstore, m_network, local);

    // The temporary provider lives until the end of this statement, and describe() copies its
    // strings, so nothing points into it afterwards.
    const Built before = describe(made(factory, AIBackend::GeminiAPI, QString(), settings).get());
    // Without hosts handed to the factory, the vendor's public address applies.
    QCOMPARE(before.base, QStringLiteral("https://generativelanguage.googleapis.com/v1beta/models/"));
    // A missing key does not stop the factory: the provider is made with an empty one.
    QCOMPARE(before.key, QString());

    // The same factory is used before and after the change, so a model or key it had kept from the
    // first call would show here.
    settings.backendModel(AIBackend::GeminiAPI)->set(QStringLiteral("gemini-3-pro"));
    secretstore.set(QStringLiteral("k-new"), QStringLiteral("api.gemini"));
    const Built after = describe(made(factory, AIBackend::GeminiAPI, QString(), settings).get());
    QCOMPARE(after.model, QStringLiteral("gemini-3-pro"));
    QCOMPARE(after.key, QStringLiteral("k-new"));
}

// With the desktop's keyring (gnome-keyring): each hosted backend's key as stored there, read on
// the thread pool; a key removed meanwhile is missing at the next provider and the request goes
// without one.
void TestProviderFactory::keysFromTheKeyringOffTheMainThread()
{
    TOVRA_REQUIRE_DAEMON("TOVRA_TEST_KEYRING", "gnome-keyring-daemon");
    LocalHTTPServer server;
    QVERIFY(server.listen());
    // Refuses every request, since what matters is the request's headers and the error made from
    // the answer.
    server.setHandler([](const LocalHTTPServer::Request &) {
        return LocalHTTPServer::answer(401, {}, R"({"error":{"message":"no"}})");
    });
    auto defaults = SettingsStore::inMemory();
    AppSettings settings(*defaults);
    // The compatible server's address already includes "/v1", while the OpenAI host below is given
    // without it and the provider adds it.
    settings.setAPIBaseURL(server.baseURL().toString() + QStringLiteral("/v1"));
    settings.setAPIModel(QStringLiteral("qwen3"));
    // Keys are written and removed through the keyring itself; only the factory goes through the
    // wrapper, so the noted threads are the factory's.
    SecretServiceStore keyring;
    ThreadNotingSecretStore secretstore(keyring);
    FakeLocalBackends local;
    const VendorHosts hosts{{AIBackend::OpenAIAPI, server.baseURL().toString()}};
    const LLMProviderFactory factory(secretstore, m_network, local, hosts);

    const QList<QPair<AIBackend, QString>> backends{{AIBackend::OpenAIAPI, QStringLiteral("api.openai")},
                                                    {AIBackend::AnthropicAPI, QStringLiteral("api.anthropic")},
                                                    {AIBackend::GeminiAPI, QStringLiteral("api.gemini")},
                                                    {AIBackend::OpenAICompatible, QStringLiteral("openai.apiKey")}};
    for (const auto &[backend, account] : backends) {
        // The account is part of the key, as in "sk-api.openai", so a mix-up between accounts
        // cannot go unnoticed.
        const QString key = QStringLiteral("sk-") + account;
        QVERIFY(keyring.set(key, account));
        const auto provider = made(factory, backend, QString(), settings);
        QVERIFY(provider);
        QCOMPARE(describe(provider.get()).key, key);
    }
    // Four providers, four reads: making a provider reads its key once.
    QCOMPARE(secretstore.threads.size(), backends.size());
    QVERIFY(offTheMainThread(secretstore.threads));

    // Removed behind the factory's back, so the next provider has an empty key only if the keyring
    // is asked again.
    keyring.remove(QStringLiteral("api.openai"));
    const auto provider = made(factory, AIBackend::OpenAIAPI, QString(), settings);
    QVERIFY(provider);
    QCOMPARE(describe(provider.get()).key, QString());
    auto probe = startTask(provider->complete(QStringLiteral("s"), QStringLiteral("u")));
    QVERIFY(spinUntil([&] { return probe->done; }));
    // The providers made in the loop sent nothing, so this is the only request. It also shows that
    // a 401 is not tried again.
    QCOMPARE(server.requests().size(), 1);
    // The header has to be missing altogether, not present with an empty key.
    QVERIFY(!server.requests().first().headers.contains("authorization"));
    const std::optional<APIError> error = errorAs<APIError>(probe->error);
    QVERIFY(error);
    QCOMPARE(error->status(), 401);
    // Asked again because the list now holds a fifth read, the one for the removed key.
    QVERIFY(offTheMainThread(secretstore.threads));
    // These entries are in a keyring outside this process and would outlast the test.
    for (const auto &[backend, account] : backends)
        keyring.remove(account);
}

void TestProviderFactory::openAIWithoutKeySendsNoAuthorization()
{
    LocalHTTPServer server;
    QVERIFY(server.listen());
    // Shaped like an OpenAI error, so the client has to pick the message out of the JSON.
    const QByteArray refusal = R"({"error":{"message":"You didn't provide an API key."}})";
    server.setHandler([&](const LocalHTTPServer::Request &) { return LocalHTTPServer::answer(401, {}, refusal); });
    auto defaults = SettingsStore::inMemory();
    AppSettings settings(*defaults);
    RecordingSecretStore secretstore;
    FakeLocalBackends local;
    // Sends the OpenAI backend to the local server, so the request can be looked at and no vendor
    // is called.
    const VendorHosts hosts{{AIBackend::OpenAIAPI, server.baseURL().toString()}};
    const LLMProviderFactory factory(secretstore, m_network, local, hosts);

    const auto provider = made(factory, AIBackend::OpenAIAPI, QString(), settings);
    QVERIFY(provider);
    auto probe = startTask(provider->complete(QStringLiteral("s"), QStringLiteral("u")));
    QVERIFY(spinUntil([&] { return probe->done; }));
    QCOMPARE(server.requests().size(), 1);
    // The host has no path; "/v1" and "/chat/completions" are both added on the way.
    QCOMPARE(server.requests().first().target, QByteArray("/v1/chat/completions"));
    QVERIFY(!server.requests().first().headers.contains("authorization"));
    const std::optional<APIError> error = errorAs<APIError>(probe->error);
    QVERIFY(error);
    QCOMPARE(error->status(), 401);
    QCOMPARE(error->client(), APIError::Client::OpenAI);
    // Just the server's sentence. What the user reads is built around it and checked below.
    QCOMPARE(error->text(), QStringLiteral("You didn't provide an API key."));
    // The user is shown the full address of the request, not only the host, which helps to spot a
    // wrong path.
    const QString where = server.baseURL().toDisplayString() + QStringLiteral("/v1/chat/completions");
    // Three parts in this order: who refused and where, the status with the server's own words,
    // and the setting to look at.
    QCOMPARE(
        error->description(),
        QStringLiteral("OpenAI API(GPT) のサーバー %1 が要求を断りました(HTTP 401): You didn't provide an API key. "
                       "設定 → AI モデル → OpenAI API(GPT) の「API キー」を確認してください(前後の空白や改行も)。")
            .arg(where));
}

// Each row gives the text as stored and the key that should reach the provider.
void TestProviderFactory::keysWithoutSurroundingBlanks_data()
{
    QTest::addColumn<AIBackend>("backend");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("key");
    QTest::newRow("OpenAI: a space before, a line break after")
        << AIBackend::OpenAIAPI << QStringLiteral("api.openai") << QStringLiteral(" sk-1\n") << QStringLiteral("sk-1");
    QTest::newRow("Anthropic: tab and CR LF") << AIBackend::AnthropicAPI << QStringLiteral("api.anthropic")
                                              << QStringLiteral("\tsk-ant \r\n") << QStringLiteral("sk-ant");
    // U+3000 lies outside ASCII and is easily typed with a Japanese input method, so trimming has
    // to go by Unicode's idea of a space.
    QTest::newRow("Gemini: an ideographic space") << AIBackend::GeminiAPI << QStringLiteral("api.gemini")
                                                  << QStringLiteral("AIza\u3000") << QStringLiteral("AIza");
    // An entry does exist in the store here, so hasKey() cannot go by its presence alone: " \n "
    // trims to nothing and has to count as no key.
    QTest::newRow("Gemini: blanks only are no key")
        << AIBackend::GeminiAPI << QStringLiteral("api.gemini") << QStringLiteral(" \n ") << QString();
}

// A key pasted with blanks or a line break around it is sent without them, and blanks alone are
// no key.
void TestProviderFactory::keysWithoutSurroundingBlanks()
{
    QFETCH(AIBackend, backend);
    QFETCH(QString, account);
    QFETCH(QString, stored);
    QFETCH(QString, key);

    auto defaults = SettingsStore::inMemory();
    AppSettings settings(*defaults);
    RecordingSecretStore secretstore;
    QVERIFY(secretstore.set(stored, account));
    FakeLocalBackends local;
    const LLMProviderFactory factory(secretstore, m_network, local);
    QCOMPARE(describe(made(factory, backend, QString(), settings).get()).key, key);
    auto has = startTask(factory.hasKey(account));
    QVERIFY(spinUntil([&] { return has->done; }));
    // Ties the two answers together: hasKey() says yes exactly when the provider would get a key
    // that is not empty.
    QCOMPARE(*has->value, !key.isEmpty());
}

void TestProviderFactory::compatibleWithoutBaseIsNotConfigured()
{
    auto defaults = SettingsStore::inMemory();
    AppSettings settings(*defaults);
    // With the model set, the missing address is the only thing left that can make the provider
    // refuse.
    settings.setAPIModel(QStringLiteral("qwen3"));
    RecordingSecretStore secretstore;
    FakeLocalBackends local;
    const LLMProviderFactory factory(secretstore, m_network, local);

    // The factory still makes a provider. The gap is reported when it is used, as an error like
    // any other.
    const auto provider = made(factory, AIBackend::OpenAICompatible, QString(), settings);
    QVERIFY(provider);
    auto whole = startTask(provider->complete(QStringLiteral("s"), QStringLiteral("u")));
    auto got = std::make_shared<Collected>();
    auto streamed = startCollecting(provider->stream(QStringLiteral("s"), QStringLiteral("u")), got);
    // Both calls run side by side on one provider, and the loop below holds them to the same
    // error.
    QVERIFY(spinUntil([&] { return whole->done && streamed->done; }));
    for (const std::exception_ptr &error : {whole->error, got->error}) {
        const std::optional<APIError> apiError = errorAs<APIError>(error);
        QVERIFY(apiError);
        QCOMPARE(apiError->kind(), APIError::Kind::NotConfigured);
        QCOMPARE(apiError->client(), APIError::Client::OpenAICompatible);
    }
}

// The reasons are the Japanese texts, and an empty one means that the backend can be used. For
// hosted backends one sentence covers both a missing key and a missing model.
void TestProviderFactory::unavailableReasons_data()
{
    QTest::addColumn<AIBackend>("backend");
    QTest::addColumn<QString>("model"); // the role's
    QTest::addColumn<bool>("onDeviceAvailable");
    QTest::addColumn<bool>("localPresent"); // the local model listed and on disk
    QTest::addColumn<QString>("key"); // the backend's stored key
    QTest::addColumn<QString>("reason"); // empty: none

    const QString onDevice =
        QStringLiteral("オンデバイスモデルを利用できません: ") + UnavailableOnDeviceModel::reason();
    QTest::newRow("on-device, unavailable")
        << AIBackend::OnDevice << QString() << false << false << QString() << onDevice;
    QTest::newRow("on-device, available")
        << AIBackend::OnDevice << QString() << true << false << QString() << QString();
    // The answer is about the backend that would really run. Without its files the local model
    // gives way to the on-device one, so that model's reason is shown.
    QTest::newRow("local model not present: the on-device model stands in")
        << AIBackend::LocalModel << QString() << false << false << QString() << onDevice;
    QTest::newRow("local model present") << AIBackend::LocalModel << QString() << false << true << QString()
                                         << QString();
    QTest::newRow("OpenAI without a key") << AIBackend::OpenAIAPI << QString() << false << false << QString()
                                          << QStringLiteral("OpenAI API(GPT) の API キーかモデルが設定されていません");
    QTest::newRow("OpenAI with a key") << AIBackend::OpenAIAPI << QString() << false << false << QStringLiteral("k")
                                       << QString();
    QTest::newRow("Anthropic without a key")
        << AIBackend::AnthropicAPI << QString() << false << false << QString()
        << QStringLiteral("Anthropic API(Claude) の API キーかモデルが設定されていません");
    // A blank but not empty model still takes the place of the setting's. It names no model, so
    // the backend is unavailable although a key is stored.
    QTest::newRow("Anthropic with a key, the role's model blank")
        << AIBackend::AnthropicAPI << QStringLiteral(" ") << false << false << QStringLiteral("k")
        << QStringLiteral("Anthropic API(Claude) の API キーかモデルが設定されていません");
    QTest::newRow("Anthropic with a key")
        << AIBackend::AnthropicAPI << QString() << false << false << QStringLiteral("k") << QString();
    QTest::newRow("Gemini without a key")
        << AIBackend::GeminiAPI << QString() << false << false << QString()
        << QStringLiteral("Google Gemini API の API キーかモデルが設定されていません");
    QTest::newRow("Gemini with a key") << AIBackend::GeminiAPI << QString() << false << false << QStringLiteral("k")
                                       << QString();
    // No address is set by default, and that alone decides; no key is stored in this row, and none
    // is asked for in the reason.
    QTest::newRow("OpenAI-compatible without an address")
        << AIBackend::OpenAICompatible << QString() << false << false << QString()
        << QStringLiteral("OpenAI 互換 / ローカル(Ollama 等) の接続先(base URL)かモデルが設定されていません");
}

void TestProviderFactory::unavailableReasons()
{
    QFETCH(AIBackend, backend);
    QFETCH(QString, model);
    QFETCH(bool, onDeviceAvailable);
    QFETCH(bool, localPresent);
    QFETCH(QString, key);
    QFETCH(QString, reason);

    QTemporaryDir cache;
    auto defaults = SettingsStore::inMemory();
    // Both halves are needed, the file in the folder and the name in the list, as in factoryTable.
    if (localPresent) {
        writeFile(cache.filePath(LLMProviderFactory::modelFolderName(kDefaultLocal) + QStringLiteral("/blobs/0a")), 16);
        defaults->setStringList(QStringLiteral("settings.mlxDownloadedModelIDs"), {kDefaultLocal});
    }
    AppSettings settings(*defaults);
    RecordingSecretStore secretstore;
    // The key goes to each hosted account, not just the row's. An empty key stores nothing, which
    // is a missing entry and not a blank one.
    if (!key.isEmpty()) {
        for (const BackendDescriptor &hosted : BackendTable::rows()) {
            if (hosted.hosted)
                secretstore.set(key, QString::fromLatin1(hosted.account));
        }
    }
    FakeLocalBackends local;
    local.cacheDirectory = cache.path();
    // Takes the shipped model's own answer, so the expected text and the factory's are built from
    // the same reason.
    if (!onDeviceAvailable)
        local.onDevice = UnavailableOnDeviceModel().availability(OnDeviceModelUse::Default);
    const LLMProviderFactory factory(secretstore, m_network, local);

    // No reason at all and an empty one are the same to the table, so nullopt is folded into an
    // empty text.
    QCOMPARE(reasonOf(factory, backend, model, settings).value_or(QString()), reason);
    // The keyring may keep a read waiting: never on the main thread.
    QVERIFY(offTheMainThread(secretstore.threads));
    // A question only: no download starts, nothing is logged.
    QVERIFY(spinUntil([] { return mainthread::pendingCount() == 0; }));
    // effectiveBackend() starts a download when the local model is missing; unavailableReason()
    // answers for the same case and must not.
    QVERIFY(local.downloads.isEmpty());
    QVERIFY(m_log.take().isEmpty());
}

// Changes one setting at a time on a single factory: the address and the model are both needed,
// and each answer has to follow the settings as they are at that moment.
void TestProviderFactory::compatibleServerReasons()
{
    auto defaults = SettingsStore::inMemory();
    AppSettings settings(*defaults);
    RecordingSecretStore secretstore;
    FakeLocalBackends local;
    const LLMProviderFactory factory(secretstore, m_network, local);
    const QString reason =
        QStringLiteral("OpenAI 互換 / ローカル(Ollama 等) の接続先(base URL)かモデルが設定されていません");
    settings.setAPIBaseURL(QStringLiteral("http://127.0.0.1:11434/v1"));
    // The address is good now, so the missing model alone has to give the reason.
    settings.setAPIModel(QString());
    QCOMPARE(reasonOf(factory, AIBackend::OpenAICompatible, QString(), settings), std::optional(reason));
    // No key needed (Ollama takes none); the role's model stands for the setting's.
    QCOMPARE(reasonOf(factory, AIBackend::OpenAICompatible, QStringLiteral("qwen3"), settings), std::nullopt);
    settings.setAPIModel(QStringLiteral("qwen3"));
    QCOMPARE(reasonOf(factory, AIBackend::OpenAICompatible, QString(), settings), std::nullopt);
    // Blanks around an address are accepted elsewhere, but blanks alone are no address, even with
    // the model set.
    settings.setAPIBaseURL(QStringLiteral("  "));
    QCOMPARE(reasonOf(factory, AIBackend::OpenAICompatible, QString(), settings), std::optional(reason));
    // An address the client cannot use is none.
    settings.setAPIBaseURL(QStringLiteral("http://127.0.0.1:11434v1"));
    // The slash before "v1" is missing, so "11434v1" stands where the port should be and is not a
    // number. The reason is the same as for an empty address.
    QCOMPARE(reasonOf(factory, AIBackend::OpenAICompatible, QString(), settings), std::optional(reason));
}

// No GUI is needed, only the application object: its event loop drives the tasks and the network,
// and offTheMainThread() compares with its thread.
QTEST_GUILESS_MAIN(TestProviderFactory)
#include "tst_providerfactory.moc"
