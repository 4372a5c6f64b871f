// The model hub client against local hubs, an honest one and hostile ones (lists that are no
// lists or never end, files larger than listed or ending short, names that leave the folder or
// hide a NUL, redirects to other hosts, in circles or from https to http, transfers faster than
// the client reads), and the disk measures of downloads.

#include "bulkhub.h"
#include "core/text/catalogue.h"
#include "localhttpserver.h"
#include "models/hubclient.h"
#include "models/modeldisk.h"
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace tovra;
using tovra::test::LocalHTTPServer;
using tovra::test::spinUntil;
using tovra::test::startTask;

namespace {

// The slash makes this two path segments, as the hub's addresses have them; the local folder in
// m_destination is spelled org--model instead, so one repository stays one folder.
const QString kRepo = QStringLiteral("org/model");
// Ends in a slash so that what follows it in a request path is exactly the file's path in the
// repository. "main" has to stay the revision that download() passes, or answer() would give a 404
// for the files.
const QString kResolve = QStringLiteral("/org/model/resolve/main/");

// One file of the pretend repository. The listed size is kept apart from the content so that a
// test can make the list and the body disagree.
struct ListedFile
{
    QString path;
    QByteArray content;
    // listing() tests for -2 first and then for a negative value, so a negative number other than
    // -2 also means the size of the content.
    qint64 listedSize = -1; // -1: the size of the content; -2: no size listed
};

// Turns the outcome of a task into text that can be compared: an empty string when there was no
// error, the message of a HubDownloadError, and a fixed placeholder for other exceptions. The
// placeholder makes a wrong kind of error show up in a failed comparison instead of ending the
// test program.
QString hubMessageOf(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const HubDownloadError &e) {
        return e.message();
    } catch (...) {
        return QStringLiteral("(another error)");
    }
    return QString();
}

// An https hub: answers the file list and sends every file elsewhere with a redirect.
class TLSRedirectingHub : public QObject
{
public:
    // Certificate and key must be in the configuration before the first connection arrives,
    // because the handshake uses them. Port 0 lets the system pick a free one, so baseURL() is of
    // use only after this has succeeded.
    bool listen(const QSslCertificate &certificate, const QSslKey &key)
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(certificate);
        configuration.setPrivateKey(key);
        m_server.setSslConfiguration(configuration);
        // QSslServer queues a connection once its handshake is through, so the sockets taken here
        // are already encrypted. The loop empties the queue, since several connections may be
        // waiting when the slot runs.
        connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    QUrl baseURL() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(m_server.serverPort())); }

    // The test fills in listing and location after listen() and before it runs the event loop;
    // serve() reads them when a request comes in. targets collects the request targets in order of
    // arrival, as proof of what the client asked for.
    QByteArray listing;
    QUrl location;
    QList<QByteArray> targets;

private:
    void serve(QTcpSocket *socket)
    {
        // A request may arrive in several pieces, so the bytes are gathered across readyRead
        // signals. The lambda holds a share of the buffer, which lives as long as the connection
        // to the socket does.
        auto received = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received] {
            received->append(socket->readAll());
            // Nothing is answered before the empty line that ends the request's head has arrived;
            // until then the target could be cut off.
            if (!received->contains("\r\n\r\n"))
                return;
            // The first line reads like "GET /api/models/org/model?blobs=true HTTP/1.1", and its
            // second word is the target. value(1) gives an empty array for a line without a space,
            // where an index would be out of range.
            const QByteArray target = received->left(received->indexOf("\r\n")).split(' ').value(1);
            targets.append(target);
            QByteArray answer;
            if (target.startsWith("/api/models/"))
                answer = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(listing.size())
                    + "\r\nConnection: close\r\n\r\n" + listing;
            else
                answer = "HTTP/1.1 302 Found\r\nLocation: " + location.toEncoded()
                    + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            socket->write(answer);
            // disconnectFromHost() first sends what write() has queued and then closes. The
            // disconnected signal that follows is what deletes the socket.
            socket->disconnectFromHost();
        });
    }

    QSslServer m_server;
};

} // namespace

// A test describes the hub through m_files, m_listingAnswer and m_fileAnswers, runs download(),
// and then checks four things from outside: the error, the requests the hub saw, the temporary
// files and the destination folder. init() puts the description back before each data row, so rows
// do not depend on one another.
class TestHubDownloads : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    // size figures and the disk
    void totalBytes_data();
    void totalBytes();
    void expectedBytes_data();
    void expectedBytes();
    void directorySize();
    void liveDownloadTmpBytes_data();
    void liveDownloadTmpBytes();
    void nextFraction_data();
    void nextFraction();

    // downloads
    void repositoryPatterns_data();
    void repositoryPatterns();
    void hostileListings_data();
    void hostileListings();
    void refusedPaths_data();
    void refusedPaths();
    void filesLargerThanListed_data();
    void filesLargerThanListed();
    void unlistedAndShortFiles_data();
    void unlistedAndShortFiles();
    void redirects_data();
    void redirects();
    void noRedirectFromHTTPSToHTTP();
    void unreadBytesStayBounded();

