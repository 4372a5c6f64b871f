/*
 * Shows the first-run setup as five pages in a stack, with a shared footer, and writes the user's
 * choices to the settings. The constructor builds the pages; after that, state lives in Private
 * and the update methods redraw widgets from it, so a handler changes a field and then calls the
 * matching update. Slow work (permission requests, Ollama checks, the model pull, the calendar
 * sign-in) runs in coroutines started through spawnWatched. Each takes a watch from the guard
 * before its first co_await and returns without touching the view once that watch is no longer
 * alive. setStep drives the navigation and starts the AI check on step 3; complete stores the
 * result and emits finished.
 */
#include "settings_ui/onboardingview.h"

#include "calendar/autherror.h"
#include "calendar/googleauth.h"
#include "core/async/lifetimeguard.h"
#include "core/services/permissions.h"
#include "core/services/secretstore.h"
#include "core/services/urlopener.h"
#include "core/settings/applanguage.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "llm/ollamapullstate.h"
#include "llm/ollamaservice.h"
#include "platform/whisperserverruntime.h"
#include "settings_ui/formparts.h"
#include "settings_ui/modelpickers.h"
#include "settings_ui/modelrowsource.h"
#include "settings_ui/speechlocales.h"
#include "settings_ui/watchedspawn.h"
#include "widgets/symbolicons.h"
#include "widgets/viewcolors.h"

#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include <unistd.h>

namespace tovra {

using formparts::Tone;

namespace {

// While the view is shown, permissions are asked for again at this interval, so a change in what
// the sound server offers appears without a click.
constexpr auto kPollInterval = std::chrono::seconds(2);

// The row of five dots above the steps; the current one in the accent colour.
class StepDots final : public QWidget
{
public:
    // The fixed height is the 14 pixels left free above the dots plus their diameter of 7;
    // paintEvent draws at the same offset, so the two must change together.
    explicit StepDots(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(14 + 7);
        setAccessibleName(Tr::tr("ステップ"));
    }
    void setStep(int step)
    {
        m_step = step;
        QWidget::update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const int count = OnboardingView::lastStep + 1;
        // Dots of 7 pixels with gaps of 6: five of them take 5 * 7 + 4 * 6 = 59, so in a widget
        // 200 wide the first starts at (200 - 59) / 2 = 70.5.
        const double width = count * 7 + (count - 1) * 6;
        double x = (this->width() - width) / 2;
        for (int i = 0; i < count; ++i) {
            // The colour is looked up at paint time, so a changed palette needs no more than a
            // repaint.
            QColor color = formparts::toneColor(i == m_step ? Tone::Accent : Tone::Secondary, *this);
            if (i != m_step)
                color.setAlphaF(0.3);
            painter.setBrush(color);
            painter.drawEllipse(QRectF(x, 14, 7, 7));
            // One dot and one gap, 7 + 6; it has to match the sizes used for the width above, or
            // the row is no longer centred.
            x += 13;
        }
    }

private:
    int m_step = 0;
};

// Body text for the pages. The format is pinned to plain text, so that a value containing
// something like markup is shown as written.
QLabel *text(const QString &value, QWidget *parent, Tone tone = Tone::Secondary)
{
    auto *label = new QLabel(value, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    formparts::setTone(label, tone);
    return label;
}

// The label is 30 wide whatever the icon's size, so the words beside icons of 20 and 24 start at
// the same place. The tone is baked into the pixmap: a later change of tone needs a new pixmap, as
// updatePermissions makes.
QWidget *iconLabel(Symbol symbol, Tone tone, QWidget *parent, int size = 24)
{
    auto *label = new QLabel(parent);
    label->setFixedWidth(30);
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(SymbolIcons::sizedIcon(symbol, formparts::toneColor(tone, *parent)).pixmap(size, size));
    return label;
}

// A flat button whose focus shows as a ring: Fusion marks a flat button's focus only faintly.
class FlatButton final : public QPushButton
{
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        // The button paints itself first, so that the ring lies on top of it.
        QPushButton::paintEvent(event);
        if (!hasFocus())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(ViewColors::focusRing(palette()), 2));
        // A pen 2 wide is centred on its path, so a path 1 pixel inside the edge covers the
        // outermost 2 pixels and nothing is clipped.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
};

// A thin line: the text colour, faint, so that it shows in either appearance without glare.
class Divider final : public QWidget
{
public:
    explicit Divider(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QColor color = palette().color(QPalette::WindowText);
        color.setAlphaF(0.18);
        // The temporary painter ends with this statement, which is before paintEvent returns, as
        // Qt requires.
        QPainter(this).fillRect(rect(), color);
    }
};

QWidget *divider(QWidget *parent)
{
    return new Divider(parent);
}

// One of the two versions of the AI step (chosen by the memory): a widget of the given name and
// its column.
QVBoxLayout *branch(const char *name, QWidget *parent)
{
    auto *widget = new QWidget(parent);
    widget->setObjectName(QString::fromLatin1(name));
    auto *column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    // Only the column is returned; the caller gets the widget itself from parentWidget(), to show
    // or hide the whole branch.
    return column;
}

QString sameBase(const QUrl &url)
{
    QString text = url.adjusted(QUrl::StripTrailingSlash | QUrl::NormalizePathSegments).toString();
    return text.toLower();
}

} // namespace

// The view's state and widgets. The widget pointers are not owned here: they have Qt parents
// inside the view, and they stay null until the constructor has built their page.
struct OnboardingView::Private
{
    Services services;
    // Coroutines take a watch from it and test the watch after each wait, because the view may be
    // destroyed while they are suspended.
    LifetimeGuard guard;
    int step = 0;

    // False until the first answer of refreshPermissions, so the rows start out as not granted.
    bool micOK = false;
    bool speechOK = true; // a model for the recognition language is installed
    bool screenOK = false;
    QString micReason;
    QString screenReason;
    // Set while a round of permission requests is under way; a poll or a click in that time starts
    // no second round.
    bool refreshing = false;
    // Zero means that no poll is armed. showEvent, hideEvent and the destructor decide by it, so
    // whoever cancels the timer or lets it fire has to keep it up to date.
    Clock::TimerID pollTimer = 0;

    // Both consents stay in memory while the pages are walked through; complete writes to the
    // settings at the end.
    bool termsAccepted = false;
    bool consentAccepted = false;

    // Set once setupLocalAI has written the Ollama settings, so that coming back to the step
    // doesn't write over what the user changed since. It lives as long as the view and is not
    // stored.
    bool localSetupDone = false;
    bool probing = false;
    // Three states: unset while nothing has been asked, then the last answer. An unset value must
    // not be read as "not running", or the row would ask the user to install Ollama before the
    // first check.
    std::optional<bool> ollamaAnswered;
    // The configured compatible server's root, when it answered while Ollama's address did not.
    std::optional<QUrl> configuredAnswered;
    // Unset means unknown, as after a check in which Ollama didn't answer. The download is offered
    // only for a definite false.
    std::optional<bool> modelInstalled;

    bool calendarLinked = false;
    // Covers the whole link attempt, including the check of the stored token after the browser
    // part; connectCalendar refuses a second attempt while it is set.
    bool calendarWorking = false;
    QString calendarStatus;
    bool calendarFailed = false;
    // Shared with the running coroutine: the view keeps it to be able to cancel, the coroutine to
    // finish even when the view has gone.
    std::shared_ptr<GoogleAuth> auth;

    StepDots *dots = nullptr;
    QStackedWidget *steps = nullptr;
    QPushButton *back = nullptr;
    QPushButton *next = nullptr;
    QPushButton *later = nullptr;
    QPushButton *start = nullptr;

