// Text sizes, the named colours, the speakers' colours, names and chips, and the save dialog.

#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "monospace.h"
#include "testsupport.h"
#include "views/dialogfilechooser.h"
#include "views/speakerpalette.h"
#include "viewshots.h"
#include "widgets/symbolicons.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace tovra;

// Checks text sizing, stored settings, colours, icons, speaker labels and the save dialog against
// fixed expectations, most of them given as data rows that the matching test fetches by column
// name. A private home folder is set up once, before the first test, and only the dialog test
// writes into it. The settings tests each build their own in-memory store and an AppSettings on
// it, so nothing carries over between them. The metatype declarations let the enums and optionals
// travel as column values, which QFETCH reads back by exact type.
Q_DECLARE_METATYPE(tovra::TextStyle)
Q_DECLARE_METATYPE(tovra::TextScale)
Q_DECLARE_METATYPE(tovra::NamedColor)
Q_DECLARE_METATYPE(std::optional<QFont::Weight>)
Q_DECLARE_METATYPE(std::optional<tovra::SpeakerPalette::Names>)

namespace {

// Follows the WCAG contrast ratio: each channel is made linear, the channels are weighted into a
// luminance, and the lighter one is divided by the darker. The order of the arguments does not
// matter. Black on white gives 1.05 / 0.05 = 21, and equal colours give 1.
double contrast(const QColor &a, const QColor &b)
{
    auto luminance = [](const QColor &c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

// Qt Test runs initTestCase first and then the slots in the order declared here. A slot whose name
// ends in _data is not a test: it fills the table for the slot it is named after, which then runs
// once per row.
class TestViewBasics : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void textScale_data();
    void textScale();
    void storedTextScale_data();
    void storedTextScale();
    void fontsFollowTheSetting();
    void namedColoursKeepContrast();
    void eachIconOnce();
    void speakerColours_data();
    void speakerColours();
    void speakerNames_data();
    void speakerNames();
    void chipShots();
    void saveDialogStartsInTheDocuments_data();
    void saveDialogStartsInTheDocuments();

private:
    // Lives as long as the test object and is removed with it. The rows of the save dialog test
    // share this one folder, so each row has to clear what the previous one left.
    QTemporaryDir m_home;
};

void TestViewBasics::initTestCase()
{
    // Both checks come before any test runs: a failure in initTestCase makes Qt Test skip the test
    // functions, so none of them runs with the user's real home.
    QVERIFY(m_home.isValid());
    QVERIFY(test::usePrivateHome(m_home.path()));
    // The process works in a folder of its own, so that a dialog opening there is told apart.
    QVERIFY(QDir(m_home.path()).mkpath(QStringLiteral("work")));
    QVERIFY(QDir::setCurrent(m_home.filePath(QStringLiteral("work"))));
}

void TestViewBasics::saveDialogStartsInTheDocuments_data()
{
    // The first two columns describe the disk and the third the outcome. A name in user-dirs.dirs
    // counts only if its folder exists, which is why the last row sets the name, makes no folder
    // and expects the home itself.
    QTest::addColumn<QString>("documents"); // the folder made under the home, none when empty
    QTest::addColumn<bool>("named"); // named in user-dirs.dirs
    QTest::addColumn<QString>("expected"); // where the dialog opens, under the home
    QTest::newRow("the documents folder") << QStringLiteral("Documents") << false << QStringLiteral("Documents");
    QTest::newRow("no documents folder: the home") << QString() << false << QString();
    QTest::newRow("the folder the desktop names") << QStringLiteral("書類") << true << QStringLiteral("書類");
    QTest::newRow("a named folder that is missing: the home") << QString() << true << QString();
}

void TestViewBasics::saveDialogStartsInTheDocuments()
{
    QFETCH(QString, documents);
    QFETCH(bool, named);
    QFETCH(QString, expected);
    const QDir home(m_home.path());
    // Undoes earlier rows. Without this the Documents folder of the first row would still be there
    // in the second, which expects the home because no such folder exists.
    QDir(home.filePath(QStringLiteral("Documents"))).removeRecursively();
    QDir(home.filePath(QStringLiteral("書類"))).removeRecursively();
    QFile::remove(home.filePath(QStringLiteral("config/user-dirs.dirs")));
    if (!documents.isEmpty())
        QVERIFY(home.mkpath(documents));
    if (named) {
        QVERIFY(home.mkpath(QStringLiteral("config")));
        // The file object is local to this block, so it is flushed and closed before the chooser
        // is asked for its folder.
        QFile dirs(home.filePath(QStringLiteral("config/user-dirs.dirs")));
        QVERIFY(dirs.open(QIODevice::WriteOnly));
        dirs.write("XDG_DOCUMENTS_DIR=\"$HOME/\xe6\x9b\xb8\xe9\xa1\x9e\"\n");
    }
    // An empty expectation means the home itself. Cleaning the path removes doubled or trailing
    // slashes, so that the plain string comparisons below hold.
    const QString folder = QDir::cleanPath(home.filePath(expected));

    // The real dialog, as the program shows it; the user accepts the proposed name.
    QString shown;
    QStringList selected;
    // Must be queued before chooseSaveFile, which does not return until the dialog is closed. The
    // timer fires inside the dialog's own event loop, reads the state and presses Save; the locals
    // captured by reference are still alive then.
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        shown = dialog->directory().absolutePath();
        selected = dialog->selectedFiles();
        // The button box is found as a child widget, so this relies on Qt's own widget dialog
        // being shown; a native platform dialog has no such child to click.
        auto *buttons = dialog->findChild<QDialogButtonBox *>();
        QVERIFY(buttons && buttons->button(QDialogButtonBox::Save));
        buttons->button(QDialogButtonBox::Save)->click();
    });
    DialogFileChooser chooser;
    const std::optional<QString> chosen = chooser.chooseSaveFile(nullptr, QStringLiteral("週次定例.md"),
                                                                 QStringLiteral("md"), QStringLiteral("Markdown"));
    QCOMPARE(DialogFileChooser::startFolder(), folder);
    QCOMPARE(shown, folder);
    QCOMPARE(selected, QStringList{folder + QStringLiteral("/週次定例.md")});
    // A cancelled dialog gives no value; turning that into an empty string makes the comparison
    // fail with both texts printed.
    QCOMPARE(chosen.value_or(QString()), folder + QStringLiteral("/週次定例.md"));
}