private:
    LocalHTTPServer::Response answer(const LocalHTTPServer::Request &request);
    QByteArray listing() const;
    std::shared_ptr<test::Probe<QString>> download(const QUrl &base, const QStringList &patterns = {});
    QStringList fileRequests() const;
    QStringList tempFiles() const;
    QStringList destinationFiles() const;
    static void write(const QString &path, qsizetype bytes);

    QTemporaryDir m_home;
    QString m_destination;
    LocalHTTPServer m_hub;
    QNetworkAccessManager m_network;
    QList<ListedFile> m_files;
    // When set, it is sent in place of the list made from m_files, status and headers included.
    std::optional<LocalHTTPServer::Response> m_listingAnswer;
    // The key is the decoded path after kResolve. An entry wins over the content in m_files, and
    // it may name a file that the list does not have, as blob-7e5a does in redirects().
    QMap<QString, LocalHTTPServer::Response> m_fileAnswers; // by path, instead of the content
};

void TestHubDownloads::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(QDir().mkpath(m_home.filePath(QStringLiteral("tmp"))));
    // Sends the temporary files of this process into a folder of the test's own, which tempFiles()
    // can search and init() can empty without touching files of other programs. The comparison
    // after it makes sure that Qt took up the variable before a test relies on it.
    qputenv("TMPDIR", m_home.filePath(QStringLiteral("tmp")).toUtf8());
    QCOMPARE(QDir::tempPath(), m_home.filePath(QStringLiteral("tmp")));
    m_destination = m_home.filePath(QStringLiteral("models/org--model"));
    QVERIFY(m_hub.listen());
    // Set once for the whole run. answer() looks at the members when a request arrives, so a test
    // changes the hub's behaviour by changing them before the download.
    m_hub.setHandler([this](const LocalHTTPServer::Request &request) { return answer(request); });
    // The program's one network manager serves other clients too; whatever its own redirect
    // policy, the hub's redirects are followed.
    m_network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

// Runs before each data row, not just before each test function.
void TestHubDownloads::init()
{
    QDir(m_home.filePath(QStringLiteral("models"))).removeRecursively();
    const QDir tmp(QDir::tempPath());
    // Removes plain files only; a test that makes a folder in here has to remove it itself, as
    // liveDownloadTmpBytes() does.
    for (const QString &name : tmp.entryList(QDir::Files))
        QFile::remove(tmp.filePath(name));
    // The order matters. Tests that spoil model.safetensors expect config.json to have been
    // fetched before it, and unlistedAndShortFiles() reaches the second entry by its index.
    m_files = {
        {QStringLiteral("config.json"), QByteArray(200, 'c')},
        {QStringLiteral("model.safetensors"), QByteArray(500, 'w')},
    };
    m_listingAnswer.reset();
    m_fileAnswers.clear();
    m_hub.clearRequests();
}

// Qt Test calls this after a failed check too, while a failed check leaves the test function at
// once. Putting the language back here keeps one failure in an English row from upsetting the
// Japanese messages that later rows expect.
void TestHubDownloads::cleanup()
{
    Catalogue::setEnglish(false);
}

QByteArray TestHubDownloads::listing() const
{
    QJsonArray siblings;
    for (const ListedFile &file : m_files) {
        QJsonObject sibling{{QStringLiteral("rfilename"), file.path}};
        // With -2 the "size" key is missing altogether, which is different from a size of 0. With
        // -1 a content of 200 bytes is listed as "size":200.
        if (file.listedSize != -2)
            sibling.insert(QStringLiteral("size"), file.listedSize < 0 ? file.content.size() : file.listedSize);
        siblings.append(sibling);
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("siblings"), siblings}}).toJson(QJsonDocument::Compact);
}

// Decides at request time between a prepared answer and one made from m_files. What matches
// neither keeps the 404 set at the start, with an empty body.
LocalHTTPServer::Response TestHubDownloads::answer(const LocalHTTPServer::Request &request)
{
    LocalHTTPServer::Response response;
    response.status = 404;
    // The path is compared in decoded form, so names with escaped characters match the entries in
    // m_files. It leaves out the query, so ?blobs=true plays no part in the comparison.
    const QString path = request.url().path(QUrl::FullyDecoded);
    if (path == QStringLiteral("/api/models/") + kRepo) {
        if (m_listingAnswer)
            return *m_listingAnswer;
        response.status = 200;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = listing();
    } else if (path.startsWith(kResolve)) {
        const QString file = path.mid(kResolve.size());
        if (m_fileAnswers.contains(file))
            return m_fileAnswers.value(file);
        // The search runs to the end of the list, so the last of several entries with the same
        // path would supply the body.
        for (const ListedFile &entry : std::as_const(m_files)) {
            if (entry.path == file) {
                response.status = 200;
                response.body = entry.content;
            }
        }
    }
    return response;
}

// Runs one download into m_destination and keeps the event loop turning until it ends. When the
// wait runs out there is just a warning, and the probe comes back unfinished for the caller's
// checks to judge.
std::shared_ptr<test::Probe<QString>> TestHubDownloads::download(const QUrl &base, const QStringList &patterns)
{
    // The HubClient is a temporary that is gone after this statement, while the download it began
    // goes on. The network manager passed by pointer must outlive the task, which is why it is a
    // member.
    auto probe = startTask(
        HubClient(&m_network, base).downloadRepository(kRepo, QStringLiteral("main"), patterns, m_destination));
    if (!spinUntil([&] { return probe->done; }))
        qWarning("the download did not end");
    return probe;
}

