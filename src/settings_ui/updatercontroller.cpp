/*
 * Fetches a JSON feed, compares its build number with the running one and tells the user the
 * outcome. Scheduled and requested checks both pass through runCheck, which returns at once while
 * another check is out; check only produces the result, and runCheck stores the time, emits it and
 * shows it. The loop works out its wait from that stored time, so the schedule carries over a
 * restart. The controller may go during a wait, so runCheck and the loop ask their watch before
 * they touch members again.
 */
#include "settings_ui/updatercontroller.h"

#include "core/async/clock.h"
#include "core/async/timeout.h"
#include "core/base/ownedreply.h"
#include "core/base/regularfile.h"
#include "core/settings/appinfo.h"
#include "core/settings/settingsstore.h"
#include "core/text/catalogue.h"
#include "core/text/debuglog.h"
#include "llm/llmerror.h"
#include "llm/replystream.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include <algorithm>
#include <cmath>

namespace tovra {

namespace {

// These names are where existing settings are stored: renaming one makes its stored value unseen
// and brings the default back.
const QString automaticKey = QStringLiteral("updater.automaticChecks");
const QString intervalKey = QStringLiteral("updater.checkInterval");
const QString lastCheckKey = QStringLiteral("updater.lastCheck");

// A build number: a non-negative integer, given as a number or as its decimal text.
std::optional<qint64> buildNumber(const QJsonValue &value)
{
    // 9e15 lies below 2^53, so each whole number accepted here is exact as a double and fits the
    // cast. 12.5 fails the floor comparison.
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (d >= 0 && d <= 9e15 && std::floor(d) == d)
            return static_cast<qint64>(d);
        return std::nullopt;
    }
    if (!value.isString())
        return std::nullopt;
    bool ok = false;
    const QString text = value.toString().trimmed();
    const qint64 n = text.toLongLong(&ok);
    // toLongLong itself accepts a leading plus, so "+12" is refused here, while " 12 " passes
    // because it was trimmed. Empty text leaves ok false.
    if (!ok || n < 0 || text.startsWith(u'+'))
        return std::nullopt;
    return n;
}

UpdaterController::Found failed(const QString &reason)
{
    UpdaterController::Found found;
    found.kind = UpdaterController::Found::Kind::Failed;
    found.message = Tr::tr("アップデートを確認できませんでした: %1").arg(reason);
    return found;
}

// Control characters shown as escapes, and at most 80 characters, for a text from the feed.
QString shown(QString text)
{
    // Each such character becomes a question mark. Format characters count too, since an invisible
    // direction mark could reorder the text around it.
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = u'?';
    }
    return text.size() > 80 ? text.left(80) + u'…' : text;
}

// The feed's body when it answers 200 (its status goes to `status`); at most maxFeedBytes, and
// redirections only within the feed's origin.
Task<QByteArray> fetchFeed(QNetworkAccessManager &network, QUrl feed, QString currentBuild, std::optional<int> *status)
{
    QNetworkRequest request(feed);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Tovra-AI/") + currentBuild);
    OwnedReply::keepToOrigin(request);
    ReplyStream reply(network.get(request), UpdaterController::maxFeedBytes);
    co_await reply.waitForHead();
    *status = reply.status();
    // The caller already has the status by now and goes by it, so the empty body is not taken for
    // an answer.
    if (*status != 200) {
        reply.checkTransfer();
        co_return QByteArray();
    }
    co_return co_await reply.readAll();
}

} // namespace