    // The parts of a permission row that change with the answer; heading and detail are set up
    // once and need no place here.
    struct PermissionRow
    {
        // Kept because the icon is drawn anew in green or the accent colour whenever the row is
        // updated.
        Symbol symbol = Symbol::AudioInputMicrophone;
        QLabel *icon = nullptr;
        QLabel *granted = nullptr;
        QPushButton *allow = nullptr;
        QLabel *reason = nullptr;
    };
    PermissionRow mic, speech, screen;
    QLabel *permissionIntro = nullptr;
    QLabel *speechDetail = nullptr;
    QLabel *screenHint = nullptr;

    QCheckBox *terms = nullptr;
    QCheckBox *consent = nullptr;
    QCheckBox *analytics = nullptr;

    QWidget *largeBranch = nullptr;
    QWidget *smallBranch = nullptr;
    QLabel *modelName = nullptr;
    QLabel *modelDetail = nullptr;
    QLabel *modelError = nullptr;
    QProgressBar *modelSpinner = nullptr;
    QProgressBar *modelBar = nullptr;
    QLabel *modelProgress = nullptr;
    QLabel *modelInstalledLabel = nullptr;
    QPushButton *modelDownload = nullptr;
    QPushButton *modelRecheck = nullptr;
    QLabel *ollamaMissing = nullptr;
    QLabel *configuredServer = nullptr;
    QLabel *waitNote = nullptr;

    QLabel *linkedLabel = nullptr;
    QPushButton *linkButton = nullptr;
    QProgressBar *linkSpinner = nullptr;
    QPushButton *linkCancel = nullptr;
    QLabel *linkStatus = nullptr;

