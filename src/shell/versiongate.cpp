/*
 * Decides whether the running build may still be used and builds the screen for when it may not.
 * The constructor takes over the decision cached in the settings store; start() then spawns a poll
 * that calls refresh() again and again. refresh() fetches the policy document, decode() accepts or
 * rejects it as a whole, and apply() caches it and updates the message, the download page and the
 * obsolete flag. A failed fetch or a rejected document leaves both the cache and the current
 * decision as they were. UpdateRequiredView reads its values from the gate and follows the gate's
 * signals.
 */
#include "shell/versiongate.h"

#include "core/async/timeout.h"
#include "core/base/ownedreply.h"
#include "core/services/urlopener.h"
#include "core/settings/appinfo.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "views/linkopening.h"
#include "widgets/symbolicons.h"
#include "widgets/textscaling.h"
#include "widgets/viewcolors.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace tovra {

const QString VersionGate::policyPath = QStringLiteral("/updates/policy.json");
// These three keys outlive the process. Renaming one makes the next launch miss the value cached
// under the old name.
const QString VersionGate::cachedMinimumBuildKey = QStringLiteral("versionGate.cachedMinimumBuild");
const QString VersionGate::cachedMessageKey = QStringLiteral("versionGate.cachedMessage");
const QString VersionGate::cachedDownloadURLKey = QStringLiteral("versionGate.cachedDownloadURL");
const QString VersionGate::channel = QStringLiteral("web");