// Keeps the order of arrival and keeps repeats, which redirects() counts to see how often one file
// was asked for. Requests for the file list are left out.
QStringList TestHubDownloads::fileRequests() const
{
    QStringList files;
    for (const auto &request : m_hub.requests()) {
        const QString path = request.url().path(QUrl::FullyDecoded);
        if (path.startsWith(kResolve))
            files << path.mid(kResolve.size());
    }
    return files;
}

// The pattern must fit the names the client gives its temporary files, or the tests that expect an
// empty list would prove nothing. unreadBytesStayBounded() waits for a match, so it would notice a
// change of name.
QStringList TestHubDownloads::tempFiles() const
{
    return QDir(QDir::tempPath()).entryList({QStringLiteral("tovra-download*")}, QDir::Files);
}

// Searches the whole models folder and not just m_destination, so a file that got out of its
// folder shows up too: models/outside.bin would appear as "../outside.bin". Hidden files count as
// well. The result is sorted because the iterator promises no order.
QStringList TestHubDownloads::destinationFiles() const
{
    QStringList files;
    QDirIterator it(m_home.filePath(QStringLiteral("models")), QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(m_destination).relativeFilePath(it.next());
    files.sort();
    return files;
}

// The checks in here return from this helper and not from the test that called it: the test is
// marked as failed but goes on to its next line.
void TestHubDownloads::write(const QString &path, qsizetype bytes)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(QByteArray(bytes, 'x')), qint64(bytes));
}

// ---- Size figures and the disk --------------------------------------------------------------

void TestHubDownloads::totalBytes_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("prefix"); // null: none
    QTest::addColumn<qint64>("total");

    // The prefix ends in a slash, which keeps the .en model out: 700 + 1300 = 2000. Without a
    // prefix it is 700 + 1300 + 5000 + 50 = 7050.
    const QByteArray hub = R"({"siblings":[
        {"rfilename":"openai_whisper-tiny/AudioEncoder.mlmodelc/coremldata.bin","size":700},
        {"rfilename":"openai_whisper-tiny/config.json","size":1300},
        {"rfilename":"openai_whisper-tiny.en/AudioEncoder.mlmodelc/coremldata.bin","size":5000},
        {"rfilename":"README.md","size":50}]})";
    QTest::newRow("a model's folder and subfolders, not a longer name")
        << hub << QStringLiteral("openai_whisper-tiny/") << qint64(2000);
    QTest::newRow("no prefix: every file") << hub << QString() << qint64(7050);
    // Under "a/" only a/z has a number for its size, since "12" is text, which gives 5. Without a
    // prefix names do not matter, so the entry without a name and the one named 7 count too: 10 +
    // 5 + 3 = 18.
    const QByteArray odd = R"({"siblings":[{"size":10},{"rfilename":"a/x"},{"rfilename":"a/y","size":"12"},
                                           {"rfilename":"a/z","size":5},{"rfilename":7,"size":3}]})";
    QTest::newRow("names and sizes that are missing or no text") << odd << QStringLiteral("a/") << qint64(5);
    QTest::newRow("without a prefix, nameless files count") << odd << QString() << qint64(18);
    QTest::newRow("not JSON") << QByteArray("<html>") << QString() << qint64(0);
    QTest::newRow("an array at the top") << QByteArray(R"([{"siblings":[]}])") << QString() << qint64(0);
    QTest::newRow("siblings not a list") << QByteArray(R"({"siblings":{"size":4}})") << QString() << qint64(0);
}

void TestHubDownloads::totalBytes()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, prefix);
    QFETCH(qint64, total);
    // A null string in the table stands for no prefix at all. The columns hold plain strings, so
    // the optional is made here.
    QCOMPARE(HubClient::totalBytes(document, prefix.isNull() ? std::nullopt : std::optional<QString>(prefix)), total);
}

void TestHubDownloads::expectedBytes_data()
{
    QTest::addColumn<QString>("hub"); // "runs", "gone", "endless"
    QTest::addColumn<bool>("withSizes");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("expected"); // 0: none

    QTest::newRow("sizes under the prefix") << QStringLiteral("runs") << true << 200 << qint64(2000);
    QTest::newRow("the status is not looked at") << QStringLiteral("runs") << true << 404 << qint64(2000);
    // A list without sizes has to give no value instead of 0, so that a caller can tell an unknown
    // size from an empty download.
    QTest::newRow("no sizes") << QStringLiteral("runs") << false << 200 << qint64(0);
    QTest::newRow("no hub") << QStringLiteral("gone") << true << 200 << qint64(0);
    QTest::newRow("a list that never ends") << QStringLiteral("endless") << true << 200 << qint64(0);
}