    AppSettings &settings() const { return *services.settings; }
    // The supplied function wins over the system's figure, so the choice between the two AI
    // branches can be steered from outside.
    quint64 memory() const { return services.physicalMemory ? services.physicalMemory() : physicalMemoryBytes(); }
    QUrl ollamaBase() const { return services.ollamaBase.isEmpty() ? defaultOllamaBase() : services.ollamaBase; }
    // The model this step checks and pulls: Ollama's default one, never the name configured for
    // another server.
    static QString ollamaModel() { return QString::fromLatin1(defaultOllamaModel); }
    // Whether the compatible server's address is Ollama's.
    bool compatibleServerIsOllama() const
    {
        // Empty when no native base can be derived from the configured address; that counts as not
        // being Ollama.
        const std::optional<QUrl> base = OllamaService::nativeBase(settings().apiBaseURL());
        return base && sameBase(*base) == sameBase(ollamaBase());
    }
};

// Builds all pages and the footer before any state is shown. The order of the page blocks is the
// step number: setStep, updateFooter and the page names rely on it, so a page put in between
// shifts the fixed numbers 2 (consent) and 3 (local AI).
OnboardingView::OnboardingView(Services services, QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<Private>())
{
    // Taken over first, because the page blocks below already read the services, such as
    // trayAvailable, browser and speechLocales.
    d->services = std::move(services);
    setAccessibleName(Tr::tr("Tovra AI へようこそ"));

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    d->dots = new StepDots(this);
    outer->addWidget(d->dots);
    auto *scroll = new formparts::PageScroll(this);
    d->steps = new QStackedWidget(scroll);
    scroll->setWidget(d->steps);
    outer->addWidget(scroll, 1);
    outer->addWidget(divider(this));

    // Adds an empty page to the stack and returns its layout; the block then uses parentWidget()
    // as the owner of its widgets.
    auto page = [this](int spacing) {
        auto *widget = new QWidget(d->steps);
        // The count is read before the page is added, so the first page is "step0" and the name
        // equals the index in the stack.
        widget->setObjectName(QStringLiteral("step%1").arg(d->steps->count()));
        auto *layout = new QVBoxLayout(widget);
        layout->setContentsMargins(28, 18, 28, 18);
        layout->setSpacing(spacing);
        d->steps->addWidget(widget);
        return layout;
    };

    // 0: welcome.
    {
        QVBoxLayout *layout = page(16);
        QWidget *owner = layout->parentWidget();
        layout->addWidget(formparts::heading(Tr::tr("Tovra AI へようこそ"), owner, 2.0));
        layout->addWidget(text(
            Tr::tr("立ち上げておくだけ。Web 会議の相手の声も、目の前の議論も、ちょっとした立ち話も——すべて自動で文字に"
                   "起こして整理します。録音ボタンは要りません。"),
            owner));
        // Title and detail are separate because the title is set in bold above a caption.
        struct Feature
        {
            Symbol symbol;
            QString title;
            QString detail;
        };
        const QList<Feature> features{
            {Symbol::MailMessageNew, Tr::tr("文脈つきの文字起こし & AI 相談"),
             Tr::tr("「ここまでの要点は?」「ToDo を抜き出して」を会話の文脈ごと AI に相談・要約。")},
            {Symbol::DialogInformation, Tr::tr("いまの会話に関連する情報を提案"),
             Tr::tr("話している内容を読み取り、関連する参考リンクを会話の横にそっと。")},
            {Symbol::OfficeCalendar, Tr::tr("カレンダー連携で過去の関連会議まで地続きに"),
             Tr::tr("予定ごとに自動で仕分け。同じテーマの過去ログも踏まえて回答。")},
        };
        auto *list = new QVBoxLayout;
        list->setSpacing(12);
        list->setContentsMargins(0, 4, 0, 0);
        for (const Feature &feature : features) {
            auto *row = new QHBoxLayout;
            row->setSpacing(12);
            row->addWidget(iconLabel(feature.symbol, Tone::Accent, owner), 0, Qt::AlignTop);
            auto *words = new QVBoxLayout;
            words->setSpacing(1);
            auto *title = new QLabel(feature.title, owner);
            title->setWordWrap(true);
            QFont bold = title->font();
            bold.setBold(true);
            title->setFont(bold);
            words->addWidget(title);
            words->addWidget(formparts::caption(feature.detail, owner));
            row->addLayout(words, 1);
            list->addLayout(row);
        }
        layout->addLayout(list);
        auto *box = new QGroupBox(owner);
        auto *boxLayout = new QHBoxLayout(box);
        boxLayout->addWidget(iconLabel(Symbol::UserDesktop, Tone::Secondary, box, 20), 0, Qt::AlignTop);
        auto *tray = new QLabel(box);
        tray->setObjectName(QStringLiteral("trayHint"));
        tray->setWordWrap(true);
        tray->setTextFormat(Qt::PlainText);
        // Asked once, while the page is built; a tray that appears later doesn't change the hint.
        const bool hasTray =
            d->services.trayAvailable ? d->services.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
        // Without a tray the window is the only way in: its record button, and closing it asks
        // whether to quit.
        tray->setText(hasTray ? Tr::tr("システムトレイ(通知領域)に常駐し、声を検知して自動でオン/オフします。トレイの"
                                       "アイコンのメニューの先頭の項目、アイコンの中クリック、またはウィンドウ下の ● で"
                                       "録音を開始・停止できます。")
                              : Tr::tr("このデスクトップにはシステムトレイがないため、ウィンドウから使います。声を"
                                       "検知して自動でオン/オフし、ウィンドウ下の ● で録音を開始・停止できます。"
                                       "ウィンドウを閉じると、終了するかどうかを確認します。"));
        boxLayout->addWidget(tray, 1);
        layout->addWidget(box);
        layout->addStretch(1);
    }

    // 1: what the sound server offers the capture.
    {
        QVBoxLayout *layout = page(14);
        QWidget *owner = layout->parentWidget();
        layout->addWidget(formparts::heading(Tr::tr("マイクとシステム音声を確認"), owner));
        d->permissionIntro = text(QString(), owner);
        d->permissionIntro->setObjectName(QStringLiteral("permissionIntro"));
        layout->addWidget(d->permissionIntro);
        // Builds one row, stores its changing widgets in the given PermissionRow and returns the
        // detail label, which only the speech row keeps. It captures locals of this block by
        // reference and so must not be kept for a handler.
        auto permissionRow = [&](const char *name, Symbol symbol, const QString &title, const QString &detail,
                                 Private::PermissionRow &row) -> QLabel * {
            auto *frame = new QFrame(owner);
            frame->setObjectName(QString::fromLatin1(name));
            frame->setFrameShape(QFrame::StyledPanel);
            auto *rowLayout = new QHBoxLayout(frame);
            rowLayout->setContentsMargins(10, 10, 10, 10);
            rowLayout->setSpacing(12);
            row.symbol = symbol;
            // The cast holds because iconLabel creates a QLabel, though it returns it as a
            // QWidget.
            row.icon = static_cast<QLabel *>(iconLabel(symbol, Tone::Accent, frame));
            rowLayout->addWidget(row.icon);
            auto *words = new QVBoxLayout;
            words->setSpacing(1);
            auto *heading = new QLabel(title, frame);
            QFont bold = heading->font();
            bold.setBold(true);
            heading->setFont(bold);
            words->addWidget(heading);
            QLabel *detailLabel = formparts::caption(detail, frame);
            words->addWidget(detailLabel);
            // Starts empty; updatePermissions fills it in and hides it while there is nothing to
            // say.
            row.reason = formparts::caption(QString(), frame, Tone::Orange);
            row.reason->setObjectName(QStringLiteral("reason"));
            words->addWidget(row.reason);
            rowLayout->addLayout(words, 1);
            row.granted = formparts::caption(QStringLiteral("✔"), frame, Tone::Green);
            row.granted->setObjectName(QStringLiteral("granted"));
            // The label's text is only a tick, so the meaning is given in words for screen readers
            // and as a tooltip.
            row.granted->setAccessibleName(Tr::tr("許可済み"));
            row.granted->setToolTip(Tr::tr("許可済み"));
            QFont big = row.granted->font();
            big.setPointSizeF(big.pointSizeF() * 1.6);
            row.granted->setFont(big);
            rowLayout->addWidget(row.granted);
            row.allow = new QPushButton(Tr::tr("許可"), frame);
            row.allow->setObjectName(QStringLiteral("allow"));
            // The buttons look alike, so the row's title goes in front for someone who hears the
            // button without seeing the row.
            row.allow->setAccessibleName(title + u' ' + Tr::tr("許可"));
            rowLayout->addWidget(row.allow);
            layout->addWidget(frame);
            return detailLabel;
        };
        permissionRow("mic", Symbol::AudioInputMicrophone, Tr::tr("マイク"), Tr::tr("あなたの声を録音"), d->mic);
        // The detail is left empty here because it depends on the installed models and the engine;
        // updatePermissions writes it.
        d->speechDetail =
            permissionRow("speech", Symbol::AudioGeneric, Tr::tr("音声認識(文字起こし)"), QString(), d->speech);
        d->speechDetail->setObjectName(QStringLiteral("speechDetail"));
        // The speech row's button switches to a language this system can transcribe.
        d->speech.allow->setObjectName(QStringLiteral("switchLanguage"));
        permissionRow("screen", Symbol::AudioSpeakers, Tr::tr("システム音声"),
                      Tr::tr("相手の声(システム音声)を、サウンドサーバの出力のモニターから取り込みます。"), d->screen);
        d->screenHint = formparts::caption(
            Tr::tr("取り込めないときは、サウンドサーバ(PulseAudio または "
                   "PipeWire)が動いていて、出力のモニターソース(名前が"
                   "「.monitor」で終わるソース)があるかを確認してください。サウンドの設定で出力装置を選ぶと現れます。"),
            owner);
        d->screenHint->setObjectName(QStringLiteral("screenHint"));
        layout->addWidget(d->screenHint);
        QLabel *note = formparts::caption(
            Tr::tr("文字起こしはこのパソコンの中で行います。AI(相談・補正・サジェスト)は Ollama かクラウド AI "
                   "が処理します。どれを使うかは「設定 > AI モデル」で変更できます。"),
            owner);
        note->setContentsMargins(0, 4, 0, 0);
        layout->addWidget(note);
        layout->addStretch(1);
        // The button asks the sound server again, the same request the poll makes. While a round
        // is still running the click has no further effect, and that round's result updates the
        // row.
        connect(d->mic.allow, &QPushButton::clicked, this,
                [this] { spawnWatched(d->guard, *d->services.clock, [this] { return refreshPermissions(); }); });
        connect(d->screen.allow, &QPushButton::clicked, this,
                [this] { spawnWatched(d->guard, *d->services.clock, [this] { return refreshPermissions(); }); });
        connect(d->speech.allow, &QPushButton::clicked, this, [this] {
            // Read at the moment of the click, so a model installed since the last update is taken
            // into account. Without a target nothing is changed.
            const QStringList installed = SpeechLocales::installed(d->services.speechLocales);
            if (const std::optional<QString> target = SpeechLocales::switchTarget(installed))
                d->settings().setLocaleID(*target);
        });
        // Redraws the rows when the recognition language changes, whether by the switch button
        // above or from elsewhere.
        d->settings().localeID.subscribe(this, [this] { updatePermissions(); });
    }

    // 2: consent.
    {
        QVBoxLayout *layout = page(14);
        QWidget *owner = layout->parentWidget();
        layout->addWidget(formparts::heading(Tr::tr("ご利用の前に"), owner));
        auto *termsRow = new QHBoxLayout;
        termsRow->setSpacing(4);
        // The box has no text of its own, since a check box can't hold links; the sentence stands
        // in a label beside it.
        d->terms = new QCheckBox(owner);
        d->terms->setObjectName(QStringLiteral("terms"));
        termsRow->addWidget(d->terms);
        auto *termsText = new QLabel(owner);
        termsText->setObjectName(QStringLiteral("termsText"));
        // Keeps the label from opening links itself, so that linkActivated reaches openPage, which
        // builds the real address.
        termsText->setOpenExternalLinks(false);
        // Links only where they lead somewhere: a build without the maker's site shows the
        // agreement as plain text.
        const bool pages = d->services.browser && !d->services.site.isEmpty();
        termsText->setTextFormat(pages ? Qt::RichText : Qt::PlainText);
        termsText->setTextInteractionFlags(pages ? Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard
                                                 : Qt::NoTextInteraction);
        // The link targets "terms" and "privacy" are keys for openPage, not addresses. The
        // translated pieces are escaped, as they are put into rich text and a "<" or "&" in them
        // would otherwise be read as markup.
        termsText->setText(!pages ? Tr::tr("利用規約とプライバシーポリシーに同意します")
                                  : QStringLiteral("%1<a href=\"terms\">%2</a>・<a href=\"privacy\">%3</a>%4")
                                        .arg(Tr::tr("利用規約").toHtmlEscaped(), Tr::tr("(規約)").toHtmlEscaped(),
                                             Tr::tr("プライバシーポリシー").toHtmlEscaped(),
                                             Tr::tr("に同意します").toHtmlEscaped()));
        termsText->setWordWrap(true);
        // The box is read out as the sentence beside it, whole.
        d->terms->setAccessibleName(!pages ? termsText->text()
                                           : Tr::tr("利用規約") + Tr::tr("(規約)") + u'・'
                                            + Tr::tr("プライバシーポリシー") + Tr::tr("に同意します"));
        termsRow->addWidget(termsText, 1);
        layout->addLayout(termsRow);
        d->consent = new QCheckBox(Tr::tr("参加者の同意を得たうえで録音します"), owner);
        d->consent->setObjectName(QStringLiteral("consent"));
        layout->addWidget(d->consent);
        layout->addWidget(divider(owner));
        auto *box = new QGroupBox(Tr::tr("プライバシー"), owner);
        auto *boxLayout = new QVBoxLayout(box);
        boxLayout->setSpacing(6);
        boxLayout->addWidget(formparts::caption(Tr::tr("会話・文字起こしのデータは端末内に保存され、既定では外部に送信"
                                                       "しません。AI 相談や関連情報の検索を使うと、その内容"
                                                       "が選択中の AI プロバイダや検索先に送信されます。"),
                                                box));
        d->analytics = new QCheckBox(Tr::tr("利用状況を匿名で送信して改善に役立てる"), box);
        d->analytics->setObjectName(QStringLiteral("analytics"));
        // Set before the toggled handler is connected below, so that showing the stored value
        // doesn't write it back.
        d->analytics->setChecked(d->settings().analyticsEnabled());
        boxLayout->addWidget(d->analytics);
        layout->addWidget(box);
        layout->addStretch(1);

        connect(termsText, &QLabel::linkActivated, this, [this](const QString &which) { openPage(which); });
        // The footer is updated at once, because its next button depends on both boxes.
        connect(d->terms, &QCheckBox::toggled, this, [this](bool on) {
            d->termsAccepted = on;
            updateFooter();
        });
        connect(d->consent, &QCheckBox::toggled, this, [this](bool on) {
            d->consentAccepted = on;
            updateFooter();
        });
        // Unlike the two consents this is stored straight away, so the choice holds even if the
        // flow is left before the end.
        connect(d->analytics, &QCheckBox::toggled, this, [this](bool on) { d->settings().setAnalyticsEnabled(on); });
    }

    // 3: the local AI.
    {
        QVBoxLayout *layout = page(14);
        QWidget *owner = layout->parentWidget();
        layout->addWidget(formparts::heading(Tr::tr("AI モデルのセットアップ"), owner));
        QVBoxLayout *large = branch("largeMemory", owner);
        // Both branches are built whatever the memory; the end of the constructor shows one and
        // hides the other.
        d->largeBranch = large->parentWidget();
        large->addWidget(text(
            Tr::tr("相談・補正・サジェストには、このパソコンの中で動く Ollama のローカル AI を使います。会話の内容が"
                   " AI のために外部へ送信されることはありません。"),
            d->largeBranch));
        auto *box = new QGroupBox(d->largeBranch);
        auto *row = new QHBoxLayout(box);
        row->setContentsMargins(2 + 8, 2 + 8, 2 + 8, 2 + 8);
        row->setSpacing(12);
        row->addWidget(iconLabel(Symbol::ApplicationsScience, Tone::Accent, box));
        auto *words = new QVBoxLayout;
        words->setSpacing(1);
        d->modelName = new QLabel(box);
        d->modelName->setObjectName(QStringLiteral("modelName"));
        d->modelName->setTextFormat(Qt::PlainText);
        QFont bold = d->modelName->font();
        bold.setBold(true);
        d->modelName->setFont(bold);
        words->addWidget(d->modelName);
        d->modelError = formparts::caption(QString(), box, Tone::Red);
        d->modelError->setObjectName(QStringLiteral("modelError"));
        words->addWidget(d->modelError);
        d->modelDetail = formparts::caption(Tr::tr("Ollama で動くオープンモデル"), box);
        words->addWidget(d->modelDetail);
        d->ollamaMissing = formparts::caption(Tr::tr("Ollama が起動していません。https://ollama.com "
                                                     "から入手してインストールし、「ollama serve」で起動してから"
                                                     "「再確認」を押してください。設定は変更していません。"),
                                              box, Tone::Orange);
        d->ollamaMissing->setObjectName(QStringLiteral("ollamaMissing"));
        // Lets the address and the command in the text be selected and copied.
        d->ollamaMissing->setTextInteractionFlags(Qt::TextSelectableByMouse);
        words->addWidget(d->ollamaMissing);
        d->configuredServer = formparts::caption(QString(), box, Tone::Green);
        d->configuredServer->setObjectName(QStringLiteral("configuredServer"));
        words->addWidget(d->configuredServer);
        row->addLayout(words, 1);
        d->modelSpinner = new QProgressBar(box);
        // Equal minimum and maximum make Qt show a busy indicator instead of a percentage.
        d->modelSpinner->setRange(0, 0);
        d->modelSpinner->setTextVisible(false);
        d->modelSpinner->setFixedSize(36, 10);
        row->addWidget(d->modelSpinner);
        d->modelBar = new QProgressBar(box);
        d->modelBar->setObjectName(QStringLiteral("modelBar"));
        // Thousandths, since the progress is a fraction: 0.437 becomes 437.
        d->modelBar->setRange(0, 1000);
        d->modelBar->setTextVisible(false);
        d->modelBar->setFixedWidth(110);
        row->addWidget(d->modelBar);
        d->modelProgress = formparts::caption(QString(), box);
        d->modelProgress->setObjectName(QStringLiteral("modelProgress"));
        d->modelProgress->setWordWrap(false);
        row->addWidget(d->modelProgress);
        d->modelInstalledLabel = formparts::caption(QStringLiteral("✔ ") + Tr::tr("導入済み"), box, Tone::Green);
        d->modelInstalledLabel->setObjectName(QStringLiteral("modelInstalled"));
        d->modelInstalledLabel->setWordWrap(false);
        row->addWidget(d->modelInstalledLabel);
        d->modelDownload = new QPushButton(Tr::tr("ダウンロード"), box);
        d->modelDownload->setObjectName(QStringLiteral("modelDownload"));
        row->addWidget(d->modelDownload);
        d->modelRecheck = new QPushButton(Tr::tr("再確認"), box);
        d->modelRecheck->setObjectName(QStringLiteral("modelRecheck"));
        row->addWidget(d->modelRecheck);
        large->addWidget(box);
        d->waitNote = formparts::caption(Tr::tr("取得の完了を待つ必要はありません。取得が終わると相談・補正・サジェ"
                                                "ストで使われます。モデルは「設定 > AI モデル」で"
                                                "いつでも変更できます。"),
                                         d->largeBranch);
        large->addWidget(d->waitNote);
        layout->addWidget(d->largeBranch);

        QVBoxLayout *small = branch("smallMemory", owner);
        d->smallBranch = small->parentWidget();
        small->addWidget(text(
            Tr::tr("このパソコンのメモリ構成では、ローカル AI を既定にしません。AI 機能を使うには「設定 > AI モデル」"
                   "で Ollama(OpenAI 互換)かクラウド AI(API キー)を選んでください。"),
            d->smallBranch));
        small->addWidget(formparts::caption(
            Tr::tr("より高品質な応答が必要な場合は、あとから「設定 > AI モデル」でクラウド AI(API キー)も選べます。"),
            d->smallBranch));
        layout->addWidget(d->smallBranch);
        layout->addStretch(1);

        // Runs the same check as entering the step. Settings already written by an earlier run are
        // left alone because of localSetupDone.
        connect(d->modelRecheck, &QPushButton::clicked, this,
                [this] { spawnWatched(d->guard, *d->services.clock, [this] { return setupLocalAI(); }); });
        // Starts the pull on the user's word, even when the roles use another model; setupLocalAI
        // is stricter and pulls by itself only for a model in use.
        connect(d->modelDownload, &QPushButton::clicked, this, [this] {
            if (d->services.pull)
                spawnWatched(d->guard, *d->services.clock, [this] { return pullModel(d->ollamaModel()); });
        });
        // The pull has its own state object, so its changes arrive as signals. All four lead to
        // the same full redraw, which makes their order unimportant.
        if (d->services.pull) {
            for (auto signal : {&OllamaPullState::isPullingChanged, &OllamaPullState::progressChanged,
                                &OllamaPullState::statusChanged, &OllamaPullState::errorChanged})
                connect(d->services.pull, signal, this, [this] { updateModelRow(); });
        }
    }

    // 4: finish, with the calendar link.
    {
        QVBoxLayout *layout = page(16);
        QWidget *owner = layout->parentWidget();
        layout->addWidget(formparts::heading(Tr::tr("準備ができました"), owner));
        auto *calendar = new QVBoxLayout;
        calendar->setSpacing(6);
        auto *headline = new QLabel(Tr::tr("カレンダー連携(任意)"), owner);
        QFont bold = headline->font();
        bold.setBold(true);
        headline->setFont(bold);
        calendar->addWidget(headline);
        calendar->addWidget(formparts::caption(
            Tr::tr("Google カレンダーと連携すると、予定ごとに会議を自動で区切って記録します。あとで「設定 > "
                   "カレンダー」からでも"
                   "設定できます。"),
            owner));
        auto *row = new QHBoxLayout;
        d->linkedLabel = text(QStringLiteral("✔ ") + Tr::tr("連携済み"), owner, Tone::Green);
        d->linkedLabel->setObjectName(QStringLiteral("linked"));
        row->addWidget(d->linkedLabel);
        d->linkButton = new QPushButton(Tr::tr("Google カレンダーと連携"), owner);
        d->linkButton->setObjectName(QStringLiteral("link"));
        d->linkButton->setIcon(
            SymbolIcons::sizedIcon(Symbol::OfficeCalendar, formparts::toneColor(Tone::Accent, *owner)));
        row->addWidget(d->linkButton);
        d->linkSpinner = new QProgressBar(owner);
        d->linkSpinner->setRange(0, 0);
        d->linkSpinner->setTextVisible(false);
        d->linkSpinner->setFixedSize(36, 10);
        row->addWidget(d->linkSpinner);
        d->linkCancel = new QPushButton(Tr::tr("キャンセル"), owner);
        d->linkCancel->setObjectName(QStringLiteral("linkCancel"));
        row->addWidget(d->linkCancel);
        row->addStretch(1);
        calendar->addLayout(row);
        d->linkStatus = formparts::caption(QString(), owner);
        d->linkStatus->setObjectName(QStringLiteral("linkStatus"));
        calendar->addWidget(d->linkStatus);
        layout->addLayout(calendar);
        layout->addStretch(1);
        connect(d->linkButton, &QPushButton::clicked, this, [this] { connectCalendar(); });
        // Only asks the sign-in to stop. The row is set back by runCalendarLink once authorize()
        // has ended, so the state is cleared in one place.
        connect(d->linkCancel, &QPushButton::clicked, this, [this] {
            if (d->auth)
                d->auth->cancelAuthorization();
        });
    }

    // The footer.
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(20, 12, 20, 12);
    d->back = new QPushButton(Tr::tr("戻る"), this);
    d->back->setObjectName(QStringLiteral("back"));
    footer->addWidget(d->back);
    footer->addStretch(1);
    d->later = new FlatButton(Tr::tr("あとで"), this);
    d->later->setObjectName(QStringLiteral("later"));
    d->later->setFlat(true);
    footer->addWidget(d->later);
    d->next = new QPushButton(Tr::tr("次へ"), this);
    d->next->setObjectName(QStringLiteral("next"));
    // Both this button and the start button are marked as default; updateFooter shows just one of
    // them at a time.
    d->next->setDefault(true);
    footer->addWidget(d->next);
    d->start = new QPushButton(Tr::tr("録音を始める"), this);
    d->start->setObjectName(QStringLiteral("startRecording"));
    d->start->setDefault(true);
    footer->addWidget(d->start);
    outer->addLayout(footer);

    // The new page is shown before the focus moves, since focusStep searches the current page.
    connect(d->back, &QPushButton::clicked, this, [this] {
        setStep(d->step - 1);
        focusStep();
    });
    connect(d->next, &QPushButton::clicked, this, [this] {
        setStep(d->step + 1);
        focusStep();
    });
    // Both buttons finish the flow and store the same settings; they differ only in whether a
    // recording is started.
    connect(d->later, &QPushButton::clicked, this, [this] { complete(false); });
    connect(d->start, &QPushButton::clicked, this, [this] { complete(true); });

    // Decided once for the life of the view. setupLocalAI makes the same test, so with small
    // memory no server is asked and no AI setting is written.
    const bool large = isLargeMemory(d->memory());
    d->largeBranch->setVisible(large);
    d->smallBranch->setVisible(!large);
    // Without a secret store there is nothing to read, and the calendar counts as not linked.
    if (d->services.secrets)
        spawnWatched(d->guard, *d->services.clock, [this] { return readCalendarLink(); });
    // Has to come after the pages and the footer, as it reaches into both. The updates below then
    // replace the widgets' raw initial state, in which spinners, errors and hints would all be
    // showing.
    setStep(0);
    updatePermissions();
    updateModelRow();
    updateCalendar();
    formparts::guardWheel(this);
}

// Stops what could still call back into the view. Coroutines that are suspended at this point
// notice it through their watch.
OnboardingView::~OnboardingView()
{
    // The timer's callback holds this view's pointer, so it must not fire after the destructor.
    if (d->pollTimer)
        d->services.clock->cancelTimer(d->pollTimer);
    if (d->auth)
        d->auth->cancelAuthorization(); // the sign-in's task still holds it and ends at once
}

QSize OnboardingView::minimumSizeHint() const
{
    // The layout's own minimum still wins where it is larger than the fixed frame, for instance
    // with long translations or a large font.
    return QWidget::minimumSizeHint().expandedTo(QSize(frameWidth, minimumHeight));
}

QSize OnboardingView::sizeHint() const
{
    // Starts from the minimum above, so the preferred size can't fall below it.
    return minimumSizeHint().expandedTo(QSize(frameWidth, frameHeight));
}

int OnboardingView::step() const
{
    return d->step;
}

void OnboardingView::setStep(int step)
{
    // Steps outside the range are pulled to its ends: -1 becomes 0, and lastStep + 1 stays at
    // lastStep.
    d->step = std::clamp(step, 0, lastStep);
    // Only the step shown counts for the size, so that the longest step sets no width or height.
    for (int i = 0; i < d->steps->count(); ++i)
        d->steps->widget(i)->setSizePolicy(i == d->step ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                                           i == d->step ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    d->steps->setCurrentIndex(d->step);
    // Follows the new size policies, so that the stack takes the size of the page now shown and
    // the scroll area doesn't keep the previous one's.
    d->steps->adjustSize();
    d->dots->setStep(d->step);
    updateFooter();
    // Index 3 is the local AI page. The check runs on each arrival, since Ollama may have been
    // started or stopped in the meantime.
    if (d->step == 3)
        spawnWatched(d->guard, *d->services.clock, [this] { return setupLocalAI(); });
}

// Moves the keyboard focus into the page after a footer button has changed it; otherwise the focus
// would stay in the footer, and a keyboard user would have to go back to reach the new page.
void OnboardingView::focusStep()
{
    // The page's first control in the Tab order; a page without one leaves it to the button that
    // goes on.
    QWidget *page = d->steps->currentWidget();
    // The focus chain is a ring through the whole window, so the walk ends when it comes round to
    // the page again.
    for (QWidget *widget = page->nextInFocusChain(); widget != page; widget = widget->nextInFocusChain()) {
        // The chain also holds widgets of other pages and the footer, hence the ancestor test.
        // Visibility is asked relative to the page, which leaves out controls hidden within it,
        // such as a granted row's button, but doesn't depend on the window being on screen.
        if (page->isAncestorOf(widget) && (widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled()
            && widget->isVisibleTo(page)) {
            widget->setFocus(Qt::TabFocusReason);
            // Goes outwards to the nearest scroll area and brings the control into view, as it may
            // lie below the visible part of a long page.
            for (QWidget *outer = page->parentWidget(); outer; outer = outer->parentWidget()) {
                if (auto *scroll = qobject_cast<QScrollArea *>(outer)) {
                    scroll->ensureWidgetVisible(widget);
                    break;
                }
            }
            return;
        }
    }
    (d->next->isVisibleTo(this) ? d->next : d->start)->setFocus(Qt::TabFocusReason);
}

// Derives the footer from the step and the two consents. On the last step "next" gives way to
// "later" and "start"; before it, only "next" is there, with "back" from step 1 on.
void OnboardingView::updateFooter()
{
    d->back->setVisible(d->step >= 1);
    d->next->setVisible(d->step < lastStep);
    // Only the consent page holds the user back, and it needs both boxes: with the terms accepted
    // and the recording consent open, the button stays disabled.
    d->next->setEnabled(d->step != 2 || (d->termsAccepted && d->consentAccepted));
    d->later->setVisible(d->step == lastStep);
    d->start->setVisible(d->step == lastStep);
}

// Tells whether setupLocalAI may point the AI roles at Ollama without overriding a choice of the
// user's.
bool OnboardingView::ollamaIsDefaultTarget() const
{
    const AppSettings &settings = d->settings();
    // Asks for the raw stored string, so that a backend never chosen is told apart from one that
    // was.
    if (!settings.defaults().string(settings.consultBackend.key().toString())) {
        // Never chosen: a compatible server the user set up stays theirs.
        return settings.apiBaseURL().trimmed().isEmpty() || d->compatibleServerIsOllama();
    }
    // After a stored choice it takes both: the compatible backend, and an address that is
    // Ollama's. A cloud backend or another server leaves the settings as they are.
    return settings.consultBackend() == AIBackend::OpenAICompatible && d->compatibleServerIsOllama();
}

// The machine's memory in bytes, or 0 when the system doesn't tell.
quint64 OnboardingView::physicalMemoryBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGE_SIZE);
    // sysconf answers -1 when it can't tell, so both values are tested. They are widened before
    // the multiplication, which could overflow a 32-bit long: 4194304 pages of 4096 bytes are
    // 17179869184 bytes, or 16 GiB.
    return pages > 0 && size > 0 ? quint64(pages) * quint64(size) : 0;
}

QUrl OnboardingView::defaultOllamaBase()
{
    // Ollama's standard port on this machine; a base given in the services takes its place.
    return QUrl(QStringLiteral("http://127.0.0.1:11434"));
}

void OnboardingView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A show event that comes while a poll is armed must not start a second chain of timers, of
    // which only the last could be cancelled.
    if (!d->pollTimer) {
        // Asks at once, so that the rows don't stay on their old state for the first interval.
        spawnWatched(d->guard, *d->services.clock, [this] { return refreshPermissions(); });
        schedulePoll();
    }
}

