/*
 * Drives the data import through its modal folder dialog, once accepting a prepared backup and
 * once cancelling. Each test queues what to do with the dialog and then calls runDataImport(),
 * which returns only after the dialog has closed. Both share one temporary home, set through the
 * environment before either runs.
 */
#include "core/records/sessionpersistence.h"
#include "settings_ui/dataimportdialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace tovra;

class TestDataImport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void importsTheChosenFolder();
    void cancelImportsNothing();

private:
    // Acts on the dialog once it is shown.
    static void whenShown(const std::function<void(QFileDialog *)> &act);
    QTemporaryDir m_home;
};

void TestDataImport::whenShown(const std::function<void(QFileDialog *)> &act)
{
    // The zero timer fires once an event loop runs, here the dialog's own, so this must be called
    // before runDataImport(). The lambda copies act because it runs after this function has
    // returned.
    QTimer::singleShot(0, [act] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        act(dialog);
    });
}

void TestDataImport::initTestCase()
{
    qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", m_home.path().toUtf8());
}

void TestDataImport::importsTheChosenFolder()
{
    const QString old = m_home.filePath(QStringLiteral("backup/Tovra"));
    QVERIFY(QDir().mkpath(old + QStringLiteral("/sessions")));
    QFile session(old + QStringLiteral("/sessions/S.json"));
    QVERIFY(session.open(QIODevice::WriteOnly));
    session.write("{}");
    session.close();
    // The suggested folder has to exist for the dialog to open in it, which the startedIn check
    // relies on.
    QVERIFY(QDir().mkpath(DataMigration::suggestedFolder()));

    QString startedIn;
    QString accept;
    whenShown([&](QFileDialog *dialog) {
        startedIn = dialog->directory().absolutePath();
        accept = dialog->labelText(QFileDialog::Accept);
        // The sessions folder itself: the import takes its parent.
        dialog->selectFile(old + QStringLiteral("/sessions"));
        // QFileDialog declares accept() protected, so it is invoked by name.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    const auto outcome = runDataImport();
    QVERIFY(outcome);
    QVERIFY(outcome->summary);
    // The single S.json counts as one session even though it holds only an empty object.
    QCOMPARE(outcome->summary->sessionCount, qint64(1));
    QCOMPARE(DataMigration::outcomeText(*outcome), QStringLiteral("取り込み完了: 履歴 1 件・音声 0 件"));
    QCOMPARE(startedIn, QDir(DataMigration::suggestedFolder()).absolutePath());
    QCOMPARE(accept, QStringLiteral("引き継ぐ"));
    QVERIFY(QFile::exists(SessionPersistence::directory() + QStringLiteral("/S.json")));
}

void TestDataImport::cancelImportsNothing()
{
    whenShown([](QFileDialog *dialog) { dialog->reject(); });
    QVERIFY(!runDataImport());
}

QTEST_MAIN(TestDataImport)
#include "tst_dataimport.moc"
