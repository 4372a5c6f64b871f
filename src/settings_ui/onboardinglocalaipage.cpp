/*
 * Builds the onboarding step for the local AI in two variants, shows the one that fits the memory,
 * and checks the Ollama server in the background. visit() and the recheck button start
 * setupLocalAI(), which records the answers in members, may write the settings through useOllama()
 * and may go on to pullModel(). updateModelRow() derives the row from those members and the pull
 * state, so code that changes them calls it afterwards. The coroutines test their watch after a
 * wait before they touch the page again.
 */
#include "settings_ui/onboardinglocalaipage.h"

#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "llm/ollamapullstate.h"
#include "llm/ollamaservice.h"
#include "settings_ui/modelpickers.h"
#include "settings_ui/modelrowsource.h"
#include "settings_ui/onboardingparts.h"
#include "settings_ui/onboardingview.h"
#include "settings_ui/watchedspawn.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace tovra {

using formparts::Tone;
using namespace onboardingparts;

namespace {

// One of the two versions of the step (chosen by the memory): a widget of the given name and
// its column.
QVBoxLayout *branch(const char *name, QWidget *parent)
{
    // The column is returned, not the widget; callers get the widget back with parentWidget(),
    // parent their rows to it and hide the whole branch through it.
    auto *widget = new QWidget(parent);
    widget->setObjectName(QString::fromLatin1(name));
    auto *column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    return column;
}

QString sameBase(const QUrl &url)
{
    QString text = url.adjusted(QUrl::StripTrailingSlash | QUrl::NormalizePathSegments).toString();
    return text.toLower();
}

// The model this step checks and pulls: Ollama's default one, never the name configured for
// another server.
QString ollamaModel()
{
    return QString::fromLatin1(OnboardingView::defaultOllamaModel);
}

} // namespace

// Both branches are built whatever the memory is, so the row's widgets exist for the connections
// and for updateModelRow() even where their branch is hidden.
OnboardingLocalAIPage::OnboardingLocalAIPage(Services services, QWidget *parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    QVBoxLayout *layout = pageLayout(this, 14);
    layout->addWidget(formparts::heading(Tr::tr("AI モデルのセットアップ"), this));
    QVBoxLayout *large = branch("largeMemory", this);
    QWidget *largeBranch = large->parentWidget();
    large->addWidget(
        text(Tr::tr("相談・補正・サジェストには、このパソコンの中で動く Ollama のローカル AI を使います。会話の内容が"
                    " AI のために外部へ送信されることはありません。"),
             largeBranch));
    // Must come before the connections below, since it creates the two buttons they use.
    large->addWidget(buildModelRow(largeBranch));
    m_waitNote = formparts::caption(Tr::tr("取得の完了を待つ必要はありません。取得が終わると相談・補正・サジェ"
                                           "ストで使われます。モデルは「設定 > AI モデル」で"
                                           "いつでも変更できます。"),
                                    largeBranch);
    large->addWidget(m_waitNote);
    layout->addWidget(largeBranch);
    QVBoxLayout *small = branch("smallMemory", this);
    QWidget *smallBranch = small->parentWidget();
    small->addWidget(
        text(Tr::tr("このパソコンのメモリ構成では、ローカル AI を既定にしません。AI 機能を使うには「設定 > AI モデル」"
                    "で Ollama(OpenAI 互換)かクラウド AI(API キー)を選んでください。"),
             smallBranch));
    small->addWidget(formparts::caption(
        Tr::tr("より高品質な応答が必要な場合は、あとから「設定 > AI モデル」でクラウド AI(API キー)も選べます。"),
        smallBranch));
    layout->addWidget(smallBranch);
    layout->addStretch(1);

    // The click starts the same check as visit(). The task comes from a member coroutine, so it
    // holds the page's pointer and not this lambda.
    connect(m_modelRecheck, &QPushButton::clicked, this,
            [this] { spawnWatched(m_guard, *m_services.clock, [this] { return setupLocalAI(); }); });
    connect(m_modelDownload, &QPushButton::clicked, this, [this] {
        if (m_services.pull)
            spawnWatched(m_guard, *m_services.clock, [this] { return pullModel(ollamaModel()); });
    });
    // The signals lead to the same full update, so a pull started elsewhere on this state also
    // shows in the row, provided it is for this step's model.
    if (m_services.pull) {
        for (auto signal : {&OllamaPullState::isPullingChanged, &OllamaPullState::progressChanged,
                            &OllamaPullState::statusChanged, &OllamaPullState::errorChanged})
            connect(m_services.pull, signal, this, [this] { updateModelRow(); });
    }
    // The memory is read once for the layout, and exactly one of the two branches is shown.
    const bool largeMemory = OnboardingView::isLargeMemory(m_services.physicalMemory());
    largeBranch->setVisible(largeMemory);
    smallBranch->setVisible(!largeMemory);
    // Nothing has been asked yet: the empty optionals keep the missing, installed and download
    // parts hidden until a check answers.
    updateModelRow();
}