void OnboardingView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A hidden view doesn't poll. The zero lets the next showEvent start again.
    if (d->pollTimer) {
        d->services.clock->cancelTimer(d->pollTimer);
        d->pollTimer = 0;
    }
}

// Arms a single poll; the callback arms the next one, so the chain goes on until hideEvent or the
// destructor cancels it.
void OnboardingView::schedulePoll()
{
    d->pollTimer = d->services.clock->startTimer(kPollInterval, [this] {
        // The timer has fired, so its number is dropped before anything else could try to cancel
        // it. Rearming doesn't wait for the answer: if a request takes longer than the interval,
        // the next round ends at the test of refreshing.
        d->pollTimer = 0;
        spawnWatched(d->guard, *d->services.clock, [this] { return refreshPermissions(); });
        schedulePoll();
    });
}

// Asks for the microphone and then the system audio, one after the other, and redraws the rows
// once both answers are in.
Task<void> OnboardingView::refreshPermissions()
{
    const LifetimeGuard::Watch watch = d->guard.watch();
    if (d->refreshing || !d->services.permissions)
        co_return;
    d->refreshing = true;
    Permissions *permissions = d->services.permissions;
    const PermissionAnswer mic = co_await permissions->requestMicrophone();
    // When the view has gone, d has gone with it, so nothing may be read or reset here, not even
    // the refreshing flag.
    if (!watch.alive())
        co_return;
    const PermissionAnswer screen = co_await permissions->requestScreenRecording();
    if (!watch.alive())
        co_return;
    // The flag and all four results are written without a wait in between, so the rows show
    // answers from one and the same round.
    d->refreshing = false;
    d->micOK = mic.granted;
    d->micReason = mic.reason;
    d->screenOK = screen.granted;
    d->screenReason = screen.reason;
    updatePermissions();
}

