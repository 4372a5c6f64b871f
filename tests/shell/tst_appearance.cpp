#include "core/async/clock.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "settings_ui/settingsstate.h"
#include "settings_ui/settingstabs.h"
#include "settings_ui/settingswindow.h"
#include "shell/appearance.h"
#include "shell/desktopidentity.h"
#include "testsupport.h"
#include "widgets/symbolicons.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontInfo>
#include <QGlyphRun>
#include <QGroupBox>
#include <QHash>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QRawFont>
#include <QStyle>
#include <QStyleOption>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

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
    void emptyControlsStandOut_data();
    void emptyControlsStandOut();
    void disabledMenuItemsLookDisabled_data();
    void disabledMenuItemsLookDisabled();
    void qtTextsFollowTheInterfaceLanguage();
    void applicationFontIsProportional();
    void windowsCarryTheDesktopIdentity();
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
    // Fusion, under the application's own adjustments.
    const auto *proxy = qobject_cast<QProxyStyle *>(QApplication::style());
    QVERIFY(proxy);
    QCOMPARE(proxy->baseStyle()->name().toLower(), QStringLiteral("fusion"));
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
    SymbolIcons::useDesktopIcons(); // as the program's windows do: the desktop's icon theme is in use
    auto defaults = SettingsStore::inMemory();
    AppSettings settings(*defaults, &applyAppearance);
    settings.setAppearance(dark ? AppAppearance::Dark : AppAppearance::Light);
    VirtualClock clock;
    HistoryStore history({.settings = &settings, .clock = &clock});
    TranscriptStore::Services controller;
    controller.settings = &settings;
    controller.clock = &clock;
    controller.history = &history;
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

void TestAppearance::emptyControlsStandOut_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("radio");
    for (const bool dark : {false, true})
        for (const bool radio : {false, true})
            QTest::addRow("%s, %s", dark ? "dark" : "light", radio ? "radio button" : "check box") << dark << radio;
}

void TestAppearance::emptyControlsStandOut()
{
    // An unchecked box as painted in a group of the settings: its outline against the group's
    // background, 3:1 at least (the least for the parts of a control).
    QFETCH(bool, dark);
    QFETCH(bool, radio);
    applyAppearance(dark ? AppAppearance::Dark : AppAppearance::Light);
    QGroupBox group(QStringLiteral("通知"));
    auto *column = new QVBoxLayout(&group);
    std::unique_ptr<QAbstractButton> owned(
        radio ? static_cast<QAbstractButton *>(new QRadioButton(QStringLiteral("毎日")))
              : new QCheckBox(QStringLiteral("毎日")));
    QAbstractButton *button = owned.release();
    column->addWidget(button);
    group.resize(240, 80);
    group.show();
    QApplication::processEvents();
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QRect indicator = button->style()->subElementRect(
        radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &option, button);
    const QImage painted = group.grab().toImage();
    const QPoint origin = button->mapTo(&group, indicator.topLeft());
    const QColor behind = QColor::fromRgb(painted.pixel(origin.x() - 2, origin.y() + indicator.height() / 2));
    // The outline: the pixel of the indicator's left half that stands out most from the group.
    QColor outline = behind;
    for (int x = 0; x < indicator.width() / 2; ++x)
        for (int y = 0; y < indicator.height(); ++y) {
            const QColor pixel = QColor::fromRgb(painted.pixel(origin + QPoint(x, y)));
            if (contrast(pixel, behind) > contrast(outline, behind))
                outline = pixel;
        }
    applyAppearance(AppAppearance::System);
    QVERIFY2(contrast(outline, behind) >= 3.0,
             qPrintable(QStringLiteral("outline %1 on %2: %3:1")
                            .arg(outline.name(), behind.name())
                            .arg(contrast(outline, behind), 0, 'f', 2)));
}

void TestAppearance::disabledMenuItemsLookDisabled_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void TestAppearance::disabledMenuItemsLookDisabled()
{
    // The tray's menu holds items that only say something (the state, the build): the text of an
    // item that cannot be chosen is clearly fainter than that of one that can, and still legible.
    QFETCH(bool, dark);
    applyAppearance(dark ? AppAppearance::Dark : AppAppearance::Light);
    QMenu menu;
    menu.addAction(QStringLiteral("設定…"));
    menu.addAction(QStringLiteral("ビルド 45"))->setEnabled(false);
    menu.adjustSize();
    menu.show();
    QApplication::processEvents();
    const QImage painted = menu.grab().toImage();
    const QList<QAction *> actions = menu.actions();
    const QColor behind = commonest(painted);
    const auto text = [&](QAction *action) { return strongest(painted.copy(menu.actionGeometry(action)), behind); };
    const double enabled = contrast(text(actions[0]), behind);
    const double disabled = contrast(text(actions[1]), behind);
    applyAppearance(AppAppearance::System);
    QVERIFY2(disabled <= enabled / 1.8 && disabled >= 2.0,
             qPrintable(QStringLiteral("enabled %1:1, disabled %2:1 on %3")
                            .arg(enabled, 0, 'f', 2)
                            .arg(disabled, 0, 'f', 2)
                            .arg(behind.name())));
}