void TestHubDownloads::expectedBytes()
{
    QFETCH(QString, hub);
    QFETCH(bool, withSizes);
    QFETCH(int, status);
    QFETCH(qint64, expected);

    LocalHTTPServer server;
    QUrl base;
    if (hub != u"gone") {
        QVERIFY(server.listen());
        base = server.baseURL();
    } else {
        // A port that nobody listens on.
        QTcpServer gone;
        // Listening is a way to get a free port number. The server is destroyed at the end of this
        // branch, so the later connection to that port is refused.
        QVERIFY(gone.listen(QHostAddress::LocalHost));
        base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(gone.serverPort()));
    }
    // Under "m/" the sizes add up to 1500 + 500 = 2000; the 7 bytes of other/c.bin would show if
    // the prefix were ignored.
    const QByteArray sized = R"({"siblings":[{"rfilename":"m/a.bin","size":1500},{"rfilename":"m/b.bin","size":500},
                                            {"rfilename":"other/c.bin","size":7}]})";
    const QByteArray body = withSizes ? sized : QByteArray(R"({"siblings":[{"rfilename":"m/config.json"}]})");
    server.setHandler([&](const LocalHTTPServer::Request &) {
        LocalHTTPServer::Response response;
        response.status = status;
        if (hub == u"endless") {
            // The sizes come, then white space past every bound, then the rest never does.
            response.slices.append({body.chopped(2)});
            // Seventeen slices of 1 MiB make 17,825,792 bytes. White space between JSON tokens is
            // allowed, so the document stays valid but unfinished, and a client has nothing but
            // its length to give it up for.
            for (int i = 0; i < 17; ++i)
                response.slices.append({QByteArray(1 << 20, ' ')});
            response.slices.append({QByteArray("]}"), true});
        } else {
            response.body = body;
        }
        return response;
    });

    auto asked = startTask(HubClient(&m_network, base).expectedBytes(kRepo, QStringLiteral("m/")));
    QVERIFY(spinUntil([&] { return asked->done; }));
    // Even without a hub, or with an endless list, the task ends without an error: a missing size
    // is told by an empty optional.
    QVERIFY(!asked->error);
    QCOMPARE(*asked->value, expected ? std::optional<qint64>(expected) : std::nullopt);
    if (hub == u"runs")
        QCOMPARE(server.requests().value(0).target, QByteArray("/api/models/org/model?blobs=true"));
    if (hub == u"endless")
        QVERIFY(server.waitForClientCloses(1)); // given up, not waited out
}

// Counted are 100 + 1000 = 1100 bytes. The hidden file, the file in the hidden folder and the
// target of the link add nothing; following the link would make it 1600. A folder that does not
// exist has the size 0.
void TestHubDownloads::directorySize()
{
    const QString base = m_home.filePath(QStringLiteral("models/sizes"));
    write(base + QStringLiteral("/a.bin"), 100);
    write(base + QStringLiteral("/Model.mlmodelc/weights/weight.bin"), 1000);
    write(base + QStringLiteral("/.hidden"), 7); // left out, like hidden folders
    write(base + QStringLiteral("/.cache/part.bin"), 9);
    write(m_home.filePath(QStringLiteral("models/elsewhere.bin")), 500);
    QVERIFY(QFile::link(m_home.filePath(QStringLiteral("models/elsewhere.bin")), base + QStringLiteral("/link.bin")));
    QCOMPARE(ModelDisk::directorySize(base), qint64(1100));
    QCOMPARE(ModelDisk::directorySize(base + QStringLiteral("/missing")), qint64(0));
}

void TestHubDownloads::liveDownloadTmpBytes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<bool>("counted");

    // The rows at 9 and 11 seconds lie on either side of the 10 second limit that the test passes.
    QTest::newRow("written 9 s ago") << QStringLiteral("tovra-download_a1.tmp") << 9 << true;
    QTest::newRow("written 11 s ago") << QStringLiteral("tovra-download_a1.tmp") << 11 << false;
    QTest::newRow("another name") << QStringLiteral("download.tmp") << 1 << false;
}

void TestHubDownloads::liveDownloadTmpBytes()
{
    QFETCH(QString, name);
    QFETCH(int, ageSeconds);
    QFETCH(bool, counted);

    const QString tmp = QDir::tempPath();
    // The time is taken once and used both for the file's age and for the call, so a slow machine
    // cannot push the 9 second row over the limit.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    write(tmp + u'/' + name, 300);
    // This file is fresh and has a fitting name, so counting subfolders would give 340 in the
    // first row instead of 300.
    write(tmp + QStringLiteral("/sub/tovra-download_deep.tmp"), 40); // not directly in the folder
    QFile file(tmp + u'/' + name);
    // The time can be set on an open file only. ReadWrite keeps the 300 bytes, whereas WriteOnly
    // alone would cut the file to nothing.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(now.addSecs(-ageSeconds), QFileDevice::FileModificationTime));
    file.close();
    QCOMPARE(ModelDisk::liveDownloadTmpBytes(tmp, 10, now), counted ? qint64(300) : qint64(0));
    // init() clears files but not folders from here, so the folder would stay for later tests.
    QDir(tmp + QStringLiteral("/sub")).removeRecursively();
}

void TestHubDownloads::nextFraction_data()
{
    QTest::addColumn<double>("previous"); // negative: none
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("expected"); // negative: unknown
    QTest::addColumn<double>("fraction"); // negative: none

    // An unknown or zero total gives no new fraction; a zero would otherwise be the divisor. With
    // an earlier fraction, as in the second row, that one is kept so the progress does not vanish.
    QTest::newRow("size unknown") << -1.0 << qint64(500) << qint64(-1) << -1.0;
    QTest::newRow("size unknown keeps the last") << 0.3 << qint64(500) << qint64(-1) << 0.3;
    QTest::newRow("size zero") << -1.0 << qint64(500) << qint64(0) << -1.0;
    // 500 of 2000 bytes is 0.25. After an earlier 0.5 the same figures keep 0.5, and 4000 of 2000
    // would be 2.0 but is held at 0.99.
    QTest::newRow("a quarter") << -1.0 << qint64(500) << qint64(2000) << 0.25;
    QTest::newRow("never falls") << 0.5 << qint64(500) << qint64(2000) << 0.5;
    QTest::newRow("at most 0.99") << 0.5 << qint64(4000) << qint64(2000) << 0.99;
}