// Redraws the permission page from the stored answers and the speech settings. It runs after each
// completed round of requests as well as on a language change, so a new engine or server address
// is picked up by the next poll.
void OnboardingView::updatePermissions()
{
    // Common to the three rows: tick or button, icon colour, and the reason, which is shown only
    // when something is missing and there is a text for it.
    auto show = [this](Private::PermissionRow &row, bool ok, const QString &reason) {
        row.granted->setVisible(ok);
        row.allow->setVisible(!ok);
        row.icon->setPixmap(
            SymbolIcons::sizedIcon(row.symbol, formparts::toneColor(ok ? Tone::Green : Tone::Accent, *row.icon))
                .pixmap(24, 24));
        row.reason->setVisible(!ok && !reason.isEmpty());
        row.reason->setText(reason);
    };
    // Speech recognition runs in the process: it needs a model for the recognition language.
    const QStringList installed = SpeechLocales::installed(d->services.speechLocales);
    const QString locale = d->settings().localeID();
    // A language without a PocketSphinx model (Japanese) is transcribed by a Whisper server.
    const STTEngineKind engine = d->settings().engine();
    // A server counts only when its address is set and the chosen engine is one of the two Whisper
    // kinds; an address left over from earlier doesn't make speech recognition ready.
    const bool viaServer = d->settings().hasWhisperServer()
        && (engine == STTEngineKind::Whisper || engine == STTEngineKind::WhisperSpeakers);
    // With a server the local models don't matter. Otherwise the recognition language itself has
    // to be among the installed ones; a model for another language only leads to the offer to
    // switch.
    d->speechOK = viaServer || SpeechLocales::available(locale, installed);
    const std::optional<QString> target = SpeechLocales::switchTarget(installed);
    // Three cases: the server's address, a plain sentence when no model is installed, or that
    // sentence with the languages that can be transcribed.
    d->speechDetail->setText(
        viaServer ? Tr::tr("Whisper サーバー(%1)で文字起こしします").arg(d->settings().whisperServerURL().trimmed())
            : installed.isEmpty() ? Tr::tr("このパソコンの中で文字起こしします")
                                  : Tr::tr("このパソコンの中で文字起こしします。文字起こしできる言語: %1")
                                        .arg(SpeechLocales::names(installed)));
    // Worked out in every case but seen only when speech is not ready, as the row hides it
    // otherwise. Having no model at all and lacking the one for this language get different
    // advice.
    const QString speechReason = installed.isEmpty()
        ? Tr::tr("文字起こしの音声モデルがありません。pocketsphinx-en-us パッケージで英語の音声モデルが入ります。")
        : Tr::tr("%1 の音声モデルがないため、このままでは文字起こしできません。")
                .arg(SpeechLocales::displayName(locale))
            + u' ' + WhisperServerRuntime::whatToRun();
    show(d->mic, d->micOK, d->micReason);
    show(d->speech, d->speechOK, speechReason);
    // Overrides what the row update just set: for speech the button makes sense only if there is a
    // language to switch to. It must therefore stay after that call.
    d->speech.allow->setVisible(!d->speechOK && target.has_value());
    if (target) {
        d->speech.allow->setText(Tr::tr("%1 に切り替え").arg(SpeechLocales::displayName(*target)));
        d->speech.allow->setAccessibleName(d->speech.allow->text());
    }
    show(d->screen, d->screenOK, d->screenReason);
    d->screenHint->setVisible(!d->screenOK);
    // What the step asks depends on what is missing: nothing, a row with its button, or a row
    // that only says what to install.
    const bool everything = d->micOK && d->speechOK && d->screenOK;
    // isHidden() reads the button's own flag. isVisible() would also be false while another page
    // is shown, and the wrong sentence would be chosen. Example: microphone and system audio are
    // fine, speech is missing and has no language to switch to; buttons is false and the text
    // points to the row's description.
    const bool buttons = !d->micOK || !d->screenOK || !d->speech.allow->isHidden();
    d->permissionIntro->setText(everything ? Tr::tr("録音・文字起こしに必要なものはそろっています。")
                                    : buttons ? Tr::tr("録音・文字起こしに必要です。✔ のない項目は、その行の"
                                                       "ボタンで確認・変更してください。")
                                              : Tr::tr("録音・文字起こしに必要です。✔ のない項目は、その行の"
                                                       "説明に従って準備してください。"));
}

