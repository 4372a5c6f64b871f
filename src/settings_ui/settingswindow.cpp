#include "settings_ui/settingswindow.h"

#include "core/async/clock.h"
#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "session/transcriptstore.h"
#include "settings_ui/aimodelstab.h"
#include "settings_ui/calendarsettingspane.h"
#include "settings_ui/formparts.h"
#include "settings_ui/modelpickers.h"
#include "settings_ui/settingsform.h"
#include "settings_ui/settingstabs.h"
#include "widgets/symbolicons.h"

#include <QEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>

namespace tovra {

namespace {

constexpr int aiModelsIndex = 4;
constexpr int tabIconSize = 16;

// Re-tints the tab icons when the appearance changes.
class TabIcons final : public QObject
{
public:
    TabIcons(QTabWidget *tabs, QList<Symbol> symbols)
        : QObject(tabs)
        , m_tabs(tabs)
        , m_symbols(std::move(symbols))
    {
        tabs->installEventFilter(this);
        apply();
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_tabs && event->type() == QEvent::PaletteChange)
            apply();
        return false;
    }
    void apply()
    {
        for (int i = 0; i < m_symbols.size() && i < m_tabs->count(); ++i)
            m_tabs->setTabIcon(
                i, SymbolIcons::scaledIcon(m_symbols[i], tabIconSize, m_tabs->palette().color(QPalette::WindowText)));
    }

private:
    QTabWidget *m_tabs;
    QList<Symbol> m_symbols;
};

} // namespace

SettingsWindow::SettingsWindow(SettingsServices services, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_state(new SettingsState(std::move(services), this))
    , m_tabs(new QTabWidget(this))
{
    setWindowTitle(Tr::tr("設定"));
    // The desktop's close keys close the window; everything is stored already. Escape does too,
    // as a key press the focused control left alone (keyPressEvent): an open list takes it first.
    auto *closeKeys = new QShortcut(QKeySequence(QKeySequence::Close), this);
    connect(closeKeys, &QShortcut::activated, this, &QWidget::close);
    // The window's minimum is its layout's: the smallest frame, widened to what the tab row and
    // the widest page need.
    auto *layout = new QGridLayout(this);
    constexpr int margin = 6;
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->addWidget(m_tabs, 0, 0);
    layout->setColumnMinimumWidth(0, frameWidth - 2 * margin);
    layout->setRowMinimumHeight(0, frameHeight - 2 * margin);
    m_tabs->setDocumentMode(false);
    // Every tab stays in view: the row sets the window's least width instead of scrolling.
    m_tabs->setUsesScrollButtons(false);
    m_tabs->tabBar()->setElideMode(Qt::ElideNone);
    m_tabs->setIconSize(QSize(14, 14));

    const SettingsServices &s = m_state->services();
    TranscriptStore *store = s.store;
    std::function<void()> push =
        s.pushVadThreshold ? s.pushVadThreshold : [store] { store->recording().updateVadThreshold(); };

    m_tabs->addTab(new GeneralTab(*m_state), Tr::tr("一般"));
    m_tabs->addTab(new TranscriptionTab(*m_state, push), Tr::tr("文字起こし"));
    m_tabs->addTab(new SuggestionTab(*m_state), Tr::tr("関連情報"));
    m_tabs->addTab(new CorrectionTab(*m_state), Tr::tr("補正"));
    if (s.makeAIModelsTab) {
        QWidget *tab = s.makeAIModelsTab(nullptr);
        // The program's tab is an AIModelsTab too: it reads its keys and rescans when the window
        // appears, and follows the recording.
        m_aiModels = qobject_cast<AIModelsTab *>(tab);
        m_tabs->addTab(tab, Tr::tr("AI モデル"));
    } else {
        AIModelsTab::Services models;
        models.settings = s.settings;
        models.secrets = s.secrets;
        models.network = s.network;
        models.pull = s.pull;
        models.whisperModels = s.whisperModels;
        models.localModels = s.localModels;
        models.onDevice = s.onDevice;
        models.isRecording = [store] { return store->isRunning(); };
        AppSettings *settings = s.settings;
        models.rolePickers = [settings](QWidget *parent) { return rolePickers(*settings, parent); };
        if (s.clock)
            models.clock = s.clock;
        m_aiModels = new AIModelsTab(models);
        m_tabs->addTab(m_aiModels, Tr::tr("AI モデル"));
    }
    if (m_aiModels) {
        connect(store, &TranscriptStore::changed, m_aiModels, [this](TranscriptStore::Field field) {
            if (field == TranscriptStore::Field::IsRunning && m_aiModels)
                m_aiModels->recordingChanged();
        });
    }
    CalendarSettingsPane::Services calendar;
    calendar.settings = s.settings;
    calendar.secrets = s.secrets;
    calendar.network = s.network;
    calendar.browser = s.browser;
    calendar.clock = s.clock;
    calendar.clientID = s.googleClientID;
    calendar.clientSecret = s.googleClientSecret;
    calendar.endpoints = s.googleEndpoints;
    m_calendar = new CalendarSettingsPane(calendar);
    m_tabs->addTab(m_calendar, Tr::tr("カレンダー"));
    new TabIcons(m_tabs,
                 {Symbol::Preferences, Symbol::Microphone, Symbol::Information, Symbol::WandAndStars, Symbol::Brain,
                  Symbol::Calendar});
    formparts::guardWheel(this);
    // Opens at its least size (placed by its opener before it is shown).
    resize(minimumSizeHint());
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::setAIModelsTab(QWidget *tab)
{
    m_aiModels = qobject_cast<AIModelsTab *>(tab);
    const QIcon icon = m_tabs->tabIcon(aiModelsIndex);
    QWidget *old = m_tabs->widget(aiModelsIndex);
    m_tabs->removeTab(aiModelsIndex);
    m_tabs->insertTab(aiModelsIndex, tab, icon, Tr::tr("AI モデル"));
    delete old;
    formparts::guardWheel(tab);
}

void SettingsWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_state->readLaunchAtLogin();
    if (m_calendar)
        m_calendar->readLink();
    // The key fields read their keys, each once, and the Ollama probe goes out.
    if (m_aiModels)
        m_aiModels->windowAppeared();
}

void SettingsWindow::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Cancel)) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace tovra