void TestHubDownloads::nextFraction()
{
    QFETCH(double, previous);
    QFETCH(qint64, total);
    QFETCH(qint64, expected);
    QFETCH(double, fraction);
    const auto result = ModelDisk::nextFraction(previous < 0 ? std::nullopt : std::optional<double>(previous), total,
                                                expected < 0 ? std::nullopt : std::optional<qint64>(expected));
    QCOMPARE(result, fraction < 0 ? std::nullopt : std::optional<double>(fraction));
}

// ---- Downloads ------------------------------------------------------------------------------

void TestHubDownloads::repositoryPatterns_data()
{
    QTest::addColumn<QStringList>("patterns");
    QTest::addColumn<QStringList>("fetched"); // empty: the download fails

    // Written in the order that sort() gives, by character code, with the capital R before the
    // small letters. The test sorts the requests before comparing them with this.
    const QStringList all{QStringLiteral("README.md"), QStringLiteral("config.json"),
                          QStringLiteral("model.safetensors"), QStringLiteral("tokenizer.json"),
                          QStringLiteral("weights/part-1.safetensors")};
    QTest::newRow("no patterns: every file") << QStringList() << all;
    QTest::newRow("* crosses folders") << QStringList{QStringLiteral("*.safetensors")}
                                       << QStringList{QStringLiteral("model.safetensors"),
                                                      QStringLiteral("weights/part-1.safetensors")};
    // A file needs to match one of the patterns, not all of them: the first takes
    // model.safetensors and the second README.md.
    QTest::newRow("? and sets") << QStringList{QStringLiteral("?odel.*"), QStringLiteral("[rR]EADME.md")}
                                << QStringList{QStringLiteral("README.md"), QStringLiteral("model.safetensors")};
    QTest::newRow("a pattern matches the whole path") << QStringList{QStringLiteral("config")} << QStringList();
    QTest::newRow("nothing matches") << QStringList{QStringLiteral("*.gguf")} << QStringList();
}

void TestHubDownloads::repositoryPatterns()
{
    QFETCH(QStringList, patterns);
    QFETCH(QStringList, fetched);

    m_files.append({QStringLiteral("tokenizer.json"), QByteArray(300, 't')});
    m_files.append({QStringLiteral("README.md"), QByteArray(1, 'r')});
    m_files.append({QStringLiteral("weights/part-1.safetensors"), QByteArray(10, 'p')});
    const auto done = download(m_hub.baseURL(), patterns);
    QStringList requested = fileRequests();
    requested.sort();
    // Checked before the branch, so a download that matches nothing must also have failed without
    // asking for a file.
    QCOMPARE(requested, fetched);
    if (fetched.isEmpty()) {
        QVERIFY(done->failedWith<HubDownloadError>());
        return;
    }
    // The value of a finished download is the folder it went to, and the files in it keep their
    // repository subfolders, as weights/part-1.safetensors shows.
    QCOMPARE(done->value, std::optional<QString>(m_destination));
    QCOMPARE(destinationFiles(), fetched);
}

void TestHubDownloads::hostileListings_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message"); // what the error begins with

    // The messages are Japanese because that is the language cleanup() leaves set. Rows are
    // compared by their beginning, since some messages go on with a detail after the colon.
    const QString unreadable = QStringLiteral("モデル org/model のファイル一覧を読み取れませんでした");
    QTest::newRow("HTML where JSON belongs") << QStringLiteral("html") << unreadable;
    QTest::newRow("siblings not a list") << QStringLiteral("object") << unreadable;
    // A connection that breaks off in the middle of the list is expected to be told as an
    // unreadable list, not as a list that could not be fetched.
    QTest::newRow("an answer of no JSON, cut off") << QStringLiteral("cut") << unreadable;
    QTest::newRow("not found") << QStringLiteral("404")
                               << QStringLiteral("モデル org/model のファイル一覧を取得できませんでした: ");
    QTest::newRow("a list that never ends")
        << QStringLiteral("endless") << QStringLiteral("モデル org/model のファイル一覧が大きすぎます");
}