void TestViewBasics::textScale_data()
{
    // The size column is the style's base size times the scale's factor, before the conversion to
    // points. Headline at extra large is 13 * 1.45 = 18.85, and title at large is 22 * 1.2 = 26.4.
    QTest::addColumn<TextStyle>("style");
    QTest::addColumn<std::optional<QFont::Weight>>("weight");
    QTest::addColumn<bool>("mono");
    QTest::addColumn<TextScale>("scale");
    QTest::addColumn<double>("size");
    QTest::addColumn<int>("expectedWeight");

    // An empty optional asks for the style's own weight, which is DemiBold for the headline and
    // Normal for the other rows that use it. A given weight wins, as with the Light headline.
    const std::optional<QFont::Weight> none;
    QTest::newRow("caption, large") << TextStyle::Caption << none << false << TextScale::Large << 12.0
                                    << int(QFont::Normal);
    QTest::newRow("headline, extra large")
        << TextStyle::Headline << none << false << TextScale::XLarge << 18.85 << int(QFont::DemiBold);
    QTest::newRow("body, standard") << TextStyle::Body << none << false << TextScale::Standard << 13.0
                                    << int(QFont::Normal);
    QTest::newRow("headline with its own weight") << TextStyle::Headline << std::optional(QFont::Light) << false
                                                  << TextScale::Standard << 13.0 << int(QFont::Light);
    QTest::newRow("large title") << TextStyle::LargeTitle << none << false << TextScale::Standard << 26.0
                                 << int(QFont::Normal);
    QTest::newRow("title") << TextStyle::Title << none << false << TextScale::Large << 26.4 << int(QFont::Normal);
    QTest::newRow("title 2") << TextStyle::Title2 << none << false << TextScale::Standard << 17.0 << int(QFont::Normal);
    QTest::newRow("title 3, bold") << TextStyle::Title3 << std::optional(QFont::Bold) << false << TextScale::Large
                                   << 18.0 << int(QFont::Bold);
    QTest::newRow("subheadline") << TextStyle::Subheadline << none << false << TextScale::Standard << 11.0
                                 << int(QFont::Normal);
    QTest::newRow("callout, monospaced") << TextStyle::Callout << none << true << TextScale::XLarge << 17.4
                                         << int(QFont::Normal);
    QTest::newRow("footnote") << TextStyle::Footnote << none << false << TextScale::Standard << 10.0
                              << int(QFont::Normal);
    QTest::newRow("caption 2, semibold, monospaced") << TextStyle::Caption2 << std::optional(QFont::DemiBold) << true
                                                     << TextScale::Large << 12.0 << int(QFont::DemiBold);
    // A style with no size of its own gets the same base as the body text: 13 * 1.45 = 18.85.
    QTest::newRow("a style without a size")
        << TextStyle::ExtraLargeTitle << none << false << TextScale::XLarge << 18.85 << int(QFont::Normal);
}