// Opens one of the maker's two pages in the user's language; the argument is the link target from
// the consent text.
void OnboardingView::openPage(const QString &which)
{
    if (!d->services.browser || d->services.site.isEmpty()) {
        DebugLog::log(QStringLiteral("オンボーディング: 規約ページのサイトが設定されていません"));
        return;
    }
    const bool english = AppLanguage::isEnglish(d->settings().defaults());
    // Anything other than "terms" leads to the privacy page.
    const QString path = which == u"terms"
        ? (english ? QStringLiteral("/en/agreement/") : QStringLiteral("/agreement/"))
        : (english ? QStringLiteral("/en/privacy/") : QStringLiteral("/privacy/"));
    QUrl url = d->services.site;
    // Replaces the whole path, so only the scheme, the host and the other parts of the site
    // address are kept.
    url.setPath(path);
    d->services.browser->open(url);
}

// Checks whether Ollama answers, points the AI roles at it if the user has made no other choice,
// then looks for the default model and pulls it if it is missing and in use. Runs on each visit of
// the step and on the recheck button; a call during a probe returns at once.
Task<void> OnboardingView::setupLocalAI()
{
    const LifetimeGuard::Watch watch = d->guard.watch();
    // Each visit of the step checks again; the settings are written at most once.
    if (d->probing || !isLargeMemory(d->memory()) || !d->services.network)
        co_return;
    // Taken before the wait and asked again after it; both must agree, so a backend the user picks
    // while the check is running is not overwritten.
    const bool target = ollamaIsDefaultTarget();
    d->probing = true;
    updateModelRow();
    QNetworkAccessManager *network = d->services.network;
    const QUrl base = d->ollamaBase();
    const bool running = co_await OllamaService::isRunning(network, base);
    if (!watch.alive())
        co_return;
    d->probing = false;
    d->ollamaAnswered = running;
    // Forgets the last round's answer, so that the row doesn't go on naming the other server once
    // Ollama itself is running.
    d->configuredAnswered.reset();
    if (!running) {
        // Without a running server nothing is known about its models, so a result from an earlier
        // visit must not be shown.
        d->modelInstalled.reset();
        // A compatible server set up before (the flow run again) may answer where Ollama's own
        // address does not: the row says so rather than that nothing runs.
        const std::optional<QUrl> configured = OllamaService::nativeBase(d->settings().apiBaseURL());
        // If the configured address is Ollama's own it was asked just now, and a second request
        // would say the same.
        if (configured && sameBase(*configured) != sameBase(base)) {
            // Raised again for the second request: the row keeps showing that a check is going on,
            // and a click on recheck starts no parallel one.
            d->probing = true;
            updateModelRow();
            const bool answers = co_await OllamaService::isRunning(network, *configured);
            if (!watch.alive())
                co_return;
            d->probing = false;
            if (answers)
                d->configuredAnswered = *configured;
        }
        updateModelRow();
        co_return; // nothing changed: the row says how to get Ollama, or which server answers
    }
    // Another choice of the user's stays; the row still shows the model's state.
    if (target && !d->localSetupDone && ollamaIsDefaultTarget()) {
        // Set before the settings are written, and also read further down: only after this setup
        // may the model be pulled without a click.
        d->localSetupDone = true;
        AppSettings &settings = d->settings();
        if (!d->compatibleServerIsOllama()) {
            // No compatible server yet: Ollama's, with its default model (a model name without
            // a server was never one of Ollama's).
            const QString apiBase = base.adjusted(QUrl::StripTrailingSlash).toString();
            settings.setAPIBaseURL(apiBase + QStringLiteral("/v1"));
            settings.setAPIModel(d->ollamaModel());
        } else if (settings.apiModel().isEmpty()) {
            // The address was Ollama's already, so a model name the user set for it stays and only
            // an empty one is filled.
            settings.setAPIModel(d->ollamaModel());
        }
        // The three roles are switched together, so that consulting, suggestions and corrections
        // all use the local server.
        settings.setConsultBackend(AIBackend::OpenAICompatible);
        settings.setSuggestBackend(AIBackend::OpenAICompatible);
        settings.setCorrectionBackend(AIBackend::OpenAICompatible);
        // A role's model chosen for another backend ("sonnet") gives way to the server's own.
        const QString own = settings.apiModel();
        settings.setConsultModel(modelKeptFor(AIBackend::OpenAICompatible, settings.consultModel(), own));
        settings.setSuggestModel(modelKeptFor(AIBackend::OpenAICompatible, settings.suggestModel(), own));
        settings.setCorrectionModel(modelKeptFor(AIBackend::OpenAICompatible, settings.correctionModel(), own));
    }
    const QString model = d->ollamaModel();
    // Asks for the default model at Ollama's address even when the roles use something else,
    // because the row describes that model.
    const bool installed = co_await OllamaService::isInstalled(network, model, base);
    if (!watch.alive())
        co_return;
    d->modelInstalled = installed;
    updateModelRow();
    // Pulled on its own only when the roles use it; otherwise the row offers the download.
    const bool used = d->localSetupDone && d->settings().apiModel() == model;
    // A pull already running is left to go on; its signals keep the row up to date.
    if (!installed && used && d->services.pull && !d->services.pull->isPulling())
        co_await pullModel(model);
}