void TestHubDownloads::hostileListings()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);

    LocalHTTPServer::Response response;
    response.status = 200;
    if (kind == u"html") {
        response.headers = {{"Content-Type", "text/html"}};
        response.body = "<!doctype html><html><body>Sign in to continue</body></html>";
    } else if (kind == u"object") {
        // The object holds what would be a valid entry, so code that walked it without checking
        // for an array might take it for a file.
        response.body = R"({"siblings":{"rfilename":"config.json","size":200}})";
    } else if (kind == u"cut") {
        response.slices = {{R"({"siblings":[{"rfilename":"config.js)"}};
        response.breakOff = true;
    } else if (kind == u"404") {
        response.status = 404;
        response.body = R"({"error":"Repository not found"})";
    } else {
        // Files without end, each line a new entry; the rest is never sent.
        const QByteArray entry = R"({"rfilename":"config.json","size":200},)";
        // Filled with whole entries until it reaches 1 MiB, so the slices join into a well-formed
        // list with no entry cut in two.
        QByteArray mebibyte;
        while (mebibyte.size() < (1 << 20))
            mebibyte += entry;
        response.slices.append({QByteArray(R"({"siblings":[)")});
        for (int i = 0; i < 17; ++i)
            response.slices.append({mebibyte});
        // The held slice would close the list correctly after the last comma. The client therefore
        // cannot call the document malformed; it is merely too long.
        response.slices.append({QByteArray("{}]}"), true});
    }
    m_listingAnswer = response;

    // The hub's count runs on from row to row, so the test waits for one more than there were
    // before the download.
    const int closes = m_hub.clientCloses();
    const auto done = download(m_hub.baseURL());
    const QString error = hubMessageOf(done->error);
    QVERIFY2(error.startsWith(message), qPrintable(error));
    QCOMPARE(fileRequests(), QStringList());
    QCOMPARE(destinationFiles(), QStringList());
    if (kind == u"endless")
        QVERIFY(m_hub.waitForClientCloses(closes + 1)); // given up, not waited out
}

void TestHubDownloads::refusedPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shown");

    // The name the file system would see ends at the NUL: "config.json", another file than
    // the one checked.
    QTest::newRow("a NUL inside a name") << QStringLiteral("config.json") + QChar(u'\0') + QStringLiteral(".txt")
                                         << QStringLiteral("config.json\\x00.txt");
    // The message is expected to show control characters as \x and two hex digits, so a file name
    // cannot start a line of its own where the message is printed.
    QTest::newRow("a line break, and up and out") << QStringLiteral("a\nOVDBG forged/../../outside.bin")
                                                  << QStringLiteral("a\\x0aOVDBG forged/../../outside.bin");
    QTest::newRow("up and out") << QStringLiteral("../outside.bin") << QStringLiteral("../outside.bin");
    // Seen from models/org--model, "a/.." leads back to the folder and the second ".." to models,
    // so the file would land at models/outside.bin, the place the test looks at in the end.
    QTest::newRow("up and out, deeper") << QStringLiteral("a/../../outside.bin")
                                        << QStringLiteral("a/../../outside.bin");
    QTest::newRow("absolute") << QStringLiteral("/tmp/outside.bin") << QStringLiteral("/tmp/outside.bin");
    QTest::newRow("an empty part") << QStringLiteral("a//b.bin") << QStringLiteral("a//b.bin");
    // This would be a second spelling of config.json, a file the list already has.
    QTest::newRow("the folder itself") << QStringLiteral("./config.json") << QStringLiteral("./config.json");
}

void TestHubDownloads::refusedPaths()
{
    QFETCH(QString, path);
    QFETCH(QString, shown);

    // Added behind two good entries. That neither of those was requested shows that the names of
    // the whole list are checked before the first file is fetched.
    m_files.append({path, QByteArray(9, 'x')});
    const auto done = download(m_hub.baseURL());
    QCOMPARE(hubMessageOf(done->error), QStringLiteral("リポジトリのファイル名 %1 は使えません").arg(shown));
    QCOMPARE(fileRequests(), QStringList()); // refused before anything was fetched
    QCOMPARE(destinationFiles(), QStringList());
    QVERIFY(!QFile::exists(m_home.filePath(QStringLiteral("models/outside.bin"))));
}

void TestHubDownloads::filesLargerThanListed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("english");

    QTest::newRow("streamed on past its size") << QStringLiteral("stream") << false;
    QTest::newRow("chunked on past its size") << QStringLiteral("chunked") << false;
    QTest::newRow("announced larger than listed") << QStringLiteral("announced") << false;
    QTest::newRow("in English") << QStringLiteral("stream") << true;
}

void TestHubDownloads::filesLargerThanListed()
{
    QFETCH(QString, kind);
    QFETCH(bool, english);
    if (english)
        QVERIFY(Catalogue::setEnglish(true));

    // Listed at 500 bytes. What comes is more, and the rest of it would never come: only a
    // download that stops at once ends.
    LocalHTTPServer::Response response;
    response.status = 200;
    if (kind == u"announced") {
        // Just 100 bytes arrive, well under the listed 500, before the hub holds back the rest.
        // The announced length is thus the one sign that the file is too large, and the download
        // has to stop on it.
        response.headers = {{"Content-Length", "154000000"}};
        response.slices = {{QByteArray(100, 'w')}, {QByteArray(100, 'w'), true}};
    } else {
        response.chunked = kind == u"chunked";
        // The first slice is within the listed size and the second brings the total to 600, past
        // 500. The last slice is held back, so waiting for the end of the body would not finish.
        response.slices = {{QByteArray(300, 'w')}, {QByteArray(300, 'w')}, {QByteArray(1, 'w'), true}};
    }
    m_fileAnswers.insert(QStringLiteral("model.safetensors"), response);

    const int closes = m_hub.clientCloses();
    const auto done = download(m_hub.baseURL());
    const QString error = hubMessageOf(done->error);
    const QString expected = english
        ? QStringLiteral("File model.safetensors is larger than listed (500 bytes); the download was stopped")
        : QStringLiteral(
            "ファイル model.safetensors が一覧にある大きさ (500 バイト) より大きいため、ダウンロードを止めました");
    QCOMPARE(error, expected);
    QVERIFY(m_hub.waitForClientCloses(closes + 1)); // the rest was not waited for
    // What had been received before the stop must not stay behind as a temporary file.
    QCOMPARE(tempFiles(), QStringList());
    QCOMPARE(destinationFiles(), QStringList{QStringLiteral("config.json")}); // the file before it stays
}

