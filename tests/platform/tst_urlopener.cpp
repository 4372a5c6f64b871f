// The desktop's URL opener: what it hands to the desktop's handlers, and what it writes to the
// debug log when nothing takes an address.

#include "core/text/debuglog.h"
#include "platform/desktopurlopener.h"

#include <QDesktopServices>
#include <QFile>
#include <QTest>

using namespace tovra;

class Receiver : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void take(const QUrl &url) { opened.append(url); }
};

class TestURLOpener : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void handsTheAddressToTheSchemesHandler()
    {
        Receiver receiver;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &receiver, "take");
        DesktopURLOpener opener;
        const QUrl url(QStringLiteral("https://example.org/a?b=c#d"));
        QVERIFY(opener.open(url));
        QCOMPARE(receiver.opened, QList<QUrl>{url});
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void refusalsAreLoggedWithoutQueryOrFragment()
    {
        DesktopURLOpener opener;
        // Offscreen there is no desktop to take a scheme without a handler.
        QVERIFY(!opener.open(QUrl(QStringLiteral("tovra-test://user:pw@host/path?state=secret#frag"))));
        QVERIFY(!opener.open(QUrl()));
        DebugLog::flush();
        QFile log(DebugLog::filePath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY(text.contains(QStringLiteral("URL を開けません: tovra-test://host/path")));
        QVERIFY(text.contains(QStringLiteral("URL を開けません: 不正なアドレス")));
        QVERIFY(!text.contains(QStringLiteral("secret")));
        QVERIFY(!text.contains(QStringLiteral("pw@")));
    }
};

QTEST_MAIN(TestURLOpener)
#include "tst_urlopener.moc"