// Waits for the pull to end and notes the result. The name is taken by value because the coroutine
// goes on using it after the caller's expression has ended.
Task<void> OnboardingView::pullModel(QString model)
{
    const LifetimeGuard::Watch watch = d->guard.watch();
    OllamaPullState *pull = d->services.pull;
    const QUrl base = d->ollamaBase();
    co_await pull->pull(model, base);
    if (!watch.alive())
        co_return;
    // A pull without an error counts as installed, without asking the server again. After an error
    // the earlier value stays, so the download is offered again if the model was known to be
    // missing.
    if (!pull->error())
        d->modelInstalled = true;
    updateModelRow();
}

// Sets the whole model row from the probe results and the pull's state. It keeps nothing of its
// own, so it can be called after any change and in any order.
void OnboardingView::updateModelRow()
{
    const QString model = d->ollamaModel();
    // Another server's answer is shown only once the probe is over; until then the row is about
    // Ollama.
    const bool configured = d->configuredAnswered.has_value() && !d->probing;
    if (configured) {
        const QString own = d->settings().apiModel().trimmed();
        d->modelName->setText(Tr::tr("OpenAI 互換サーバ — %1").arg(own.isEmpty() ? Tr::tr("(モデル未設定)") : own));
        d->configuredServer->setText(
            Tr::tr("設定済みの OpenAI 互換サーバ(%1)が応答しています。設定は変更していません。")
                .arg(d->configuredAnswered->toString()));
    } else {
        d->modelName->setText(QStringLiteral("Ollama — ") + model);
    }
    d->configuredServer->setVisible(configured);
    const OllamaPullState *pull = d->services.pull;
    // A pull of some other model, started elsewhere, must not appear as progress of this one.
    const bool pulling = pull && pull->isPulling() && pull->model() == model;
    // A failed pull is no longer said once the model is found after all.
    const std::optional<QString> error =
        pull && pull->model() == model && !pulling && d->modelInstalled != true ? pull->error() : std::nullopt;
    // Comparing an optional with false holds only for a definite false, so the hint stays hidden
    // before the first answer.
    const bool missing = d->ollamaAnswered == false && !d->probing && !configured;
    d->modelError->setVisible(error.has_value());
    d->modelError->setText(error.value_or(QString()));
    d->modelDetail->setVisible(!error && !missing && !configured);
    d->ollamaMissing->setVisible(missing);
    d->waitNote->setVisible(!missing && !configured);
    // The spinner also stands in for the bar while a pull has no progress to report; as soon as it
    // rises above 0, the bar takes over.
    d->modelSpinner->setVisible(d->probing || (pulling && pull->progress() <= 0));
    d->modelBar->setVisible(pulling && pull->progress() > 0);
    d->modelProgress->setVisible(d->probing || pulling);
    // A check takes precedence over a pull in the text. During a pull the percentage is shown, or
    // the pull's own status while that is still at 0.
    if (d->probing)
        d->modelProgress->setText(Tr::tr("Ollama を確認中…"));
    else if (pulling)
        d->modelProgress->setText(pull->progress() > 0 ? percentText(pull->progress()) : pull->status());
    // Scales the fraction to the bar's range of 0 to 1000: 0.25 gives 250.
    if (pulling)
        d->modelBar->setValue(static_cast<int>(pull->progress() * 1000));
    const bool installed = !pulling && d->modelInstalled == true;
    d->modelInstalledLabel->setVisible(installed && !d->probing);
    // Offered only when Ollama has answered and the model is definitely not there; with either
    // still unknown, the button would promise something untested.
    d->modelDownload->setVisible(!d->probing && !pulling && d->ollamaAnswered == true && d->modelInstalled == false);
    // The two cases in which Ollama itself didn't answer and the user may want to try again after
    // starting it.
    d->modelRecheck->setVisible(missing || configured);
}