QGroupBox *OnboardingLocalAIPage::buildModelRow(QWidget *parent)
{
    // Creates the widgets without deciding which are seen; updateModelRow() does that for the
    // parts that depend on the state.
    auto *box = new QGroupBox(parent);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(2 + 8, 2 + 8, 2 + 8, 2 + 8);
    row->setSpacing(12);
    row->addWidget(iconLabel(Symbol::ApplicationsScience, Tone::Accent, box));
    auto *words = new QVBoxLayout;
    words->setSpacing(1);
    m_modelName = new QLabel(box);
    m_modelName->setObjectName(QStringLiteral("modelName"));
    m_modelName->setTextFormat(Qt::PlainText);
    makeBold(m_modelName);
    words->addWidget(m_modelName);
    m_modelError = formparts::caption(QString(), box, Tone::Red);
    m_modelError->setObjectName(QStringLiteral("modelError"));
    words->addWidget(m_modelError);
    m_modelDetail = formparts::caption(Tr::tr("Ollama で動くオープンモデル"), box);
    words->addWidget(m_modelDetail);
    m_ollamaMissing = formparts::caption(Tr::tr("Ollama が起動していません。https://ollama.com "
                                                "から入手してインストールし、「ollama serve」で起動してから"
                                                "「再確認」を押してください。設定は変更していません。"),
                                         box, Tone::Orange);
    m_ollamaMissing->setObjectName(QStringLiteral("ollamaMissing"));
    m_ollamaMissing->setTextInteractionFlags(Qt::TextSelectableByMouse);
    words->addWidget(m_ollamaMissing);
    m_configuredServer = formparts::caption(QString(), box, Tone::Green);
    m_configuredServer->setObjectName(QStringLiteral("configuredServer"));
    words->addWidget(m_configuredServer);
    // The stretch gives the spare width to the words, which keeps the progress parts and buttons
    // at the far end.
    row->addLayout(words, 1);
    m_modelSpinner = new QProgressBar(box);
    // An empty range makes Qt draw a busy indicator, for work whose share done is unknown.
    m_modelSpinner->setRange(0, 0);
    m_modelSpinner->setTextVisible(false);
    m_modelSpinner->setFixedSize(36, 10);
    row->addWidget(m_modelSpinner);
    m_modelBar = new QProgressBar(box);
    m_modelBar->setObjectName(QStringLiteral("modelBar"));
    // Progress is shown in thousandths: updateModelRow() turns 0.25 into 250.
    m_modelBar->setRange(0, 1000);
    m_modelBar->setTextVisible(false);
    m_modelBar->setFixedWidth(110);
    row->addWidget(m_modelBar);
    m_modelProgress = formparts::caption(QString(), box);
    m_modelProgress->setObjectName(QStringLiteral("modelProgress"));
    m_modelProgress->setWordWrap(false);
    row->addWidget(m_modelProgress);
    m_modelInstalledLabel = formparts::caption(QStringLiteral("✔ ") + Tr::tr("導入済み"), box, Tone::Green);
    m_modelInstalledLabel->setObjectName(QStringLiteral("modelInstalled"));
    m_modelInstalledLabel->setWordWrap(false);
    row->addWidget(m_modelInstalledLabel);
    m_modelDownload = new QPushButton(Tr::tr("ダウンロード"), box);
    m_modelDownload->setObjectName(QStringLiteral("modelDownload"));
    row->addWidget(m_modelDownload);
    m_modelRecheck = new QPushButton(Tr::tr("再確認"), box);
    m_modelRecheck->setObjectName(QStringLiteral("modelRecheck"));
    row->addWidget(m_modelRecheck);
    return box;
}

// A call during a server probe ends at once in setupLocalAI() because of m_probing, so it does not
// start a second probe.
void OnboardingLocalAIPage::visit()
{
    spawnWatched(m_guard, *m_services.clock, [this] { return setupLocalAI(); });
}

// False when no native base can be derived from the configured URL. Otherwise both addresses go
// through sameBase(), so letter case does not count.
bool OnboardingLocalAIPage::compatibleServerIsOllama() const
{
    const std::optional<QUrl> base = OllamaService::nativeBase(m_services.settings->apiBaseURL());
    return base && sameBase(*base) == sameBase(m_services.ollamaBase);
}

