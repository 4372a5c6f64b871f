#include "shell/mainwindow.h"

#include "core/async/task.h"
#include "core/records/sessionpersistence.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "shell/historysearchpanel.h"
#include "shell/sessionlist.h"
#include "shell/sessionlisting.h"
#include "shell/windowplacement.h"
#include "views/livedetailview.h"
#include "widgets/symbolicons.h"
#include "widgets/textpainting.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace tovra {

namespace {

// Every label of a message box shows its text as it is: titles and event names come from
// records and calendars, and a box's informative label would otherwise read markup (and open
// the links in it).
void showPlainText(QMessageBox &box)
{
    box.setTextFormat(Qt::PlainText);
    for (QLabel *label : box.findChildren<QLabel *>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
}

// The window reads as a frame to assistive technology: Qt takes a plain top-level widget for a
// filler.
QAccessibleInterface *windowAccessible(const QString &className, QObject *object)
{
    if (object && object->isWidgetType() && className == QLatin1String(MainWindow::staticMetaObject.className()))
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

QToolButton *barButton(QWidget *parent, const QString &help)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIconSize(QSize(20, 20));
    button->setToolTip(help);
    button->setAccessibleName(help);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

// What the window says when the settings file could not be read at start.
QString settingsNoticeText(const SettingsStore::ReadProblem &problem)
{
    using Kind = SettingsStore::ReadProblem::Kind;
    QString reason;
    switch (problem.kind) {
    case Kind::Link:
        reason = Tr::tr("シンボリックリンクは読み込みません");
        break;
    case Kind::NotRegular:
        reason = Tr::tr("通常のファイルではありません");
        break;
    case Kind::TooLarge:
        reason = Tr::tr("ファイルが大きすぎます");
        break;
    case Kind::Damaged:
        reason = Tr::tr("内容が壊れています");
        break;
    case Kind::Unreadable:
        reason = Tr::tr("読み取れません(%1)").arg(problem.detail);
        break;
    }
    if (problem.saving)
        return Tr::tr("設定ファイルを読み込めなかったため、既定の設定で起動しました(%1)。"
                      "元のファイルは次の場所に残してあります: %2")
            .arg(reason, problem.keptPath);
    return Tr::tr("設定ファイルを読み込めなかったため、既定の設定で起動しました(%1)。"
                  "%2 はそのまま残してあります。通常のファイルに戻すまで、設定の変更は保存されません。")
        .arg(reason, problem.keptPath);
}

// A notice above everything, until it is closed: its text (plain, and selectable, for the path
// it names) and its button. Named `name`, its text `name` + "Text", its button `name` + "Close".
QFrame *noticeBar(QWidget *parent, const QString &name, const QString &said)
{
    auto *bar = new QFrame(parent);
    bar->setObjectName(name);
    bar->setAutoFillBackground(true);
    auto *line = new QHBoxLayout(bar);
    line->setContentsMargins(12, 8, 8, 8);
    line->setSpacing(10);
    auto *text = new QLabel(said, bar);
    text->setObjectName(name + QStringLiteral("Text"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse); // the path may be copied
    line->addWidget(text, 1);
    auto *close = new QPushButton(Tr::tr("閉じる"), bar);
    close->setObjectName(name + QStringLiteral("Close"));
    line->addWidget(close, 0, Qt::AlignTop);
    QObject::connect(close, &QPushButton::clicked, bar, &QWidget::hide);
    bar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    return bar;
}

// The wrap-ups among the sessions that belong to the local day of `day`.
QSet<QUuid> wrapUpsOf(const QList<SessionIndexRow> &sessions, const QDateTime &day)
{
    QSet<QUuid> ids;
    const QDate date = day.toLocalTime().date();
    for (const SessionIndexRow &session : sessions) {
        if (session.isWrapUp.value_or(false) && session.startedAt.toLocalTime().date() == date)
            ids.insert(session.id);
    }
    return ids;
}

} // namespace

MainWindow::MainWindow(Deps deps, QWidget *parent)
    : QWidget(parent)
    , m_deps(std::move(deps))
    , m_sessions(m_deps.history.sessions())
    , m_listing(m_deps.history)
{
    [[maybe_unused]] static const bool framed = (QAccessible::installFactory(&windowAccessible), true);
    setMinimumSize(minimumWidth, minimumHeight);
    setWindowTitle(QStringLiteral("Tovra AI"));
    buildLayout();
    restoreFrame();

    TranscriptStore &store = m_deps.store;
    connect(&store, &TranscriptStore::changed, this, [this](TranscriptStore::Field field) {
        switch (field) {
        case TranscriptStore::Field::IsRunning:
            refreshBottomBar();
            refreshLiveState();
            break;
        case TranscriptStore::Field::IsSavingSession:
            refreshLiveState();
            break;
        default:
            break;
        }
    });
    connect(&store.recording(), &RecordingPipeline::changed, this, [this](RecordingPipeline::Field field) {
        if (field == RecordingPipeline::Field::VadState)
            refreshLiveState();
    });
    HistoryStore &history = m_deps.history;
    connect(&history, &HistoryStore::changed, this, [this](HistoryStore::Field field) {
        if (field == HistoryStore::Field::IsWrappingUp || field == HistoryStore::Field::WrappingUpDayKey)
            m_list->setWrapUp(m_deps.history.isWrappingUp(), m_deps.history.wrappingUpDayKey());
        if (field == HistoryStore::Field::UnreadableFiles)
            refreshUnreadableNotice();
        if (field == HistoryStore::Field::IsIndexingTexts && !m_deps.history.isIndexingTexts())
            m_search->textsRead();
    });
    connect(&history, &HistoryStore::listed, this, &MainWindow::historyListed);
    connect(&history, &HistoryStore::reloaded, this, &MainWindow::loadEnded);
    connect(&history, &HistoryStore::recordWritten, this, &MainWindow::recordWritten);
    connect(&history, &HistoryStore::sessionsArrived, this, &MainWindow::sessionsArrived);
    connect(&history, &HistoryStore::sessionChanged, this, &MainWindow::sessionChanged);
    connect(&history, &HistoryStore::sessionAdded, this, &MainWindow::sessionChanged);
    connect(&history, &HistoryStore::sessionRemoved, this, &MainWindow::sessionChanged);
    m_deps.settings.onboardingCompleted.subscribe(this, [this](bool completed) {
        if (!completed)
            showOnboardingSheet();
    });
    refreshBottomBar();
    refreshLiveState();
    refreshUnreadableNotice();
    m_list->setWrapUp(history.isWrappingUp(), history.wrappingUpDayKey());
    // A history read before the window was made is listed at once (searched once it is shown).
    if (!m_sessions.isEmpty())
        buildGroups();
    refreshList();
    refreshDetail();
}

MainWindow::~MainWindow()
{
    saveFrame();
}

void MainWindow::buildLayout()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    buildNotices(*root);
    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setChildrenCollapsible(false);
    root->addWidget(m_splitter, 1);
    QWidget *sidebar = buildSidebar();
    buildDetail();
    m_splitter->addWidget(sidebar);
    m_splitter->addWidget(m_detail);
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({290, defaultWidth - 290});
    connectList();
    connectSearch();

    m_frameTimer = new QTimer(this);
    m_frameTimer->setSingleShot(true);
    m_frameTimer->setInterval(500);
    connect(m_frameTimer, &QTimer::timeout, this, &MainWindow::saveFrame);

    applyPalette();
    TextScaling::follow(m_deps.settings, this, [this] { applyPalette(); });
    m_applyPalette = [this] { applyPalette(); };
}

void MainWindow::buildNotices(QVBoxLayout &root)
{
    // The settings file that could not be read is said here, once: the notice stays until it is
    // closed.
    if (const auto problem = m_deps.defaults.readProblem()) {
        m_settingsNotice = noticeBar(this, QStringLiteral("settingsNotice"), settingsNoticeText(*problem));
        root.addWidget(m_settingsNotice);
    }
    // So are the session files a sync could not read: once, until files not said yet are among them.
    m_unreadableNotice = noticeBar(this, QStringLiteral("unreadableSessionsNotice"), QString());
    m_unreadableNotice->hide();
    root.addWidget(m_unreadableNotice);
}

QWidget *MainWindow::buildSidebar()
{
    auto *sidebar = new QWidget(m_splitter);
    sidebar->setMinimumWidth(240);
    auto *side = new QVBoxLayout(sidebar);
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(0);
    m_search = new HistorySearchPanel(m_deps.settings, m_deps.clock, sidebar);
    side->addWidget(m_search);
    m_list = new SessionListView(m_deps.settings, sidebar);
    m_list->viewport()->installEventFilter(this);
    side->addWidget(m_list, 1);
    side->addWidget(buildWrapUpNotice(sidebar));
    side->addWidget(buildBottomBar(sidebar));
    return sidebar;
}

QWidget *MainWindow::buildWrapUpNotice(QWidget *sidebar)
{
    // A wrap-up that stored nothing is said here, under the list it was asked from.
    m_wrapUpNotice = new QWidget(sidebar);
    auto *notice = new QHBoxLayout(m_wrapUpNotice);
    notice->setContentsMargins(10, 6, 10, 6);
    notice->setSpacing(8);
    auto *noticeText = new ToneLabel(m_wrapUpNotice);
    noticeText->setTextFormat(Qt::PlainText);
    noticeText->setWordWrap(true);
    noticeText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    noticeText->setTone(NamedColor::Orange);
    m_wrapUpNoticeText = noticeText;
    m_wrapUpLogButton = TextPainting::smallButton(Tr::tr("ログを表示"), m_wrapUpNotice);
    notice->addWidget(m_wrapUpNoticeText, 1);
    notice->addWidget(m_wrapUpLogButton, 0, Qt::AlignTop);
    m_wrapUpNotice->hide();
    connect(m_wrapUpLogButton, &QPushButton::clicked, this, &MainWindow::showLog);
    return m_wrapUpNotice;
}

QWidget *MainWindow::buildBottomBar(QWidget *sidebar)
{
    m_bottomBar = new QWidget(sidebar);
    m_bottomBar->setObjectName(QStringLiteral("bottomBar"));
    m_bottomBar->setAutoFillBackground(true);
    auto *barLayout = new QHBoxLayout(m_bottomBar);
    barLayout->setContentsMargins(10, 6, 10, 6);
    barLayout->setSpacing(10);
    m_recordButton = barButton(m_bottomBar, Tr::tr("録音を開始"));
    m_settingsButton = barButton(m_bottomBar, Tr::tr("設定"));
    m_refreshButton = barButton(m_bottomBar, Tr::tr("履歴を更新"));
    barLayout->addWidget(m_recordButton);
    barLayout->addWidget(m_settingsButton);
    barLayout->addWidget(m_refreshButton);
    barLayout->addStretch(1);
    connect(m_recordButton, &QToolButton::clicked, this, &MainWindow::toggleRecording);
    connect(m_settingsButton, &QToolButton::clicked, this, &MainWindow::requestOpenSettings);
    connect(m_refreshButton, &QToolButton::clicked, this, &MainWindow::reload);
    return m_bottomBar;
}

void MainWindow::buildDetail()
{
    m_detail = new QStackedWidget(m_splitter);
    m_detail->setMinimumWidth(400);
    m_missingView = new QLabel(Tr::tr("セッションが見つかりません"), m_detail);
    static_cast<QLabel *>(m_missingView)->setTextFormat(Qt::PlainText);
    static_cast<QLabel *>(m_missingView)->setAlignment(Qt::AlignCenter);
    m_detail->addWidget(m_missingView);
    m_readingView = new QLabel(m_detail);
    m_readingView->setObjectName(QStringLiteral("sessionReading"));
    m_readingView->setTextFormat(Qt::PlainText);
    m_readingView->setAlignment(Qt::AlignCenter);
    m_readingView->setWordWrap(true);
    m_readingView->setMargin(24);
    m_detail->addWidget(m_readingView);
}

void MainWindow::connectList()
{
    connect(m_list, &SessionListView::liveChosen, this, [this] { select(Selection::live()); });
    connect(m_list, &SessionListView::sessionChosen, this, [this](const QUuid &id) {
        // The selection first, so that dropping the focus rebuilds only the chosen record's view.
        m_selection = Selection::of(id);
        m_search->clearFocus();
        select(Selection::of(id));
    });
    connect(m_list, &SessionListView::resultChosen, this, &MainWindow::openSearchResult);
    connect(m_list, &SessionListView::deleteRequested, this, [this](const QUuid &id) {
        if (const SessionIndexRow *session = findSession(id))
            requestDelete(*session);
    });
    connect(m_list, &SessionListView::wrapUpRequested, this, [this](const QDateTime &day) {
        if (!m_deps.history.isWrappingUp())
            spawn(wrapUp(m_guard.watch(), day), m_deps.clock);
    });
    connect(m_list, &SessionListView::foldingChanged, this, &MainWindow::refreshList);
}

void MainWindow::connectSearch()
{
    connect(m_search, &HistorySearchPanel::textEdited, this, &MainWindow::searchTextChanged);
    connect(m_search, &HistorySearchPanel::resultsChanged, this, [this] {
        m_list->setHighlightQuery(m_search->query());
        refreshList();
    });
    // One record matched again: only its rows change.
    connect(m_search, &HistorySearchPanel::resultChanged, this, [this] {
        if (!m_search->isSearching())
            return;
        QList<SidebarRow> rows;
        rows.append(SidebarRow{});
        rows.append(m_search->rows());
        m_list->updateRows(std::move(rows));
    });
    connect(m_search, &HistorySearchPanel::focusChanged, this, [this] {
        refreshList();
        refreshDetail();
    });
}

void MainWindow::applyPalette()
{
    QPalette barPalette = m_bottomBar->palette();
    barPalette.setColor(QPalette::Window, ViewColors::barFill(palette()));
    m_bottomBar->setPalette(barPalette);
    QPalette missing = m_missingView->palette();
    missing.setColor(QPalette::WindowText, ViewColors::named(NamedColor::Secondary, palette()));
    m_missingView->setPalette(missing);
    m_missingView->setFont(TextScaling::font(m_deps.settings, TextStyle::Body));
    for (QFrame *bar : {m_settingsNotice, m_unreadableNotice}) {
        if (!bar)
            continue;
        QPalette notice = bar->palette();
        const QColor window = palette().color(QPalette::Window);
        const QColor orange = ViewColors::named(NamedColor::Orange, palette());
        // A light wash of orange over the window colour; the text keeps the window's text colour.
        notice.setColor(QPalette::Window,
                        QColor::fromRgbF(window.redF() * 0.82 + orange.redF() * 0.18,
                                         window.greenF() * 0.82 + orange.greenF() * 0.18,
                                         window.blueF() * 0.82 + orange.blueF() * 0.18));
        bar->setPalette(notice);
    }
    m_wrapUpNoticeText->setFont(TextScaling::font(m_deps.settings, TextStyle::Callout));
    refreshBottomBar();
}

void MainWindow::refreshUnreadableNotice()
{
    const QStringList &names = m_deps.history.unreadableFiles();
    if (names.isEmpty()) {
        m_unreadableNotice->hide();
        return;
    }
    bool unsaid = false;
    for (const QString &name : names) {
        if (!m_unreadableSaid.contains(name)) {
            unsaid = true;
            m_unreadableSaid.insert(name);
        }
    }
    if (!unsaid && m_unreadableNotice->isHidden())
        return; // closed, and nothing new since
    auto *text = m_unreadableNotice->findChild<QLabel *>(QStringLiteral("unreadableSessionsNoticeText"));
    text->setText(Tr::tr("%n 件のセッションファイルを読み込めなかったため、履歴に表示していません。"
                         "ファイルはそのまま残してあります: %1",
                         nullptr, int(names.size()))
                      .arg(QDir::toNativeSeparators(SessionPersistence::directory())));
    m_unreadableNotice->show();
}

Task<void> MainWindow::wrapUp(LifetimeGuard::Watch watch, QDateTime day)
{
    // The task starts after the step that spawned it: the window may be gone by then.
    if (!watch.alive())
        co_return;
    TranscriptStore &store = m_deps.store;
    const QSet<QUuid> before = wrapUpsOf(m_sessions, day);
    // The controller says in its log why a run stored nothing: the last line it wrote meanwhile.
    auto written = std::make_shared<QString>();
    const QMetaObject::Connection logLines =
        connect(&store, &TranscriptStore::changed, this, [&store, written](TranscriptStore::Field field) {
            if (field == TranscriptStore::Field::Logs && !store.logs().isEmpty())
                *written = store.logs().last();
        });
    m_wrapUpNotice->hide();
    co_await m_deps.history.generateWrapUp(day);
    if (!watch.alive())
        co_return;
    disconnect(logLines);
    // A stored wrap-up is held by the history, so the list has it by now.
    const QSet<QUuid> after = wrapUpsOf(m_sessions, day);
    if (!(after - before).isEmpty())
        co_return;
    m_wrapUpNoticeText->setText(written->isEmpty() ? Tr::tr("まとめの生成に失敗しました") : *written);
    m_wrapUpNotice->show();
}

void MainWindow::showLog()
{
    m_wrapUpNotice->hide();
    select(Selection::live());
    if (auto *live = qobject_cast<LiveDetailView *>(m_liveView))
        live->showLog(true);
}

void MainWindow::restoreFrame()
{
    const std::optional<QString> stored = m_deps.defaults.string(QString::fromLatin1(frameKey));
    if (stored && restoreGeometry(QByteArray::fromBase64(stored->toLatin1())))
        return;
    resize(WindowPlacement::fittingClientSize(this, screen(), QSize(defaultWidth, defaultHeight)));
    if (QScreen *display = screen()) {
        // Centred by its frame (a window's position is its frame's), with a title bar's room.
        const QRect area = display->availableGeometry();
        const QSize room = area.size() - WindowPlacement::largestClientSize(this, display);
        QRect frame(QPoint(), size() + room);
        frame.moveCenter(area.center());
        move(std::max(frame.left(), area.left()), std::max(frame.top(), area.top()));
    }
}

void MainWindow::saveFrame()
{
    if (m_frameTimer)
        m_frameTimer->stop();
    const QString frame = QString::fromLatin1(saveGeometry().toBase64());
    if (m_deps.defaults.string(QString::fromLatin1(frameKey)) != frame)
        m_deps.defaults.setString(QString::fromLatin1(frameKey), frame);
}

void MainWindow::reload()
{
    spawn(m_deps.history.reload(), m_deps.clock);
}

const QList<SessionIndexRow> &MainWindow::sessions() const
{
    return m_sessions;
}

void MainWindow::buildGroups()
{
    const QList<SharedSessionRow> rows = m_listing.reset();
    m_search->setIndex(m_deps.history.index(), m_deps.history.fileReader());
    // Before the first load has listed or synced every session, the search says more may come.
    m_search->setRows(rows, m_listComplete || m_deps.history.isListed());
}

void MainWindow::buildAll()
{
    buildGroups();
    refreshList();
    if (m_liveView && m_deps.views.updateLive)
        m_deps.views.updateLive(m_liveView, m_sessions);
    refreshDetail();
}

void MainWindow::historyListed()
{
    // The rows the index holds, before the folder is compared with them: the list is complete
    // unless the comparison finds files changed meanwhile, which then follow one by one. A long
    // history's newest months (whole) are painted first, while the others are built.
    if (m_list->isVisible() && m_listing.resetNewestMonths(firstListedRows)) {
        refreshList();
        m_list->viewport()->repaint();
    }
    m_listComplete = true;
    buildAll();
}

void MainWindow::loadEnded()
{
    ++m_reloadCount;
    m_listComplete = true;
    if (m_reloadCount == 1 && qEnvironmentVariableIsSet("TOVRA_LAUNCH_MARKER")) {
        std::printf("TOVRA_SYNCED %lld\n", static_cast<long long>(m_sessions.size()));
        std::fflush(stdout);
    }
    if (!m_listing.isBuilt()) {
        buildAll();
    } else {
        // The sessions the sync changed came one by one (sessionsArrived); the search takes the
        // index as synced now, and the rows in the list's order.
        m_search->setIndex(m_deps.history.index(), m_deps.history.fileReader());
        m_search->setRows(m_listing.rowsInOrder(m_sessions.size()));
    }
    // Files may have changed outside: the open one is read again.
    m_unreadable.reset(); // tried again
    if (m_openRecord && !m_reading)
        readOpenedAnew(m_openRecord->id);
    if (m_liveView && m_deps.views.updateLive)
        m_deps.views.updateLive(m_liveView, m_sessions);
    refreshDetail();
}

void MainWindow::sessionChanged(const QUuid &id)
{
    // The history holds the row as written by now (or no longer holds it).
    const QStringList months = m_listing.regroup(id);
    if (!m_search->isSearching()) {
        for (const QString &month : months)
            m_list->updateMonth(month, m_listing.groups().month(month));
    }
    // While searching: that session's result (its excerpts show the lines as written), and the
    // list's rows of it.
    m_search->sessionChanged(id, m_listing.groups().row(id));
    if (m_liveView && m_deps.views.updateLive)
        m_deps.views.updateLive(m_liveView, m_sessions);
    refreshDetail();
}

void MainWindow::sessionsArrived(const QList<QUuid> &ids)
{
    // A load that reads files (an index being built), or the sessions its sync changed: the list
    // fills in as rows come.
    if (!m_listing.isBuilt()) {
        buildAll();
        return;
    }
    QSet<QString> months;
    for (const QUuid &id : ids) {
        for (const QString &month : m_listing.regroup(id))
            months.insert(month);
    }
    if (!m_search->isSearching()) {
        if (months.size() <= kMonthsOneByOne) {
            for (const QString &month : std::as_const(months))
                m_list->updateMonth(month, m_listing.groups().month(month));
        } else {
            // Rows of many months: the list's rows in one pass, those that stay kept in place.
            m_list->updateRows(m_list->groupRows(m_listing.groups().months(), true));
        }
    }
    if (m_liveView && m_deps.views.updateLive)
        m_deps.views.updateLive(m_liveView, m_sessions);
    refreshDetail();
}

void MainWindow::recordWritten(const TranscriptSession &record)
{
    // The record as its file holds it now: a read of that file for the pane, begun before,
    // brings it as it was and is let go.
    if (m_reading == record.id) {
        m_reading.reset();
        ++m_readTurn;
        m_openRecord = record;
    } else if (m_openRecord && m_openRecord->id == record.id) {
        m_openRecord = record;
    }
    if (m_unreadable && m_unreadable->first == record.id)
        m_unreadable.reset(); // written whole again
}

bool MainWindow::isSearchReady() const
{
    return !m_search->isBusy();
}

void MainWindow::searchTextChanged()
{
    refreshList();
}

void MainWindow::readOpenedAnew(const QUuid &id)
{
    m_reading = id;
    spawn(readOpened(m_guard.watch(), id, ++m_readTurn), m_deps.clock);
}

Task<void> MainWindow::readOpened(LifetimeGuard::Watch watch, QUuid id, quint64 turn)
{
    // The task starts after the step that spawned it: the window may be gone by then.
    if (!watch.alive())
        co_return;
    Result<TranscriptSession> read = co_await m_deps.history.read(id);
    if (!watch.alive() || turn != m_readTurn)
        co_return;
    m_reading.reset();
    if (read) {
        m_openRecord = std::move(read).value();
        m_unreadable.reset();
    } else if (!m_openRecord || m_openRecord->id != id) {
        m_unreadable = qMakePair(id, read.error().message);
        m_unreadableGone = read.error().code == ENOENT;
    }
    refreshDetail();
}

void MainWindow::select(const Selection &selection)
{
    m_selection = selection;
    refreshSelection();
    refreshDetail();
}

const SessionIndexRow *MainWindow::findSession(const QUuid &id) const
{
    return m_deps.history.session(id);
}

void MainWindow::refreshList()
{
    QList<SidebarRow> rows;
    if (m_search->isSearching()) {
        rows.append(SidebarRow{});
        rows.append(m_search->rows());
    } else {
        rows = m_list->groupRows(m_listing.groups().months(), true);
    }
    m_list->setRows(std::move(rows));
    refreshSelection();
}

void MainWindow::refreshSelection()
{
    const std::optional<HistorySearch::Focus> &focus = m_search->focus();
    m_list->setSelection(m_selection.session, focus ? focus->entryID : std::nullopt);
}

void MainWindow::refreshLiveState()
{
    const TranscriptStore &store = m_deps.store;
    m_list->setLiveState({store.isRunning(),
                          store.isRunning() && store.recording().vadState() == TranscriptStore::VadState::Waiting,
                          store.isSavingSession()});
}

void MainWindow::refreshBottomBar()
{
    if (!m_recordButton)
        return;
    const bool running = m_deps.store.isRunning();
    const qreal dpr = devicePixelRatioF();
    const QString help = running ? Tr::tr("録音を停止") : Tr::tr("録音を開始");
    m_recordButton->setIcon(
        running ? SymbolIcons::icon(Symbol::RecordStop, 20, ViewColors::named(NamedColor::Red, palette()), dpr)
                : SymbolIcons::icon(Symbol::Record, 20, ViewColors::named(NamedColor::Secondary, palette()), dpr));
    m_recordButton->setToolTip(help);
    m_recordButton->setAccessibleName(help);
    const QColor text = palette().color(QPalette::WindowText);
    m_settingsButton->setIcon(SymbolIcons::icon(Symbol::Gear, 20, text, dpr));
    m_refreshButton->setIcon(SymbolIcons::icon(Symbol::ArrowClockwise, 20, text, dpr));
}

void MainWindow::refreshDetail()
{
    const auto dropHistory = [this] {
        if (m_historyView) {
            m_detail->removeWidget(m_historyView);
            m_historyView->deleteLater();
            m_historyView = nullptr;
        }
        m_detailIdentity.clear();
    };
    if (m_selection.isLive()) {
        dropHistory();
        if (!m_liveView) {
            const OpenSession open = [this](const QUuid &id) { select(Selection::of(id)); };
            m_liveView = m_deps.views.makeLive ? m_deps.views.makeLive(m_sessions, open) : new QWidget;
            m_detail->addWidget(m_liveView);
        }
        m_detail->setCurrentWidget(m_liveView);
        return;
    }
    const QUuid selected = *m_selection.session;
    if (m_unreadable && m_unreadable->first != selected)
        m_unreadable.reset(); // a file that could not be read is tried again when chosen again
    if (!findSession(selected)) {
        dropHistory();
        m_openRecord.reset();
        m_detail->setCurrentWidget(m_missingView);
        return;
    }
    if (!m_openRecord || m_openRecord->id != selected) {
        // The session's lines are read when it is opened, on the pool; the pane says so meanwhile,
        // and says why when its file cannot be read (the file stays as it is).
        dropHistory();
        m_openRecord.reset();
        if (m_unreadable && m_unreadable->first == selected && m_reading != selected && m_unreadableGone) {
            m_readingView->setText(Tr::tr("この履歴のファイルが見つかりません。ほかの場所で削除または移動されたようです"
                                          "(%1)。更新すると一覧から消えます。")
                                       .arg(QDir::toNativeSeparators(SessionPersistence::directory())));
        } else if (m_unreadable && m_unreadable->first == selected && m_reading != selected) {
            m_readingView->setText(
                Tr::tr("この履歴のファイルを読み込めませんでした(%1)。ファイルはそのまま残してあります。")
                    .arg(m_unreadable->second));
        } else {
            m_readingView->setText(Tr::tr("読み込み中…"));
            if (m_reading != selected)
                readOpenedAnew(selected);
        }
        m_detail->setCurrentWidget(m_readingView);
        return;
    }
    const TranscriptSession *session = &*m_openRecord;
    const std::optional<HistorySearch::Focus> &focus = m_search->focus();
    const QString identity = session->id.toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('|')
        + (focus && focus->entryID ? *focus->entryID : QString());
    if (m_historyView && identity == m_detailIdentity) {
        if (m_deps.views.updateHistory)
            m_deps.views.updateHistory(m_historyView, *session, m_sessions);
        m_detail->setCurrentWidget(m_historyView);
        return;
    }
    dropHistory();
    const QUuid id = session->id;
    // The view's tasks may call it after the window went (a merge that ends at the exit).
    const OpenSession open = [this, watch = m_guard.watch()](const QUuid &other) {
        if (watch.alive())
            select(Selection::of(other));
    };
    const auto onDelete = [this, id] {
        if (const SessionIndexRow *record = findSession(id))
            requestDelete(*record);
    };
    if (m_deps.views.makeHistory) {
        m_historyView = m_deps.views.makeHistory(*session, m_sessions, open, onDelete, focus);
    } else {
        auto *label = new QLabel(SessionGroups::displayName(*session));
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        m_historyView = label;
    }
    m_detailIdentity = identity;
    m_detail->addWidget(m_historyView);
    m_detail->setCurrentWidget(m_historyView);
}

QMessageBox *MainWindow::deleteConfirmation() const
{
    return m_confirm;
}

QMessageBox *MainWindow::quitConfirmation() const
{
    return m_quitConfirm;
}

QDialog *MainWindow::onboardingSheet() const
{
    return m_onboarding;
}

QWidget *MainWindow::detailWidget() const
{
    return m_detail->currentWidget();
}

void MainWindow::openSearchResult(const QUuid &id, const std::optional<QString> &entryID)
{
    m_selection = Selection::of(id);
    m_search->focusOn(entryID); // redraws the list and the detail pane
}

void MainWindow::requestDelete(const SessionIndexRow &session)
{
    if (m_confirm)
        return; // one question at a time
    m_pendingDelete = session;
    const QString name = session.eventTitle ? *session.eventTitle : session.title;
    auto *box = new QMessageBox(this);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(Tr::tr("この履歴を削除しますか?"));
    box->setText(Tr::tr("この履歴を削除しますか?"));
    box->setInformativeText(
        Tr::tr("「%1」の文字起こし・AI相談・サジェスト・録音音声をすべて削除します。元に戻せません。").arg(name));
    QPushButton *remove = box->addButton(Tr::tr("削除(音声も含む)"), QMessageBox::DestructiveRole);
    QPushButton *cancel = box->addButton(Tr::tr("キャンセル"), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    showPlainText(*box);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::finished, this, [this, box, remove] {
        const bool confirmed = box->clickedButton() == remove;
        std::optional<SessionIndexRow> presented = std::exchange(m_pendingDelete, std::nullopt);
        m_confirm = nullptr;
        box->deleteLater();
        if (confirmed && presented)
            deleteSession(*presented);
    });
    m_confirm = box;
    box->open();
}

void MainWindow::deleteSession(const SessionIndexRow &session)
{
    if (m_selection == Selection::of(session.id))
        m_selection = Selection::live();
    m_pendingDelete.reset();
    m_deps.history.remove(session.id); // the list and the detail pane follow its signal
}

void MainWindow::setObsolete(bool obsolete)
{
    m_obsolete = obsolete;
    if (obsolete && !m_updateRequired) {
        m_updateRequired = m_deps.views.makeUpdateRequired ? m_deps.views.makeUpdateRequired() : new QWidget;
        m_updateRequired->setParent(this);
        m_updateRequired->setAutoFillBackground(true);
    }
    m_splitter->setEnabled(!obsolete);
    if (m_updateRequired) {
        m_updateRequired->setGeometry(rect());
        m_updateRequired->setVisible(obsolete);
        if (obsolete)
            m_updateRequired->raise();
    }
}

void MainWindow::requestOpenSettings()
{
    if (m_deps.openSettings)
        m_deps.openSettings();
}

void MainWindow::toggleRecording()
{
    spawn(m_deps.store.toggle(), m_deps.clock);
}

void MainWindow::showOnboardingSheet()
{
    if (m_onboarding || !m_deps.views.makeOnboarding)
        return;
    auto *sheet = new QDialog(this);
    sheet->setWindowTitle(Tr::tr("Tovra AI へようこそ"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_deps.views.makeOnboarding([this] { closeOnboardingSheet(); }));
    m_onboarding = sheet;
    // Its preferred size where the screen has room; else it scrolls.
    sheet->resize(WindowPlacement::fittingClientSize(sheet, screen(), sheet->sizeHint()));
    WindowPlacement::keepSheetInFront(sheet);
    WindowPlacement::openOnceExposed(sheet);
}

void MainWindow::closeOnboardingSheet()
{
    if (m_onboarding)
        m_onboarding->close();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    saveFrame();
    if (m_deps.hasTray && m_deps.hasTray()) {
        event->ignore();
        hide();
        return;
    }
    event->ignore();
    if (m_quitConfirm)
        return;
    auto *box = new QMessageBox(this);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QStringLiteral("Tovra AI"));
    box->setText(Tr::tr("Tovra AI を終了しますか?"));
    QPushButton *quit = box->addButton(Tr::tr("終了"), QMessageBox::AcceptRole);
    QPushButton *cancel = box->addButton(Tr::tr("キャンセル"), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    showPlainText(*box);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::finished, this, [this, box, quit] {
        const bool confirmed = box->clickedButton() == quit;
        m_quitConfirm = nullptr;
        box->deleteLater();
        if (!confirmed)
            return;
        if (m_deps.quit)
            m_deps.quit();
        else
            QCoreApplication::quit();
    });
    m_quitConfirm = box;
    box->open();
}

void MainWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    // The saved sessions are read once, when the window first appears; later the history's
    // signals keep the window current.
    if (m_deps.history.loadCount() == 0)
        reload();
    else if (m_reloadCount == 0 && !m_deps.history.isLoading())
        loadEnded();
    if (!m_deps.settings.onboardingCompleted())
        showOnboardingSheet();
}

void MainWindow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        saveFrame();
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_updateRequired)
        m_updateRequired->setGeometry(rect());
    if (m_frameTimer && isVisible())
        m_frameTimer->start();
}

void MainWindow::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    if (m_frameTimer && isVisible())
        m_frameTimer->start();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list->viewport() && event->type() == QEvent::Paint && !m_rowsShown && m_listing.groups().size() > 0
        && !m_search->isSearching()) {
        // The first saved sessions painted: at an upgrade, before the index is complete; in a long
        // history, its newest months (said now: the rest is built right after this paint).
        m_rowsShown = true;
        if (qEnvironmentVariableIsSet("TOVRA_LAUNCH_MARKER")) {
            std::printf("TOVRA_ROWS_SHOWN %lld\n", static_cast<long long>(m_listing.groups().size()));
            std::fflush(stdout);
        }
    }
    if (watched == m_list->viewport() && event->type() == QEvent::Paint && !m_listShown && m_listComplete) {
        m_listShown = true;
        QTimer::singleShot(0, this, [this] {
            if (qEnvironmentVariableIsSet("TOVRA_LAUNCH_MARKER")) {
                std::printf("TOVRA_LIST_SHOWN %lld\n", static_cast<long long>(m_sessions.size()));
                std::fflush(stdout);
            }
            m_listFirstShown = true;
            Q_EMIT listFirstShown();
        });
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && m_applyPalette)
        m_applyPalette();
}

} // namespace tovra