void TestHubDownloads::unlistedAndShortFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("complete");

    QTest::newRow("unlisted, ends short of its Content-Length") << QStringLiteral("short") << false;
    QTest::newRow("unlisted, ends with its Content-Length") << QStringLiteral("whole") << true;
    // Without a listed size or any length a body that stops at the close may have been cut
    // anywhere: it is not taken as whole.
    QTest::newRow("unlisted, no length, ends with the connection") << QStringLiteral("close") << false;
    QTest::newRow("unlisted, chunked") << QStringLiteral("chunked") << true;
    QTest::newRow("listed, ends short of its size") << QStringLiteral("listedShort") << false;
}

void TestHubDownloads::unlistedAndShortFiles()
{
    QFETCH(QString, kind);
    QFETCH(bool, complete);

    const QByteArray weights(500, 'w');
    // Takes the size out of the list for model.safetensors, so the answer itself is left as the
    // sole source for whether the file is whole.
    if (kind != u"listedShort")
        m_files[1].listedSize = -2;
    LocalHTTPServer::Response response;
    response.status = 200;
    if (kind == u"short") {
        response.headers = {{"Content-Length", "500"}};
        response.slices = {{weights.left(200)}};
    } else if (kind == u"close") {
        // The 500 bytes do arrive here, as 200 + 300. The file is refused all the same, because
        // nothing in the answer says that this was the end.
        response.slices = {{weights.left(200)}, {weights.mid(200)}};
    } else if (kind == u"chunked") {
        response.chunked = true;
        // The same two pieces count as whole when chunked, since a chunked body has an end mark of
        // its own.
        response.slices = {{weights.left(200)}, {weights.mid(200)}};
    } else if (kind == u"listedShort") {
        // In terms of HTTP this answer is complete, and only the listed 500 bytes show that 300
        // are missing.
        response.body = weights.left(200);
    } else {
        response.body = weights;
    }
    m_fileAnswers.insert(QStringLiteral("model.safetensors"), response);

    const auto done = download(m_hub.baseURL());
    // Holds for both outcomes: on success the temporary file has given way to the finished one, on
    // failure it is removed.
    QCOMPARE(tempFiles(), QStringList());
    if (!complete) {
        // Qt reports a connection closed early itself; what counts is that the file is no file.
        const QString error = hubMessageOf(done->error);
        QVERIFY2(error == QStringLiteral("ファイル model.safetensors が途中で途切れました")
                     || error.startsWith(QStringLiteral("ファイル model.safetensors をダウンロードできませんでした: ")),
                 qPrintable(error));
        QCOMPARE(destinationFiles(), QStringList{QStringLiteral("config.json")});
        return;
    }
    QVERIFY(!done->error);
    QFile file(m_destination + QStringLiteral("/model.safetensors"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), weights);
}

void TestHubDownloads::redirects_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("complete");

    QTest::newRow("to a delivery host") << QStringLiteral("cdn") << true;
    QTest::newRow("to a path of the hub") << QStringLiteral("relative") << true;
    QTest::newRow("in a circle") << QStringLiteral("circle") << false;
}

void TestHubDownloads::redirects()
{
    QFETCH(QString, kind);
    QFETCH(bool, complete);

    LocalHTTPServer cdn;
    QVERIFY(cdn.listen());
    const QByteArray weights(500, 'w');
    cdn.setHandler([&](const LocalHTTPServer::Request &request) {
        LocalHTTPServer::Response response;
        // The path is compared without the query, so the "?expires=1" in the redirect does not get
        // in the way.
        response.status = request.url().path() == u"/blobs/7e5a" ? 200 : 404;
        response.body = weights;
        return response;
    });
    LocalHTTPServer::Response redirect;
    redirect.status = 302;
    if (kind == u"cdn")
        redirect.headers = {{"Location", cdn.baseURL().toEncoded() + "/blobs/7e5a?expires=1"}};
    else if (kind == u"relative")
        redirect.headers = {{"Location", "/org/model/resolve/main/blob-7e5a"}};
    else
        redirect.headers = {{"Location", "/org/model/resolve/main/model.safetensors"}};
    m_fileAnswers.insert(QStringLiteral("model.safetensors"), redirect);
    LocalHTTPServer::Response blob;
    blob.status = 200;
    blob.body = weights;
    // Present in each row but not in the file list, so the client learns of this path through the
    // relative redirect alone.
    m_fileAnswers.insert(QStringLiteral("blob-7e5a"), blob);

    const auto done = download(m_hub.baseURL());
    QCOMPARE(tempFiles(), QStringList());
    if (!complete) {
        const QString error = hubMessageOf(done->error);
        QVERIFY2(error.startsWith(QStringLiteral("ファイル model.safetensors をダウンロードできませんでした: ")),
                 qPrintable(error));
        // The first request and one for each redirect followed. Together with the error this pins
        // both ends of the limit: redirects are followed up to it and not beyond.
        QCOMPARE(fileRequests().count(QStringLiteral("model.safetensors")), HubClient::maxRedirects + 1);
        return;
    }
    QVERIFY2(!done->error, qPrintable(hubMessageOf(done->error)));
    QFile file(m_destination + QStringLiteral("/model.safetensors"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), weights);
    // The delivery host is asked once, and not at all when the redirect stays on the hub.
    QCOMPARE(cdn.requests().size(), kind == u"cdn" ? 1 : 0);
}