namespace {

// A whole JSON number within the range of a build number.
std::optional<qint64> wholeNumber(const QJsonValue &value)
{
    // Text is not converted: 120 is accepted, "120" is not.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The bound lies just below 2^53, so each accepted value is exact as a double and fits the
    // cast. 120.0 gives 120 and 120.5 is refused. Negative whole numbers pass; as a minimum they
    // block nothing, since the current build is at least 0.
    if (!std::isfinite(number) || number != std::floor(number) || std::fabs(number) > 9.0e15)
        return std::nullopt;
    return static_cast<qint64>(number);
}

// One optional key: absent or null gives "absent"; a value of another type rejects the
// document.
enum class Field { Absent, Present, Wrong };
Field stringField(const QJsonObject &object, const QString &key, std::optional<QString> &out)
{
    // The output is written only for Present, so an absent key leaves the caller's optional empty.
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return Field::Absent;
    if (!value.isString())
        return Field::Wrong;
    out = value.toString();
    return Field::Present;
}

// The keys of one channel: the top level, or the "appstore" object.
std::optional<VersionGate::Policy> decodeChannel(const QJsonObject &object, bool minimumRequired)
{
    VersionGate::Policy policy;
    const QJsonValue minimum = object.value(QStringLiteral("minimumSupportedBuild"));
    if (minimum.isUndefined() || minimum.isNull()) {
        // The top level must name a minimum; the "appstore" object may leave it out, in which case
        // the policy keeps its default of 0.
        if (minimumRequired)
            return std::nullopt;
    } else {
        const std::optional<qint64> number = wholeNumber(minimum);
        if (!number)
            return std::nullopt;
        policy.minimumSupportedBuild = *number;
    }
    // A wrong type rejects the whole document even if the minimum was valid, so a half-understood
    // policy is never applied.
    if (stringField(object, QStringLiteral("message"), policy.message) == Field::Wrong)
        return std::nullopt;
    if (stringField(object, QStringLiteral("downloadURL"), policy.downloadURL) == Field::Wrong)
        return std::nullopt;
    return policy;
}

// A download page the screen may offer: a valid http or https address with a host. The address
// comes from the network (or its cached copy), so nothing else is ever opened.
std::optional<QUrl> webAddress(const QString &text)
{
    // Strict parsing refuses malformed text instead of repairing it, so the address checked is the
    // one that was written.
    const QUrl url(text, QUrl::StrictMode);
    if (!LinkOpening::isOpenableWebLink(url))
        return std::nullopt;
    return url;
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

std::optional<VersionGate::Policy> VersionGate::decode(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    std::optional<Policy> policy = decodeChannel(object, true);
    if (!policy)
        return std::nullopt;
    // The other channel's override is checked for its shape but never applied: this build
    // belongs to the "web" channel.
    const QJsonValue appstore = object.value(QStringLiteral("appstore"));
    // An override of the wrong shape rejects the top level too: {"minimumSupportedBuild": 120,
    // "appstore": {"message": 5}} gives nothing, while an empty "appstore" object is accepted and
    // the minimum is 120.
    if (!appstore.isUndefined() && !appstore.isNull()) {
        if (!appstore.isObject() || !decodeChannel(appstore.toObject(), false))
            return std::nullopt;
    }
    return policy;
}

int VersionGate::buildNumber(const AppInfo &info)
{
    bool ok = false;
    const QString text = info.build().trimmed();
    const int number = text.toInt(&ok);
    // toInt() accepts a leading plus sign, so it is excluded separately. " 42 " gives 42; "+42",
    // "-3", "1.2" and a number too large for an int give 0.
    return ok && number > 0 && !text.startsWith(u'+') ? number : 0;
}

QUrl VersionGate::configuredPolicyURL()
{
    const QString host = AppInfo::current().value(QStringLiteral("UpdatePolicyHost")).trimmed();
    if (host.isEmpty())
        return {};
    QUrl url(host, QUrl::StrictMode);
    if (!LinkOpening::isOpenableWebLink(url))
        return {};
    // Replaces a path in the configured value rather than extending it.
    url.setPath(policyPath);
    return url;
}

VersionGate::VersionGate(SettingsStore &defaults, QNetworkAccessManager &network, QUrl policyURL, int currentBuild,
                         bool allowLoopbackHTTP, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_network(network)
    , m_policyURL(std::move(policyURL))
    , m_currentBuild(std::max(currentBuild, 0))
    , m_allowLoopbackHTTP(allowLoopbackHTTP)
    , m_message(Tr::tr("このバージョンは使用できなくなりました。最新版に更新してください。"))
{
    // Runs last because cachedMinBuild() may replace the default message set above. Signals sent
    // from here reach nobody, as no one can be connected yet, so users of the gate must read the
    // values once after construction. With a cached minimum of 120, build 119 is obsolete and
    // build 120 is not; without one the flag stays false.
    if (const std::optional<qint64> minimum = cachedMinBuild())
        setObsolete(m_currentBuild < *minimum);
}

VersionGate::~VersionGate()
{
    // Wakes a poll that is asleep for up to an hour, so that it ends along with the gate.
    m_pollTask.cancel();
}

std::optional<qint64> VersionGate::cachedMinBuild()
{
    // The minimum marks whether a decision was cached at all: without it a leftover message or
    // download page is ignored. Despite its name this method also changes the gate's message and
    // download page.
    const std::optional<SettingsStore::Value> stored = m_defaults.object(cachedMinimumBuildKey);
    if (!stored)
        return std::nullopt;
    // The raw value's type is tested as well, so only a message that was stored as text is taken.
    if (const std::optional<QString> message = m_defaults.string(cachedMessageKey);
        message && std::holds_alternative<QString>(*m_defaults.object(cachedMessageKey)))
        setMessage(*message);
    if (const std::optional<SettingsStore::Value> url = m_defaults.object(cachedDownloadURLKey);
        url && std::holds_alternative<QString>(*url)) {
        // apply() stores the address as it was received, so it has to be checked again when read
        // back.
        if (std::optional<QUrl> address = webAddress(std::get<QString>(*url)))
            setDownloadURL(address);
    }
    // A number stored as a real or as text still counts as the number it holds; anything else
    // reads as 0, as an absent integer reads.
    if (const auto *integer = std::get_if<qint64>(&*stored))
        return *integer;
    // The fraction is cut off: 120.9 counts as 120. Text that is not a number gives 0 below, and a
    // minimum of 0 blocks no build.
    if (const auto *real = std::get_if<double>(&*stored))
        return std::isfinite(*real) ? static_cast<qint64>(*real) : 0;
    if (const auto *text = std::get_if<QString>(&*stored))
        return text->toLongLong();
    return 0;
}

namespace {

// Polls while the gate is there (its watch alive).
Task<void> pollLoop(VersionGate *gate, LifetimeGuard::Watch watch)
{
    for (;;) {
        const bool cancelled = co_await isCancelled();
        if (cancelled)
            co_return;
        // The gate is a plain pointer here and may be used only while the watch is alive.
        if (watch.alive())
            co_await gate->refresh();
        try {
            // The pause starts when the refresh has ended, so two fetches begin 3600 seconds plus
            // the duration of the first one apart. Cancelling during the pause throws, and the
            // loop then ends quietly.
            co_await sleepForSeconds(VersionGate::pollIntervalSeconds);
        } catch (const CancellationError &) {
            co_return;
        }
    }
}

} // namespace

void VersionGate::start(Clock &clock)
{
    // Cancelling the earlier poll first keeps a repeated start() from leaving two of them running.
    m_pollTask.cancel();
    m_pollTask = spawn(pollLoop(this, m_guard.watch()), clock);
}

QByteArray VersionGate::userAgent() const
{
    return QByteArrayLiteral("Tovra-AI/") + QByteArray::number(m_currentBuild);
}

namespace {

// The policy document when the host answers 200; nothing otherwise.
Task<std::optional<QByteArray>> fetchPolicy(QNetworkAccessManager &network, QUrl url, QByteArray userAgent)
{
    QNetworkRequest request(url);
    // A copy from an HTTP cache could hide a newly raised minimum, so the request always goes to
    // the network and its answer is not kept there. The settings store is the only cache of the
    // decision.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // The policy lives at one address; an answer from elsewhere is not the maker's.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
    // The second argument caps the answer at 64 KiB, so a huge document is not collected in
    // memory.
    OwnedReply reply(network.get(request), VersionGate::maxPolicyBytes);
    const QByteArray body = co_await reply.readAll();
    // The null test must come first, because the next one dereferences the reply. As redirects are
    // not followed, a 301 shows up with its own status and counts as no policy.
    if (!reply.get() || reply->error() != QNetworkReply::NoError || reply.status() != 200)
        co_return std::nullopt;
    co_return body;
}

} // namespace

Task<void> VersionGate::refresh()
{
    // Taken before the wait, so that the check after it can tell whether the gate still exists.
    const LifetimeGuard::Watch watch = m_guard.watch();
    std::optional<Policy> policy;
    if (OwnedReply::isTrustedAddress(m_policyURL, m_allowLoopbackHTTP)) {
        std::optional<QByteArray> body;
        try {
            // One limit covers the whole exchange, from the request to the last byte of the body.
            body = co_await withTimeout(requestTimeoutSeconds, fetchPolicy(m_network, m_policyURL, userAgent()));
        } catch (const CancellationError &) {
            // Cancellation has to pass through; the catch-all below would swallow it and the poll
            // would carry on. Every other error, a timeout included, just leaves the body empty.
            throw;
        } catch (...) {}
        // After the wait the gate may be gone, and everything below uses its members.
        if (!watch.alive())
            co_return;
        if (body)
            policy = decode(*body);
    } else if (!m_policyURL.isEmpty()) {
        DebugLog::log(QStringLiteral("VersionGate: policy の取得先が https ではないため取得しません"));
    }
    if (!policy) {
        DebugLog::log(QStringLiteral("VersionGate: policy 取得失敗(キャッシュ判定を維持: obsolete=")
                      + boolText(m_isObsolete) + QStringLiteral(")"));
        co_return;
    }
    apply(*policy);
}

void VersionGate::apply(const Policy &policy)
{
    // A key absent from the document is removed from the store, so the next launch does not bring
    // back an old text or page. The values in memory stay as they are for the rest of this run.
    m_defaults.setInteger(cachedMinimumBuildKey, policy.minimumSupportedBuild);
    if (policy.message)
        m_defaults.setString(cachedMessageKey, *policy.message);
    else
        m_defaults.remove(cachedMessageKey);
    if (policy.downloadURL)
        m_defaults.setString(cachedDownloadURLKey, *policy.downloadURL);
    else
        m_defaults.remove(cachedDownloadURLKey);
    if (policy.message)
        setMessage(*policy.message);
    if (policy.downloadURL) {
        // An address that is not acceptable leaves the previous download page in place, although
        // the received text has been cached.
        if (std::optional<QUrl> address = webAddress(*policy.downloadURL))
            setDownloadURL(address);
    }
    // Set last, so that whoever reacts to isObsoleteChanged() already finds the matching message
    // and download page. The flag can also go back: a later document with a lower minimum releases
    // the build.
    setObsolete(m_currentBuild < policy.minimumSupportedBuild);
    DebugLog::log(QStringLiteral("VersionGate: channel=") + channel + QStringLiteral(" minBuild=")
                  + QString::number(policy.minimumSupportedBuild) + QStringLiteral(" current=")
                  + QString::number(m_currentBuild) + QStringLiteral(" obsolete=") + boolText(m_isObsolete));
}

void VersionGate::setObsolete(bool value)
{
    // A poll that brings the same policy again sends no signal. The member is assigned before the
    // signal, so slots read the new value; the other two setters work the same way.
    if (m_isObsolete == value)
        return;
    m_isObsolete = value;
    Q_EMIT isObsoleteChanged();
}

void VersionGate::setMessage(const QString &value)
{
    if (m_message == value)
        return;
    m_message = value;
    Q_EMIT messageChanged();
}

void VersionGate::setDownloadURL(const std::optional<QUrl> &value)
{
    if (m_downloadURL == value)
        return;
    m_downloadURL = value;
    Q_EMIT downloadURLChanged();
}

// ---- The update-required screen ----

UpdateRequiredView::UpdateRequiredView(VersionGate &gate, URLOpener &opener, std::function<void()> onCheckForUpdates,
                                       QWidget *parent)
    : QWidget(parent)
    , m_gate(gate)
    , m_opener(opener)
    , m_onCheckForUpdates(std::move(onCheckForUpdates))
    , m_symbol(new QLabel(this))
    , m_title(new QLabel(Tr::tr("更新が必要です"), this))
    , m_message(new QLabel(this))
    , m_check(new QPushButton(Tr::tr("アップデートを確認"), this))
    , m_download(new QPushButton(Tr::tr("ダウンロードページを開く"), this))
{
    // A child widget is normally see-through; filling the background is what hides the content
    // this screen lies over.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    m_symbol->setAlignment(Qt::AlignCenter);
    // The symbol is only a picture, so a screen reader needs this name to announce it.
    m_symbol->setAccessibleName(Tr::tr("更新が必要です"));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setTextFormat(Qt::PlainText);
    // The message comes from the network: shown as text, never read as markup or links.
    m_message->setTextFormat(Qt::PlainText);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_message->setOpenExternalLinks(false);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    // Lines of at most 380 px, centred; a wrapped label left to its hint would shrink to a word.
    m_message->setFixedWidth(380);
    m_check->setDefault(true);
    m_check->setAccessibleName(m_check->text());
    m_download->setAccessibleName(m_download->text());

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch();
    buttons->addWidget(m_check);
    buttons->addWidget(m_download);
    buttons->addStretch();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(20);
    layout->addStretch();
    layout->addWidget(m_symbol, 0, Qt::AlignHCenter);
    layout->addWidget(m_title, 0, Qt::AlignHCenter);
    // A row of its own with a stretch on each side centres the fixed-width label.
    auto *message = new QHBoxLayout;
    message->addStretch();
    message->addWidget(m_message);
    message->addStretch();
    layout->addLayout(message);
    layout->addLayout(buttons);
    layout->addStretch();

    connect(m_check, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a view made without a callback ignores the
        // click.
        if (m_onCheckForUpdates)
            m_onCheckForUpdates();
    });
    connect(m_download, &QPushButton::clicked, this, [this] {
        const std::optional<QUrl> &url = m_gate.downloadURL();
        // The address is checked once more right before it leaves the program. The test for an
        // empty optional comes first, since the second part dereferences it.
        if (!url || !webAddress(url->toString())) {
            DebugLog::log(QStringLiteral("VersionGate: download page refused"));
            return;
        }
        m_opener.open(*url);
    });
    // The obsolete flag is not followed here: this view only updates its content, and showing or
    // hiding it as a whole is up to its owner.
    connect(&m_gate, &VersionGate::messageChanged, this, &UpdateRequiredView::refresh);
    connect(&m_gate, &VersionGate::downloadURLChanged, this, &UpdateRequiredView::refresh);
    applyLook();
    // The signals report later changes only, so the values the gate already holds, perhaps from
    // the cache, are fetched once here.
    refresh();
}

void UpdateRequiredView::refresh()
{
    m_message->setText(m_gate.message());
    // The button disappears entirely while there is no page to open, and comes back once the gate
    // has one.
    m_download->setVisible(m_gate.downloadURL().has_value());
}

void UpdateRequiredView::applyLook()
{
    const QColor accent = palette().color(QPalette::Highlight);
    m_symbol->setPixmap(SymbolIcons::pixmap(Symbol::WarningTriangle, 48, accent, devicePixelRatioF()));
    m_title->setFont(TextScaling::font(TextScale::Standard, TextStyle::Title2, QFont::DemiBold));
    m_message->setFont(TextScaling::font(TextScale::Standard, TextStyle::Callout));
    // The colour is set on the label's palette, not on the view's, so it does not trigger
    // changeEvent() of this view again.
    QPalette secondary = m_message->palette();
    secondary.setColor(QPalette::WindowText, ViewColors::named(NamedColor::Secondary, palette()));
    m_message->setPalette(secondary);
}

void UpdateRequiredView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The symbol's pixmap and the label's colour are computed from the palette and do not follow
    // it by themselves; without this they would keep the old colours after a switch between light
    // and dark.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        applyLook();
}

} // namespace tovra