void TestViewBasics::textScale()
{
    QFETCH(TextStyle, style);
    QFETCH(std::optional<QFont::Weight>, weight);
    QFETCH(bool, mono);
    QFETCH(TextScale, scale);
    QFETCH(double, size);
    QFETCH(int, expectedWeight);

    // The sizes are products of fractions, so they are compared with a relative tolerance and not
    // bit by bit.
    QVERIFY(qFuzzyCompare(TextScaling::size(style, scale), size));
    const QFont font = TextScaling::font(scale, style, weight, mono);
    // The font carries three quarters of the size: caption at large has size 12.0 and so 9 points.
    QVERIFY2(qFuzzyCompare(font.pointSizeF(), size * 0.75), qPrintable(QString::number(font.pointSizeF())));
    QCOMPARE(int(font.weight()), expectedWeight);
    const QFont plain = TextScaling::font(scale, style, weight, false);
    // Monospacing changes the family only.
    QCOMPARE(plain.pointSizeF(), font.pointSizeF());
    QCOMPARE(plain.weight(), font.weight());
    // What the user sees: in the font chosen, narrow and wide letters advance alike.
    if (mono)
        QVERIFY2(test::hasEqualAdvances(font), qPrintable(QFontInfo(font).family()));
}

void TestViewBasics::storedTextScale_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<double>("factor");
    // A null string means that nothing is stored. Absent and unknown values both fall back to the
    // large factor, and names match by exact letter case, so "Standard" is unknown while
    // "standard" gives 1.0.
    QTest::newRow("absent") << QString() << 1.2;
    QTest::newRow("bogus") << QStringLiteral("bogus") << 1.2;
    QTest::newRow("wrong letter case") << QStringLiteral("Standard") << 1.2;
    QTest::newRow("standard") << QStringLiteral("standard") << 1.0;
    QTest::newRow("large") << QStringLiteral("large") << 1.2;
    QTest::newRow("extra large") << QStringLiteral("xLarge") << 1.45;
}

void TestViewBasics::storedTextScale()
{
    QFETCH(QString, stored);
    QFETCH(double, factor);
    auto store = SettingsStore::inMemory();
    if (!stored.isNull())
        store->setString(QStringLiteral("settings.textScale"), stored);
    AppSettings settings(*store);
    QCOMPARE(TextScaling::factor(settings.textScale()), factor);
    // Carries the stored factor through to a real font: a caption has base 10, so the fallback
    // gives 10 * 1.2 * 0.75 = 9 points.
    QVERIFY(qFuzzyCompare(TextScaling::font(settings, TextStyle::Caption).pointSizeF(), 10 * factor * 0.75));
}

void TestViewBasics::fontsFollowTheSetting()
{
    auto store = SettingsStore::inMemory();
    AppSettings settings(*store);
    SpeakerChip chip(settings, QStringLiteral("話者A"), NamedColor::Blue);
    // Nothing has been stored yet, so the default large scale applies: caption base 10 times 1.2
    // is 12.
    QVERIFY(qFuzzyCompare(chip.font().pointSizeF(), 12 * 0.75));
    const QSize large = chip.sizeHint();
    settings.setTextScale(TextScale::Standard);
    // No events are processed after the setting changes, so the chip has to take its new font
    // within the setTextScale call itself. The size hint must shrink as well, or layouts would
    // keep the old height.
    QVERIFY(qFuzzyCompare(chip.font().pointSizeF(), 10 * 0.75));
    QCOMPARE(chip.font().weight(), QFont::DemiBold);
    QVERIFY(chip.sizeHint().height() < large.height());
}