void TestHubDownloads::noRedirectFromHTTPSToHTTP()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS backend");
    // A certificate of our own for 127.0.0.1, trusted by this process only.
    QProcess openssl;
    const QString key = m_home.filePath(QStringLiteral("hub.key"));
    const QString certificate = m_home.filePath(QStringLiteral("hub.crt"));
    // The address has to be in subjectAltName, because that is what the client compares with the
    // host it connected to. -nodes leaves the key without a passphrase, so QSslKey can read it
    // unattended.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"), key,
                   QStringLiteral("-out"), certificate});
    // waitForFinished() also returns false when the program could not be started. On a developer's
    // machine that skips the test; under CI it fails, so the test cannot drop out unnoticed.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
        if (test::underCi())
            QFAIL("openssl could not make a certificate");
        QSKIP("openssl could not make a certificate");
    }
    QFile keyFile(key);
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    const QSslKey privateKey(&keyFile, QSsl::Rsa);
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(certificate);
    QCOMPARE(certificates.size(), 1);
    // Added to the default configuration, which later TLS connections take over. Without it the
    // download would already fail at the handshake, and the redirect would not be tested. The
    // change lasts until the process ends.
    QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
    trusted.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(trusted);

    LocalHTTPServer plain;
    QVERIFY(plain.listen());
    plain.setHandler([](const LocalHTTPServer::Request &) {
        LocalHTTPServer::Response response;
        response.status = 200;
        response.body = QByteArray(500, 'w');
        return response;
    });
    TLSRedirectingHub hub;
    QVERIFY(hub.listen(certificates.first(), privateKey));
    hub.listing = listing();
    // The target answers with status 200 for whatever path is asked, so a client that followed the
    // redirect would leave a request there.
    hub.location = QUrl(plain.baseURL().toString() + QStringLiteral("/blobs/7e5a"));

    const auto done = download(hub.baseURL());
    const QString error = hubMessageOf(done->error);
    // config.json is the first file of the list, and its redirect ends the download. The message
    // names the file, so the list itself had come through over https.
    QVERIFY2(error.startsWith(QStringLiteral("ファイル config.json をダウンロードできませんでした: ")),
             qPrintable(error));
    QVERIFY(hub.targets.contains("/org/model/resolve/main/config.json")); // the https hub was reached
    // Stronger than looking at the error: not even a request may have gone out over plain http.
    QCOMPARE(plain.requests().size(), 0);
    QCOMPARE(destinationFiles(), QStringList());
    QCOMPARE(tempFiles(), QStringList());
}

void TestHubDownloads::unreadBytesStayBounded()
{
    // A file much larger than any buffer, from a hub that keeps sending while this thread does
    // not read. What reaches the process meanwhile (the transfer's read buffer) is bounded; the
    // rest waits in the kernel's socket buffers, whose size is the machine's. Without a bound, a
    // transfer faster than the disk piles up the file in memory.
    constexpr qint64 size = qint64(1) << 30;
    // The repository name has to equal kRepo, which the client asks for. The file is made up as it
    // is sent, so the 1 GiB takes no memory in this process that could blur the measurement.
    test::BulkHub hub("org/model", "weights.bin", size);
    QVERIFY(hub.start());
    // Started directly and not through download(), which would wait for the end, while this test
    // has to act in the middle of the transfer.
    auto transfer = startTask(
        HubClient(&m_network, hub.baseURL()).downloadRepository(kRepo, QStringLiteral("main"), {}, m_destination));
    QString temp;
    QVERIFY(spinUntil([&] {
        const QStringList names = tempFiles();
        temp = names.isEmpty() ? QString() : QDir(QDir::tempPath()).filePath(names.first());
        // Waits until more than 4 MiB are in the temporary file, so that the transfer is well
        // under way and its buffers are in use before memory is measured.
        return !temp.isEmpty() && QFileInfo(temp).size() > (4 << 20);
    }));

    // The event loop stands still: nothing more is read or written here.
    const test::MemoryGrowth growth;
    // Qt's network access receives HTTP data on a thread of its own, which goes on while this one
    // sleeps. Half a second at loopback speed gives an unbounded buffer time to grow past the
    // limit.
    QThread::msleep(500);
    QVERIFY2(growth.bytes() < test::MemoryGrowth::bound, growth.text());

    // The cancelled task needs the event loop to wind up, hence the second wait. It must end with
    // CancellationError and not as a failed download, and it must take its temporary file with it.
    transfer->handle.cancel();
    QVERIFY(spinUntil([&] { return transfer->done; }));
    QVERIFY(transfer->failedWith<CancellationError>());
    QCOMPARE(tempFiles(), QStringList());
}

// Gives the tests a QCoreApplication, whose event loop the sockets and tasks need, without
// requiring a display.
QTEST_GUILESS_MAIN(TestHubDownloads)
#include "tst_hubdownloads.moc"
