#include "core/async/clock.h"
#include "core/settings/appsettings.h"
#include "session/transcriptstore.h"
#include "settings_ui/settingsstate.h"
#include "settings_ui/settingstabs.h"
#include "settings_ui/settingswindow.h"
#include "shell/appearance.h"
#include "shell/shellicons.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QHash>
#include <QPainter>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QtTest>

#include <algorithm>
#include <cmath>

using namespace tovra;

class TestAppearance : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void settingSwitchesTheRunningApplication();
    void selectedControlsAreReadable_data();
    void selectedControlsAreReadable();
};

namespace {

// The relative luminance of a colour (sRGB).
double luminance(const QColor &color)
{
    const auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

// The contrast ratio of two colours, 1 to 21.
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour most pixels of the image have.
QColor commonest(const QImage &image)
{
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it.value() > most)
            best = it.key(), most = it.value();
    return QColor::fromRgb(best);
}

// The pixel of the image that stands out most from the colour: a glyph's or an icon's stroke.
QColor strongest(const QImage &image, const QColor &against)
{
    QColor best = against;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = QColor::fromRgb(image.pixel(x, y));
            if (contrast(pixel, against) > contrast(best, against))
                best = pixel;
        }
    return best;
}

} // namespace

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

void TestAppearance::selectedControlsAreReadable_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("control");
    for (const bool dark : {true, false})
        for (const char *control : {"text size", "appearance", "model presets"})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(dark ? u"dark" : u"light", QLatin1String(control))))
                << dark << QString::fromLatin1(control);
}

void TestAppearance::selectedControlsAreReadable()
{
    QFETCH(bool, dark);
    QFETCH(QString, control);
    ShellIcons::useDesktopIcons(); // as the program's windows do: the desktop's icon theme is in use
    auto defaults = SettingsStore::inMemory();
    AppSettings settings(*defaults, &applyAppearance);
    settings.setAppearance(dark ? AppAppearance::Dark : AppAppearance::Light);
    VirtualClock clock;
    TranscriptStore::Services controller;
    controller.settings = &settings;
    controller.clock = &clock;
    TranscriptStore store(controller);
    SettingsServices services;
    services.settings = &settings;
    services.store = &store;
    services.clock = &clock;
    SettingsWindow window(services);
    window.show();
    auto *general = qobject_cast<GeneralTab *>(window.tabs()->widget(0));
    QVERIFY(general);
    QAbstractButton *button = nullptr;
    if (control == u"text size") {
        button = general->textScaleGroup()->checkedButton();
    } else if (control == u"appearance") {
        button = general->appearanceGroup()->checkedButton();
    } else {
        window.tabs()->setCurrentIndex(4);
        button = window.tabs()->widget(4)->findChild<QToolButton *>(QStringLiteral("presets"));
    }
    QVERIFY(button);
    QVERIFY(button->isVisible());
    QApplication::processEvents();

    // The colours as painted: the window behind the control, the control's own fill, and its
    // text or symbol.
    const QImage whole = window.grab().toImage();
    const QPoint above = button->mapTo(&window, QPoint(button->width() / 2, -3));
    const QColor behind = QColor::fromRgb(whole.pixel(above));
    const QImage painted = button->grab().toImage();
    const QColor fill = commonest(painted);
    const QColor mark = strongest(painted, fill);
    const QString measured = QStringLiteral("behind %1, fill %2, mark %3").arg(behind.name(), fill.name(), mark.name());
    if (control == u"model presets") {
        // A symbol on the window: 3:1 against what is behind it. The symbol alone, as the button
        // paints it over the window (the style's menu arrow beside it is not the symbol).
        QImage symbol(button->iconSize(), QImage::Format_ARGB32);
        symbol.fill(behind);
        QPainter painter(&symbol);
        button->icon().paint(&painter, symbol.rect(), Qt::AlignCenter, QIcon::Normal, QIcon::Off);
        painter.end();
        const QColor stroke = strongest(symbol, behind);
        QVERIFY2(contrast(stroke, behind) >= 3.0, qPrintable(measured + QStringLiteral(", symbol ") + stroke.name()));
    } else {
        // The selected segment stands out from the window, and its label from the segment.
        QVERIFY2(contrast(fill, behind) >= 3.0, qPrintable(measured));
        QVERIFY2(contrast(mark, fill) >= 4.5, qPrintable(measured));
    }
    settings.setAppearance(AppAppearance::System);
}

QTEST_MAIN(TestAppearance)
#include "tst_appearance.moc"