UpdaterController::UpdaterController(SettingsStore &store, QNetworkAccessManager &network, QString currentBuild,
                                     QUrl feed, Clock &clock, bool allowLoopbackHTTP, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_network(network)
    , m_currentBuild(std::move(currentBuild))
    , m_feed(std::move(feed))
    , m_clock(clock)
    , m_allowLoopbackHTTP(allowLoopbackHTTP)
{}

UpdaterController::~UpdaterController()
{
    // Ends the scheduled loop. A requested check is not held by this handle; its watch keeps it
    // off the controller.
    m_schedule.cancel();
}

QUrl UpdaterController::configuredFeed(const AppInfo &info)
{
    // A variable that is set but empty counts as unset, so the application information decides.
    const QString fromEnvironment = qEnvironmentVariable("TOVRA_UPDATE_FEED");
    return QUrl(fromEnvironment.isEmpty() ? info.value(QStringLiteral("UpdateFeedURL")) : fromEnvironment,
                QUrl::StrictMode);
}

QString UpdaterController::installingPackage(const QString &program, const QString &dpkgInfo)
{
    static const QString package = QStringLiteral("tovra");
    // The list names one installed path per line. If it cannot be read, the program counts as not
    // installed by a package.
    const auto list = RegularFile::readAll(dpkgInfo + u'/' + package + QStringLiteral(".list"), 4 * 1024 * 1024);
    if (!list)
        return {};
    const QString canonical = QFileInfo(program).canonicalFilePath();
    for (const QByteArray &line : list.value().split('\n')) {
        const QString listed = QString::fromUtf8(line);
        // canonicalFilePath is empty for a file that does not exist, and the list's final line
        // break yields an empty line: without the emptiness test the two would match.
        if (!listed.isEmpty() && (listed == program || listed == canonical))
            return package;
    }
    return {};
}

bool UpdaterController::automaticChecksEnabled() const
{
    // An absent key means on; asking contains first keeps "never set" apart from a stored false.
    return m_store.contains(automaticKey) ? m_store.boolValue(automaticKey) : true;
}

void UpdaterController::setAutomaticChecksEnabled(bool enabled)
{
    const bool before = automaticChecksEnabled();
    m_store.setBool(automaticKey, enabled);
    // Compares the effective values: storing true over an absent key changes nothing and leaves
    // the running wait alone.
    if (before != enabled) {
        Q_EMIT scheduleChanged();
        if (m_schedule.isValid())
            start();
    }
}

double UpdaterController::checkIntervalSeconds() const
{
    // Either number type is read, though the setter writes a double. Zero, negative or non-finite
    // values fall through to the default.
    const auto stored = m_store.object(intervalKey);
    if (stored) {
        if (const auto *real = std::get_if<double>(&*stored); real && std::isfinite(*real) && *real > 0)
            return *real;
        if (const auto *integer = std::get_if<qint64>(&*stored); integer && *integer > 0)
            return static_cast<double>(*integer);
    }
    return defaultIntervalSeconds;
}

void UpdaterController::setCheckIntervalSeconds(double seconds)
{
    const double before = checkIntervalSeconds();
    m_store.setDouble(intervalKey, seconds);
    // Read back rather than compared with the argument: with nothing stored, writing 0 still
    // yields the default, so no signal goes out.
    if (before != checkIntervalSeconds()) {
        Q_EMIT scheduleChanged();
        if (m_schedule.isValid())
            start();
    }
}

std::optional<QDateTime> UpdaterController::lastCheck() const
{
    const std::optional<QString> text = m_store.string(lastCheckKey);
    if (!text)
        return std::nullopt;
    // Unreadable text counts as never checked, which makes the loop's wait zero.
    const QDateTime when = QDateTime::fromString(*text, Qt::ISODate);
    return when.isValid() ? std::optional(when) : std::nullopt;
}

bool UpdaterController::feedAllowed() const
{
    return OwnedReply::isTrustedAddress(m_feed, m_allowLoopbackHTTP);
}

void UpdaterController::start()
{
    // The old loop is cancelled before its handle is replaced; otherwise nothing would hold it any
    // more.
    m_schedule.cancel();
    m_schedule = spawn(scheduleLoop(m_guard.watch()), m_clock);
}

Task<void> UpdaterController::scheduleLoop(LifetimeGuard::Watch watch)
{
    for (;;) {
        // Asked anew each round, with the watch first because the other conditions read members. A
        // loop that ends here resumes only through start.
        if (!watch.alive() || !automaticChecksEnabled() || !feedAllowed() || !m_package.isEmpty())
            co_return;
        // The lower bound applies here alone; checkIntervalSeconds still reports the stored value.
        const double interval = std::max(checkIntervalSeconds(), minimumIntervalSeconds);
        const std::optional<QDateTime> last = lastCheck();
        const QDateTime now = m_clock.now();
        double wait = 0;
        // With an interval of 86400 s and a check 3600 s ago the wait is 82800 s; after two days
        // it is 0. A last check in the future, as when the clock was set back, also leaves 0.
        if (last && *last <= now)
            wait = std::max(0.0, interval - last->msecsTo(now) / 1000.0);
        if (wait > 0)
            co_await sleepForSeconds(wait);
        if (!watch.alive())
            co_return;
        co_await runCheck(false, watch);
    }
}

void UpdaterController::requestUpdateCheck()
{
    // Does not ask the automatic switch. A package installation or a refused feed address gets its
    // explanation from check.
    spawn(runCheck(true, m_guard.watch()), m_clock);
}

Task<void> UpdaterController::runCheck(bool userInitiated, LifetimeGuard::Watch watch)
{
    if (!watch.alive() || m_checking)
        co_return;
    m_checking = true;
    Found found = co_await check();
    if (!watch.alive())
        co_return;
    m_checking = false;
    // A failed check is recorded too, so the loop does not ask an unreachable server again before
    // the interval is over. UTC keeps the instant the same when the time zone changes.
    m_store.setString(lastCheckKey, m_clock.now().toUTC().toString(Qt::ISODate));
    // Time and result are stored before the signal, so that its receivers find both up to date.
    m_lastFound = found;
    Q_EMIT checkFinished(found);
    // Scheduled checks stay quiet unless there is a newer build; a requested one shows each
    // outcome.
    if (userInitiated || found.kind == Found::Kind::Newer)
        show(found);
}

Task<UpdaterController::Found> UpdaterController::check()
{
    // Comes before the feed is looked at: a packaged program sends no request.
    if (!m_package.isEmpty()) {
        Found found;
        found.kind = Found::Kind::ByPackageManager;
        found.message =
            Tr::tr("Tovra はパッケージ「%1」からインストールされています。アップデートはパッケージマネージャー(apt "
                   "やソフトウェアセンター)が行います。")
                .arg(m_package);
        co_return found;
    }
    if (!feedAllowed()) {
        if (m_feed.isEmpty())
            co_return failed(Tr::tr("アップデートの確認先が設定されていません。"));
        co_return failed(Tr::tr("確認先のアドレスは https で始まる必要があります。"));
    }
    // Read before the wait: the caller asks its watch only after this task has ended.
    const QString currentBuild = m_currentBuild;
    const bool allowLoopbackHTTP = m_allowLoopbackHTTP;
    QByteArray body;
    std::optional<int> status;
    QString transferError;
    // These two errors become a message for the user; other exceptions pass on to the caller.
    try {
        body = co_await withTimeout(requestTimeoutSeconds, fetchFeed(m_network, m_feed, currentBuild, &status));
    } catch (const LLMError &error) {
        transferError = error.description();
    } catch (const TimeoutError &) {
        transferError = Tr::tr("%1 秒以内に応答がありませんでした").arg(requestTimeoutSeconds);
    }
    // Goes before the status: if the head arrived with 200 and the body then stalled, the status
    // alone would look like success.
    if (!transferError.isEmpty())
        co_return failed(transferError);
    // With no status at all the comparison holds as well, and the message shows 0.
    if (status != 200)
        co_return failed(Tr::tr("サーバーの応答 %1").arg(status.value_or(0)));

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    const QJsonObject feed = document.object();
    const std::optional<qint64> published = buildNumber(feed.value(u"build"));
    const QJsonValue version = feed.value(u"version");
    // The fields could be read before this test because a failed parse gives an empty object,
    // whose values are undefined.
    if (parseError.error != QJsonParseError::NoError || !document.isObject() || !published || !version.isString()
        || version.toString().trimmed().isEmpty())
        co_return failed(Tr::tr("アップデート情報を読み取れませんでした。"));
    const std::optional<qint64> current = buildNumber(QJsonValue(currentBuild));

    Found found;
    found.version = shown(version.toString().trimmed());
    // With current build 120, a published 119 or 120 is up to date and 121 is newer. If the
    // current build is not a number, any published build counts as newer.
    if (current && *published <= *current) {
        found.kind = Found::Kind::UpToDate;
        found.message = Tr::tr("お使いのバージョンは最新です(%1)。").arg(found.version);
        co_return found;
    }
    // The address is needed only from here on; an up-to-date answer does not depend on it.
    const QUrl download(feed.value(u"url").toString(), QUrl::StrictMode);
    if (!OwnedReply::isTrustedAddress(download, allowLoopbackHTTP))
        co_return failed(Tr::tr("アップデート情報を読み取れませんでした。"));
    found.kind = Found::Kind::Newer;
    found.downloadURL = download;
    // Both texts go in with one arg call: an encoded address may hold "%20", and chained calls
    // could take such a piece, or one in the version, for a placeholder.
    found.message = Tr::tr("新しいバージョン %1 があります。入手先: %2")
                        .arg(found.version, shown(download.toString(QUrl::FullyEncoded)));
    co_return found;
}

void UpdaterController::show(const Found &found)
{
    // Logged before the switch is asked, so the outcome is on record even when no dialog appears.
    DebugLog::log(QStringLiteral("アップデート確認: ") + found.message);
    if (!m_showsResults)
        return;
    auto *box = new QMessageBox(found.kind == Found::Kind::Failed ? QMessageBox::Warning : QMessageBox::Information,
                                Tr::tr("アップデートを確認"), found.message, QMessageBox::Ok, m_dialogParent);
    // The message carries text from the feed; as plain text, markup in it is displayed, not
    // rendered.
    box->setTextFormat(Qt::PlainText);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open returns at once, so the check's task is not held up by the dialog, which deletes itself
    // when closed.
    box->open();
}

} // namespace tovra