// Finds out at the start whether a calendar was linked earlier, by looking for a stored refresh
// token.
Task<void> OnboardingView::readCalendarLink()
{
    const LifetimeGuard::Watch watch = d->guard.watch();
    SecretStore *secrets = d->services.secrets;
    // Runs on a pool thread, so that a slow secret store doesn't block the window. It captures the
    // store's pointer and not the view, which may be gone by then; the store has to outlive the
    // job. Only whether a token exists is passed on, not the token.
    auto job = [secrets] { return secrets->get(QString::fromLatin1(GoogleAuth::refreshTokenAccount)).has_value(); };
    const bool linked = co_await runInPool(std::move(job));
    if (!watch.alive())
        co_return;
    // If the user has started linking in the meantime, that attempt decides the state and this
    // older answer is dropped.
    if (!d->calendarWorking)
        d->calendarLinked = linked;
    updateCalendar();
}

// Starts a sign-in. State and row are set before the coroutine is spawned, so the link button is
// disabled and cancel is available right away.
void OnboardingView::connectCalendar()
{
    if (d->calendarWorking)
        return;
    d->calendarWorking = true;
    d->calendarFailed = false;
    d->calendarStatus = Tr::tr("ブラウザで認可してください…");
    // May stay null, when no factory is given or it makes nothing; runCalendarLink then reports
    // that this build can't link.
    std::unique_ptr<GoogleAuth> made = d->services.makeAuth ? d->services.makeAuth() : nullptr;
    d->auth = std::shared_ptr<GoogleAuth>(std::move(made));
    updateCalendar();
    spawnWatched(d->guard, *d->services.clock, [this, auth = d->auth] { return runCalendarLink(auth); });
}

// Carries the sign-in through and turns each outcome into a status text. It holds its own
// reference to the auth object, so the object survives the wait even if the view is destroyed.
Task<void> OnboardingView::runCalendarLink(std::shared_ptr<GoogleAuth> auth)
{
    const LifetimeGuard::Watch watch = d->guard.watch();
    QString failure;
    // Stays false when there is no secret store, so a successful sign-in that can't be kept ends
    // as a failure too.
    bool stored = false;
    // A build without the OAuth client cannot link at all: said as what the user can do (the
    // packager's part is in the README), not as the file it would be set in.
    const QString noClient = Tr::tr("このビルドは Google カレンダー連携に対応していないため、連携できません。"
                                    "連携は任意です。「あとで」か「録音を始める」でそのまま進めてください。");
    if (!auth) {
        failure = noClient;
    } else {
        // Failures come as exceptions and are turned into text here, so that the lines below still
        // run and the row doesn't stay on its spinner.
        try {
            co_await auth->authorize();
        } catch (const AuthError &error) {
            failure = error.kind() == AuthError::Kind::MissingClientID ? noClient : error.message();
        } catch (const MessageError &error) {
            failure = error.message();
        } catch (const std::exception &error) {
            failure = QString::fromUtf8(error.what());
        }
        // Placed after the handlers because a cancelled or failed sign-in may also come back to a
        // destroyed view; the destructor itself cancels it.
        if (!watch.alive())
            co_return;
        if (failure.isEmpty() && d->services.secrets) {
            SecretStore *secrets = d->services.secrets;
            // Reads the token back from the store on a pool thread, as a test of what the next
            // start will find.
            auto job = [secrets] {
                return secrets->get(QString::fromLatin1(GoogleAuth::refreshTokenAccount)).has_value();
            };
            stored = co_await runInPool(std::move(job));
            if (!watch.alive())
                co_return;
        }
        // Without a stored refresh token nothing is linked: the sign-in would be gone at the
        // next start, so it counts as failed.
        if (failure.isEmpty() && !stored)
            failure = AuthError::tokenNotStored().message();
    }
    if (failure.isEmpty()) {
        d->calendarLinked = true;
        // Splitting meetings by calendar events is switched on only after a link that has been
        // stored.
        d->settings().setCalendarBoundaryEnabled(true);
        d->calendarStatus = Tr::tr("連携しました。");
    } else if (failure == noClient) {
        // Shown without the "failed" prefix, since it explains what the user can do instead; the
        // tone is still the warning one, as calendarFailed is set below.
        d->calendarStatus = failure;
    } else {
        d->calendarStatus = Tr::tr("連携に失敗: %1").arg(failure);
    }
    d->calendarFailed = !failure.isEmpty();
    d->calendarWorking = false;
    // Let go only if it is still this attempt's object, so that a newer one isn't lost.
    if (d->auth == auth)
        d->auth.reset();
    updateCalendar();
}

// Sets the calendar row from the state. During an attempt the link button stays in place but
// disabled, with spinner and cancel beside it; once linked, the tick replaces it.
void OnboardingView::updateCalendar()
{
    d->linkedLabel->setVisible(d->calendarLinked);
    d->linkButton->setVisible(!d->calendarLinked);
    d->linkButton->setEnabled(!d->calendarWorking);
    d->linkSpinner->setVisible(d->calendarWorking);
    d->linkCancel->setVisible(d->calendarWorking);
    d->linkStatus->setVisible(!d->calendarStatus.isEmpty());
    d->linkStatus->setText(d->calendarStatus);
    formparts::setTone(d->linkStatus, d->calendarFailed ? Tone::Orange : Tone::Secondary);
}

// Stores the outcome and ends the flow. The settings are written before the signal, so whoever
// handles finished already finds the onboarding marked as completed.
void OnboardingView::complete(bool startRecording)
{
    AppSettings &settings = d->settings();
    settings.setRecordingConsentAcknowledged(d->consentAccepted);
    settings.setTermsAcceptedVersion(1);
    settings.setOnboardingCompleted(true);
    // Sent only if the user has left the statistics on; it reports whether a calendar is linked,
    // as the text "true" or "false".
    if (d->services.sendEvent && settings.analyticsEnabled())
        d->services.sendEvent(QStringLiteral("onboarding_completed"),
                              {{QStringLiteral("calendar_linked"),
                                AnalyticsValue(d->calendarLinked ? QStringLiteral("true") : QStringLiteral("false"))}});
    // Comes before the recording starts, so its handlers run first. d is still read afterwards, so
    // a directly connected handler must not delete the view on the spot; deleteLater() is fine.
    Q_EMIT finished();
    if (startRecording && d->services.startRecording)
        d->services.startRecording();
}

} // namespace tovra
