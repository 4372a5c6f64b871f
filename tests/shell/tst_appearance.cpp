#include "core/settings/appsettings.h"
#include "shell/appearance.h"

#include <QApplication>
#include <QStyle>
#include <QtTest>

using namespace tovra;

class TestAppearance : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void settingSwitchesTheRunningApplication();
};

void TestAppearance::settingSwitchesTheRunningApplication()
{
    const QString systemStyle = QApplication::style()->name();
    const QColor systemWindow = QApplication::palette().color(QPalette::Window);

    auto defaults = SettingsStore::inMemory();
    AppSettings settings(*defaults, &applyAppearance);

    settings.setAppearance(AppAppearance::Dark);
    QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
    QVERIFY(QApplication::palette().color(QPalette::Window).lightness() < 100);
    QVERIFY(QApplication::palette().color(QPalette::WindowText).lightness() > 200);

    settings.setAppearance(AppAppearance::Light);
    QVERIFY(QApplication::palette().color(QPalette::Window).lightness() > 180);
    QVERIFY(QApplication::palette().color(QPalette::WindowText).lightness() < 80);

    settings.setAppearance(AppAppearance::System);
    QCOMPARE(QApplication::style()->name(), systemStyle);
    QCOMPARE(QApplication::palette().color(QPalette::Window), systemWindow);
}

QTEST_MAIN(TestAppearance)
#include "tst_appearance.moc"