void TestViewBasics::namedColoursKeepContrast()
{
    for (const bool dark : {false, true}) {
        const QPalette palette = dark ? ViewColors::darkPalette() : ViewColors::lightPalette();
        QCOMPARE(ViewColors::isDark(palette), dark);
        // Walks the enum by number, so the values from Blue to Tertiary must be contiguous. A
        // colour added after Tertiary is not checked until this bound moves.
        for (int c = int(NamedColor::Blue); c <= int(NamedColor::Tertiary); ++c) {
            const QColor colour = ViewColors::named(NamedColor(c), palette);
            for (const QPalette::ColorRole role : {QPalette::Window, QPalette::Base}) {
                const double ratio = contrast(colour, palette.color(role));
                // 4.5 is the WCAG AA minimum for normal text. Each colour has to reach it on both
                // the window and the base background, in the light and the dark palette.
                QVERIFY2(ratio >= 4.5,
                         qPrintable(QStringLiteral("colour %1 (%2) on %3: %4")
                                        .arg(c)
                                        .arg(dark ? u"dark" : u"light")
                                        .arg(palette.color(role).name())
                                        .arg(ratio)));
            }
        }
    }
}

// Every symbol is one picture of its own: no two name one theme icon, each is drawn from the theme
// when the theme has it (the install script installs Adwaita), in the caller's colour when the
// icon is symbolic and in the theme's own colours when it is not.
void TestViewBasics::eachIconOnce()
{
    SymbolIcons::useDesktopIcons();
    QSet<QString> themes;
    int themed = 0;
    int fullColour = 0;
    // The bound is the last symbol tested; one added after ApplicationsScience escapes the loop
    // unless the bound is moved.
    for (int each = 0; each <= int(Symbol::ApplicationsScience); ++each) {
        const Symbol symbol = Symbol(each);
        const QString theme = SymbolIcons::themeName(symbol);
        const QByteArray what = SymbolIcons::designName(symbol).toUtf8() + " (" + theme.toUtf8() + ")";
        QVERIFY2(!SymbolIcons::designName(symbol).isEmpty(), what.constData());
        // The drawn picture is required of every symbol, including those that also name a theme
        // icon.
        QVERIFY2(!SymbolIcons::drawn(symbol, 16, Qt::black, 1).toImage().isNull(), what.constData());
        if (theme.isEmpty())
            continue;
        QVERIFY2(!themes.contains(theme), what.constData());
        themes.insert(theme);
        ++themed;
        const QImage image = SymbolIcons::sizedIcon(symbol, Qt::black).pixmap(48, 48).toImage();
        // Black is asked for on purpose: an icon tinted black has zero in all three channels, so
        // one visible pixel with any other value shows that the icon kept its own colours. Fully
        // transparent pixels are left out, as their channels are not seen.
        bool coloured = false;
        bool painted = false;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                painted = painted || pixel.alpha() > 0;
                coloured =
                    coloured || (pixel.alpha() > 0 && (pixel.red() > 0 || pixel.green() > 0 || pixel.blue() > 0));
            }
        }
        QVERIFY2(painted, what.constData());
        QCOMPARE(coloured, !theme.endsWith(u"-symbolic"));
        fullColour += coloured ? 1 : 0;
        if (theme.endsWith(u"-symbolic")) {
            // A result equal to the drawn picture would mean that the theme's icon was not used.
            const QImage fromTheme = SymbolIcons::pixmap(symbol, 20, Qt::black, 1).toImage();
            QVERIFY2(fromTheme != SymbolIcons::drawn(symbol, 20, Qt::black, 1).toImage(), what.constData());
        }
    }
    // Guards against an empty pass: if no symbol named a theme icon, the loop would skip the
    // checks above and still succeed.
    QVERIFY(themed > 0 && fullColour > 0);
}