// Decides whether the step may write the settings. The stored value is looked up by key to tell a
// backend never chosen from a chosen one. Nothing stored and a blank URL give true; nothing stored
// and another server's URL give false; a stored choice gives true only for the OpenAI-compatible
// backend with Ollama's own address.
bool OnboardingLocalAIPage::ollamaIsDefaultTarget() const
{
    const AppSettings &settings = *m_services.settings;
    if (!settings.defaults().string(settings.consultBackend.key().toString())) {
        // Never chosen: a compatible server the user set up stays theirs.
        return settings.apiBaseURL().trimmed().isEmpty() || compatibleServerIsOllama();
    }
    return settings.consultBackend() == AIBackend::OpenAICompatible && compatibleServerIsOllama();
}

// Probes the server, then adapts the settings, then looks for the model. The order matters:
// without an answer from Ollama no setting is written and no pull starts. With little memory, no
// network or a probe under way it returns before changing anything.
Task<void> OnboardingLocalAIPage::setupLocalAI()
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    // Each visit of the step checks again; the settings are written at most once.
    if (m_probing || !OnboardingView::isLargeMemory(m_services.physicalMemory()) || !m_services.network)
        co_return;
    // Taken before the wait and asked again after it: useOllama() runs only if the settings
    // pointed to Ollama both times, so a choice made while the probe was pending is kept.
    const bool target = ollamaIsDefaultTarget();
    m_probing = true;
    updateModelRow();
    // Kept in the coroutine frame, so the calls below do not read them through the page.
    QNetworkAccessManager *network = m_services.network;
    const QUrl base = m_services.ollamaBase;
    const bool running = co_await OllamaService::isRunning(network, base);
    if (!watch.alive())
        co_return;
    m_probing = false;
    m_ollamaAnswered = running;
    // An answer from an earlier check must not outlive it, or the row would go on naming a server
    // that may have stopped.
    m_configuredAnswered.reset();
    if (!running) {
        // Unknown rather than false: false would stand for a finished check that did not find the
        // model.
        m_modelInstalled.reset();
        // A compatible server set up before (the flow run again) may answer where Ollama's own
        // address does not: the row says so rather than that nothing runs.
        const std::optional<QUrl> configured = OllamaService::nativeBase(m_services.settings->apiBaseURL());
        // If the configured server has Ollama's own address it has just failed to answer, so it is
        // not asked a second time.
        if (configured && sameBase(*configured) != sameBase(base)) {
            // Set again for the second wait, so that another visit is turned away and the row
            // keeps showing the check.
            m_probing = true;
            updateModelRow();
            const bool answers = co_await OllamaService::isRunning(network, *configured);
            if (!watch.alive())
                co_return;
            m_probing = false;
            if (answers)
                m_configuredAnswered = *configured;
        }
        updateModelRow();
        co_return; // nothing changed: the row says how to get Ollama, or which server answers
    }
    // Another choice of the user's stays; the row still shows the model's state.
    if (target && !m_localSetupDone && ollamaIsDefaultTarget()) {
        // Set once per page and not cleared: later visits leave the settings alone, even if the
        // user has changed them since. It is also a condition for the automatic pull below.
        m_localSetupDone = true;
        useOllama(base);
    }
    const QString model = ollamaModel();
    // The row is not updated between the two requests, so it goes on showing the check until this
    // one answers, unless a pull signal updates it sooner.
    const bool installed = co_await OllamaService::isInstalled(network, model, base);
    if (!watch.alive())
        co_return;
    m_modelInstalled = installed;
    updateModelRow();
    // Pulled on its own only when the roles use it; otherwise the row offers the download.
    const bool used = m_localSetupDone && m_services.settings->apiModel() == model;
    // If the model is missing, and this page did the setup and the settings name that model, the
    // pull starts by itself. If they name another model, the download is left to the button. The
    // isPulling() test keeps a new visit from starting a second pull beside the first.
    if (!installed && used && m_services.pull && !m_services.pull->isPulling())
        co_await pullModel(model);
}