void TestAppearance::qtTextsFollowTheInterfaceLanguage()
{
    // Qt's own texts: a standard button and the context menu of a field.
    const auto texts = [] {
        QDialogButtonBox buttons(QDialogButtonBox::Cancel);
        QLineEdit field;
        std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
        return QStringList{buttons.button(QDialogButtonBox::Cancel)->text(), menu->actions().first()->text()};
    };
    QVERIFY(Catalogue::setQtTexts(true));
    QCOMPARE(texts(), (QStringList{QStringLiteral("Cancel"), QStringLiteral("&Undo\tCtrl+Z")}));
    if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_ja.qm"))) {
        const char *why = "Qt's Japanese catalogue is not installed (qt6-translations-l10n)";
        if (test::underCi())
            QFAIL(why);
        QSKIP(why);
    }
    QVERIFY(Catalogue::setQtTexts(false));
    const QStringList japanese = texts();
    QVERIFY(Catalogue::setQtTexts(true));
    QCOMPARE(japanese.first(), QStringLiteral("キャンセル"));
    QVERIFY2(japanese.last().startsWith(QStringLiteral("元に戻す")), qPrintable(japanese.last()));
    // Back in English, and a folder without the catalogue loads nothing.
    QCOMPARE(texts().first(), QStringLiteral("Cancel"));
    QVERIFY(!Catalogue::setQtTexts(false, QStringLiteral("/nonexistent")));
    QCOMPARE(texts().first(), QStringLiteral("Cancel"));
}

void TestAppearance::applicationFontIsProportional()
{
    const auto equalAdvances = [](const QFont &font) {
        const QFontMetricsF metrics(font);
        return std::abs(metrics.horizontalAdvance(QStringLiteral("iiii"))
                        - metrics.horizontalAdvance(QStringLiteral("WWWW")))
            < 0.5;
    };
    const auto glyphFamilies = [](const QFont &font, const QString &text) {
        QTextLayout layout(text, font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        QStringList families;
        for (const QGlyphRun &run : layout.glyphRuns())
            families << run.rawFont().familyName();
        return families;
    };
    const QStringList installed = QFontDatabase::families();
    QStringList japaneseUI;
    for (const QString &family : japaneseUIFamilies())
        if (installed.contains(family))
            japaneseUI << family;

    // The program's own: the application font after the start names the Japanese interface
    // families, and is proportional wherever one of them is installed.
    applyApplicationFont();
    const QFont app = QApplication::font();
    for (const QString &family : japaneseUIFamilies())
        QVERIFY2(app.families().contains(family), qPrintable(app.families().join(u',')));
    if (!japaneseUI.isEmpty())
        QVERIFY2(!equalAdvances(app), qPrintable(QFontInfo(app).family()));

    // What fontconfig gives under a Japanese locale: the monospaced IPAGothic for every text.
    if (!installed.contains(QStringLiteral("IPAGothic")))
        QSKIP("IPAGothic is not installed: no monospaced desktop font to stand in for");
    const QFont desktop(QStringLiteral("IPAGothic"));
    QVERIFY(equalAdvances(desktop));
    const QFont chosen = applicationFont(desktop);
    QCOMPARE(chosen.families().last(), QStringLiteral("IPAGothic")); // the fallback, last
    if (japaneseUI.isEmpty())
        QSKIP("neither Noto Sans CJK JP nor IPAPGothic is installed");
    QCOMPARE(QFontInfo(chosen).family(), japaneseUI.first());
    QVERIFY(!equalAdvances(chosen));
    for (const QString &family : glyphFamilies(chosen, QStringLiteral("見出し Heading 回答です")))
        QCOMPARE(family, japaneseUI.first());
}

QTEST_MAIN(TestAppearance)
void TestAppearance::windowsCarryTheDesktopIdentity()
{
    // The build's bin folder has the icons beside it as an installation has: every size of them.
    const QIcon icon = DesktopIdentity::installedIcon(QCoreApplication::applicationDirPath());
    QVERIFY(!icon.isNull());
    for (const int size : {16, 24, 48, 256, 512})
        QVERIFY2(icon.availableSizes().contains(QSize(size, size)), qPrintable(QString::number(size)));
    // The picture is ours: the bubble's white in the middle, the square's blue at its edge.
    const QImage picture = icon.pixmap(QSize(128, 128)).toImage();
    QCOMPARE(picture.size(), QSize(128, 128));
    QVERIFY(picture.pixelColor(64, 36).lightness() > 240);
    QVERIFY(picture.pixelColor(64, 112).blue() > 2 * picture.pixelColor(64, 112).red());
    QTemporaryDir empty;
    QVERIFY(DesktopIdentity::installedIcon(empty.path() + QStringLiteral("/bin")).isNull());

    DesktopIdentity::apply();
    QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("jp.co.kelb.Tovra"));
    QWidget window;
    QVERIFY(!window.windowIcon().isNull());
    QCOMPARE(window.windowIcon().availableSizes(), icon.availableSizes());
}

#include "tst_appearance.moc"