void TestViewBasics::speakerColours_data()
{
    QTest::addColumn<qint64>("speaker");
    QTest::addColumn<NamedColor>("colour");
    const QList<NamedColor> order{NamedColor::Blue, NamedColor::Green, NamedColor::Orange, NamedColor::Purple,
                                  NamedColor::Pink, NamedColor::Teal,  NamedColor::Red,    NamedColor::Indigo};
    for (int i = 0; i < 8; ++i)
        QTest::addRow("%d", i) << qint64(i) << order[i];
    QTest::newRow("8 again blue") << qint64(8) << NamedColor::Blue;
    QTest::newRow("9 green") << qint64(9) << NamedColor::Green;
    // Negative numbers wrap backwards through the eight colours, so -1 is the last one. A bare %
    // in C++ would give -1 here and not 7.
    QTest::newRow("-1 indigo") << qint64(-1) << NamedColor::Indigo;
    QTest::newRow("-8 blue") << qint64(-8) << NamedColor::Blue;
    // 8005 leaves remainder 5, and the colour at index 5 is Teal.
    QTest::newRow("large") << qint64(8 * 1000 + 5) << NamedColor::Teal;
}

void TestViewBasics::speakerColours()
{
    QFETCH(qint64, speaker);
    QFETCH(NamedColor, colour);
    QCOMPARE(SpeakerPalette::color(speaker), colour);
}

void TestViewBasics::speakerNames_data()
{
    using Names = SpeakerPalette::Names;
    QTest::addColumn<qint64>("speaker");
    QTest::addColumn<std::optional<Names>>("names");
    QTest::addColumn<QString>("shown");
    // Without a usable name the label falls back to a letter counted from zero: 0 is A, 12 is M
    // and 25 is Z. From 26 on it is the number plus one, hence 27. A missing key and an empty name
    // are treated like no map.
    QTest::newRow("no map") << qint64(0) << std::optional<Names>() << QStringLiteral("話者A");
    QTest::newRow("missing key") << qint64(0) << std::optional(Names{{QStringLiteral("1"), QStringLiteral("佐藤")}})
                                 << QStringLiteral("話者A");
    QTest::newRow("empty value") << qint64(0) << std::optional(Names{{QStringLiteral("0"), QString()}})
                                 << QStringLiteral("話者A");
    QTest::newRow("given name, untrimmed")
        << qint64(1) << std::optional(Names{{QStringLiteral("1"), QStringLiteral(" 佐藤 ")}})
        << QStringLiteral(" 佐藤 ");
    QTest::newRow("25") << qint64(25) << std::optional<Names>() << QStringLiteral("話者Z");
    QTest::newRow("26") << qint64(26) << std::optional<Names>() << QStringLiteral("話者27");
    // The lookup uses the plain decimal text "12", so the key "012" does not match and the letter
    // is shown.
    QTest::newRow("key is the decimal number")
        << qint64(12) << std::optional(Names{{QStringLiteral("012"), QStringLiteral("x")}}) << QStringLiteral("話者M");
}

void TestViewBasics::speakerNames()
{
    QFETCH(qint64, speaker);
    QFETCH(std::optional<SpeakerPalette::Names>, names);
    QFETCH(QString, shown);
    QCOMPARE(SpeakerPalette::display(speaker, names), shown);
}

void TestViewBasics::chipShots()
{
    auto store = SettingsStore::inMemory();
    AppSettings settings(*store);
    // Declared after the settings, so the row and the chips that its layout makes its children are
    // destroyed before the settings they were built with.
    QWidget row;
    auto *layout = new QHBoxLayout(&row);
    for (qint64 speaker = 0; speaker < 8; ++speaker)
        layout->addWidget(
            new SpeakerChip(settings, SpeakerPalette::display(speaker, std::nullopt), SpeakerPalette::color(speaker)));
    // Speaker 8 starts the colours over, so this Latin name has the same blue as the first chip.
    layout->addWidget(new SpeakerChip(settings, QStringLiteral("Alexandra"), SpeakerPalette::color(8)));
    // The stretch takes up the spare width, leaving the chips at their natural size.
    layout->addStretch();
    QVERIFY(test::saveShots(row, QStringLiteral("speaker-chips")));
}

int main(int argc, char **argv)
{
    // Fonts, pixmaps and widgets need a full QApplication, and it must exist before the first test
    // runs.
    QApplication app(argc, argv);
    TestViewBasics test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_viewbasics.moc"