// The address and the server's model are settled first, because the calls at the end read the
// model that this leaves in the settings.
void OnboardingLocalAIPage::useOllama(const QUrl &base)
{
    AppSettings &settings = *m_services.settings;
    if (!compatibleServerIsOllama()) {
        // No compatible server yet: Ollama's, with its default model (a model name without a
        // server was never one of Ollama's).
        const QString apiBase = base.adjusted(QUrl::StripTrailingSlash).toString();
        settings.setAPIBaseURL(apiBase + QStringLiteral("/v1"));
        settings.setAPIModel(ollamaModel());
    } else if (settings.apiModel().isEmpty()) {
        // The address is Ollama's already, so it is left as written, and a model the user named is
        // kept; just a missing name is filled in.
        settings.setAPIModel(ollamaModel());
    }
    // The three roles move together, even where one of them had another backend.
    settings.setConsultBackend(AIBackend::OpenAICompatible);
    settings.setSuggestBackend(AIBackend::OpenAICompatible);
    settings.setCorrectionBackend(AIBackend::OpenAICompatible);
    // A role's model chosen for another backend ("sonnet") gives way to the server's own.
    const QString own = settings.apiModel();
    // own has to be read after the model was set above, or the roles would be measured against the
    // old name.
    settings.setConsultModel(modelKeptFor(AIBackend::OpenAICompatible, settings.consultModel(), own));
    settings.setSuggestModel(modelKeptFor(AIBackend::OpenAICompatible, settings.suggestModel(), own));
    settings.setCorrectionModel(modelKeptFor(AIBackend::OpenAICompatible, settings.correctionModel(), own));
}

// The model is taken by value because a caller may pass a temporary, and a reference to it would
// dangle once the coroutine suspends. The pull state must not be null; both callers test it first.
Task<void> OnboardingLocalAIPage::pullModel(QString model)
{
    const LifetimeGuard::Watch watch = m_guard.watch();
    OllamaPullState *pull = m_services.pull;
    const QUrl base = m_services.ollamaBase;
    // Progress reaches the row during this wait through the signals connected in the constructor.
    co_await pull->pull(model, base);
    if (!watch.alive())
        co_return;
    // Success is read from the absent error, without asking the server again. After an error the
    // earlier value stays, so updateModelRow() can show the error while the model is not known to
    // be installed.
    if (!pull->error())
        m_modelInstalled = true;
    updateModelRow();
}

// Can be called after any change, in any order, since it computes the state-dependent parts from
// the current members and keeps nothing of its own.
void OnboardingLocalAIPage::updateModelRow()
{
    const QString model = ollamaModel();
    // False while a check runs, so the row goes back to the Ollama name until the new answer is
    // in.
    const bool configured = m_configuredAnswered.has_value() && !m_probing;
    if (configured) {
        const QString own = m_services.settings->apiModel().trimmed();
        m_modelName->setText(Tr::tr("OpenAI 互換サーバ — %1").arg(own.isEmpty() ? Tr::tr("(モデル未設定)") : own));
        m_configuredServer->setText(Tr::tr("設定済みの OpenAI 互換サーバ(%1)が応答しています。設定は変更していません。")
                                        .arg(m_configuredAnswered->toString()));
    } else {
        m_modelName->setText(QStringLiteral("Ollama — ") + model);
    }
    m_configuredServer->setVisible(configured);
    const OllamaPullState *pull = m_services.pull;
    // The pull state may be busy with another model, whose progress must not show here.
    const bool pulling = pull && pull->isPulling() && pull->model() == model;
    // A failed pull is no longer said once the model is found after all.
    const std::optional<QString> error =
        pull && pull->model() == model && !pulling && m_modelInstalled != true ? pull->error() : std::nullopt;
    // An empty optional equals neither true nor false: before the first answer the hint stays
    // hidden, as do the installed label and the download button below.
    const bool missing = m_ollamaAnswered == false && !m_probing && !configured;
    m_modelError->setVisible(error.has_value());
    m_modelError->setText(error.value_or(QString()));
    m_modelDetail->setVisible(!error && !missing && !configured);
    m_ollamaMissing->setVisible(missing);
    m_waitNote->setVisible(!missing && !configured);
    // A pull shows the spinner while its progress is 0 or less and the bar above that.
    m_modelSpinner->setVisible(m_probing || (pulling && pull->progress() <= 0));
    m_modelBar->setVisible(pulling && pull->progress() > 0);
    m_modelProgress->setVisible(m_probing || pulling);
    if (m_probing)
        m_modelProgress->setText(Tr::tr("Ollama を確認中…"));
    else if (pulling)
        m_modelProgress->setText(pull->progress() > 0 ? percentText(pull->progress()) : pull->status());
    // The cast cuts off the rest: 0.4567 becomes 456.
    if (pulling)
        m_modelBar->setValue(static_cast<int>(pull->progress() * 1000));
    const bool installed = !pulling && m_modelInstalled == true;
    m_modelInstalledLabel->setVisible(installed && !m_probing);
    // Offered only after two definite answers, Ollama running and the model absent; an unknown
    // state offers nothing.
    m_modelDownload->setVisible(!m_probing && !pulling && m_ollamaAnswered == true && m_modelInstalled == false);
    // Once Ollama has answered the button is gone, and the next check comes from visit().
    m_modelRecheck->setVisible(missing || configured);
}

} // namespace tovra
