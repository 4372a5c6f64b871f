// The daily wrap-up of a busy day: 12 sessions of 400 Japanese meeting lines each, through the
// provider path with a model that answers at once, so what is measured is our own work: sorting,
// the summarizer's transcript packing and prompt, the summary stored in each session's file, the
// item blocks, the earlier to-do sections and the wrap-up prompt. Two days: sessions without a
// summary (each is summarized first, 13 model calls) and sessions that carry one (one call); and
// the notes assembled on the device from stored summaries, the model answering nothing at once.
// Prints milliseconds per wrap-up (median and spread) and the largest prompts built, in
// characters, beside their limits. The data folder is a temporary one.
//
//   taskset -c 0 build/bin/bench_wrapup [sessions] [segments] [runs]
//
// Aim: under 50 ms per wrap-up. Where sessions are summarized first, most of the time goes to
// storing each summary (the session's whole file read and written again on the sessions queue);
// the main thread's CPU time is the wrap-up's and the summarizer's own work.

#include "assist/dailywrapupservice.h"
#include "assist/sessionsummarizer.h"

#include "llm/llmprovider.h"
#include "llm/llmproviderfactory.h"
#include "llm/localbackends.h"

#include "core/async/mainexecutor.h"
#include "core/records/sessionpersistence.h"
#include "core/services/secretstore.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "core/text/graphemes.h"

#include "benchsupport.h"
#include "fakeondevicemodel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tovra;

namespace {

// CPU time of the calling thread so far, in seconds: the main thread, where the wrap-up builds its
// prompts and notes (the summaries are stored on the sessions queue).
double threadCPUSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The largest texts the model was given, by kind of request.
struct Prompts
{
    qsizetype wrapUpUser = 0;
    qsizetype summaryUser = 0;
    int calls = 0;
};

// A model that answers at once: a short wrap-up, or a summary of the size a model writes.
class InstantProvider final : public LLMProvider
{
public:
    explicit InstantProvider(Prompts *prompts)
        : m_prompts(prompts)
    {}
    TextStream stream(const QString &, const QString &) const override
    {
        return TextStream::start([](TextStream::Writer) -> Task<void> { co_return; });
    }
    Task<QString> complete(QString system, QString user) const override { return answer(m_prompts, system, user); }

private:
    static Task<QString> answer(Prompts *prompts, QString system, QString user)
    {
        ++prompts->calls;
        const qsizetype length = Graphemes::count(user);
        if (system.startsWith(DailyWrapUpService::systemText(false).left(20))) {
            prompts->wrapUpUser = std::max(prompts->wrapUpUser, length);
            co_return QStringLiteral(
                "## 今日のまとめ\n予算と採用の一日。\n\n## やるべきこと・申し送り\n- 見積もりを送る");
        }
        prompts->summaryUser = std::max(prompts->summaryUser, length);
        co_return QStringLiteral("- 来期予算の配分を確認し、広告費を一割削る方向で合意した。\n"
                                 "- 採用計画は四月開始で進め、面接官を二名追加する。\n"
                                 "- 顧客A社への提案は来週水曜までに資料を固める。\n"
                                 "- 品質改善の指標として不具合の再発率を追うことにした。");
    }
    Prompts *m_prompts;
};

class InstantBackends final : public LocalBackends
{
public:
    explicit InstantBackends(Prompts *prompts)
        : m_prompts(prompts)
    {}
    std::unique_ptr<LLMProvider> onDeviceProvider() override { return std::make_unique<InstantProvider>(m_prompts); }
    std::unique_ptr<LLMProvider> localProvider(const QString &) override
    {
        return std::make_unique<InstantProvider>(m_prompts);
    }
    QString modelCacheDirectory() const override { return {}; }
    Task<void> download(QString) override { co_return; }

private:
    Prompts *m_prompts;
};

const QStringList kLines{
    QStringLiteral("それでは定刻になりましたので、週次の定例を始めたいと思います。"),
    QStringLiteral("まず先週の宿題だった見積もりの件ですが、先方から回答が来ています。"),
    QStringLiteral("はい、金額は概ね合意できそうですが、納期についてもう少し詰めたいとのことでした。"),
    QStringLiteral("来期の予算配分について、広告費を一割ほど削る案が出ています。"),
    QStringLiteral("採用計画は四月開始で進めて、面接官をあと二名追加したいです。"),
    QStringLiteral("そうですね、開発チームからも一人出してもらえると助かります。"),
    QStringLiteral("品質の指標としては不具合の再発率を追っていくのがいいと思います。"),
    QStringLiteral("顧客A社への提案資料は来週水曜までに固めましょう。"),
    QStringLiteral("えーと、それについては確認してから改めてご連絡します。"),
    QStringLiteral("リリースのスケジュールは二週間後ろ倒しになる可能性があります。"),
    QStringLiteral("次回の議題に、サポート窓口の体制見直しを入れておきます。"),
    QStringLiteral("はい、ありがとうございます。では次の議題に移ります。"),
};

QList<TranscriptSession> makeDay(int sessions, int segments, bool withSummaries)
{
    QRandomGenerator random(20261215);
    QList<TranscriptSession> day;
    const QDateTime morning(QDate(2026, 12, 15), QTime(9, 0));
    for (int i = 0; i < sessions; ++i) {
        TranscriptSession s;
        s.id = QUuid::createUuid();
        s.title = QStringLiteral("定例 %1").arg(i + 1);
        s.startedAt = morning.addSecs(qint64(sessions - i) * 2400); // handed in latest first
        s.endedAt = s.startedAt.addSecs(2000);
        s.engine = QStringLiteral("SpeechAnalyzer");
        for (int j = 0; j < segments; ++j)
            s.segments.append(TranscriptSegment::make(kLines.at(random.bounded(kLines.size())), s.engine, j * 5.0,
                                                      j * 5.0 + 4.5, s.startedAt.addSecs(j * 5), j * 5.0));
        if (withSummaries)
            s.summary = QStringLiteral("- 来期予算の配分を確認した。\n- 採用計画は四月開始で進める。");
        AudioSourceObservation source;
        source.name = QStringLiteral("Calls");
        source.kind = AudioSourceKind::Conferencing;
        source.samples = 100;
        s.audioSources = QList<AudioSourceObservation>{source};
        day.append(std::move(s));
    }
    return day;
}

std::optional<QString> runWrapUp(const DailyWrapUpService &service, QList<TranscriptSession> sessions,
                                 QList<DailyWrapUpService::PriorWrapUp> priors)
{
    std::optional<QString> result;
    bool done = false;
    auto body = [](Task<std::optional<QString>> task, std::optional<QString> *into, bool *flag) -> Task<void> {
        *into = co_await std::move(task);
        *flag = true;
    };
    spawn(body(service.generate(std::move(sessions), std::move(priors)), &result, &done));
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        mainthread::drain();
    }
    return result;
}

// onDevice: the notes assembled here around the on-device model's (empty) answers, else the
// provider's.
void measure(const char *what, bool withSummaries, bool onDevice, int sessions, int segments, int runs)
{
    Prompts prompts;
    InstantBackends backends(&prompts);
    InMemorySecretStore secrets;
    QNetworkAccessManager network;
    const LLMProviderFactory factory(secrets, network, backends);
    const std::unique_ptr<SettingsStore> store = SettingsStore::inMemory();
    AppSettings settings(*store);
    settings.setLocaleID(QStringLiteral("ja-JP"));
    settings.setConsultBackend(onDevice ? AIBackend::OnDevice : AIBackend::LocalModel);
    settings.setCorrectionGlossary(QStringLiteral("Tovra\n見積 → 見積もり"));
    test::FakeOnDeviceModel model;
    // The summaries are stored in the sessions' files as the saved history writes them.
    const DailyWrapUpService service(settings, factory, model, [](QUuid id, SessionPersistence::Change change) {
        return SessionPersistence::update(id, std::move(change));
    });

    const QList<TranscriptSession> day = makeDay(sessions, segments, withSummaries);
    for (const TranscriptSession &s : day)
        SessionPersistence::save(s); // the summarizer stores into the sessions' files
    const QList<DailyWrapUpService::PriorWrapUp> priors{
        {QDateTime(QDate(2026, 12, 14), QTime(18, 0)),
         QStringLiteral("## 今日のまとめ\n前日。\n\n## やるべきこと・申し送り\n- 見積もりを送る\n- 面接官を決める")},
        {QDateTime(QDate(2026, 12, 11), QTime(18, 0)),
         QStringLiteral("## やるべきこと・申し送り\n- 提案資料を固める(12/10 から継続)")},
    };

    std::vector<double> ms;
    std::vector<double> cpuMs;
    std::vector<double> mainMs;
    int callsPerRun = 0;
    for (int i = 0; i < runs; ++i) {
        const int before = prompts.calls;
        QElapsedTimer timer;
        const double cpuBefore = bench::cpuSeconds();
        const double mainBefore = threadCPUSeconds();
        timer.start();
        const std::optional<QString> notes = runWrapUp(service, day, priors);
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        cpuMs.push_back((bench::cpuSeconds() - cpuBefore) * 1e3);
        mainMs.push_back((threadCPUSeconds() - mainBefore) * 1e3);
        callsPerRun = prompts.calls - before;
        if (!notes) {
            std::printf("%s no wrap-up\n", what);
            return;
        }
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpuMs.begin(), cpuMs.end());
    std::sort(mainMs.begin(), mainMs.end());
    std::printf("%-34s %7.2f ms per wrap-up (min %.2f, max %.2f, %d runs), %d provider calls\n", what,
                ms.at(ms.size() / 2), ms.front(), ms.back(), runs, callsPerRun);
    std::printf("  CPU %.2f ms per wrap-up (min %.2f, max %.2f), all threads; main thread %.2f ms (min %.2f, max "
                "%.2f)\n",
                cpuMs.at(cpuMs.size() / 2), cpuMs.front(), cpuMs.back(), mainMs.at(mainMs.size() / 2), mainMs.front(),
                mainMs.back());
    if (!onDevice)
        std::printf("  largest wrap-up user text %lld characters (items cut to %lld, after the earlier to-dos)\n",
                    static_cast<long long>(prompts.wrapUpUser),
                    static_cast<long long>(DailyWrapUpService::itemTextCharacters));
    if (prompts.summaryUser > 0)
        std::printf(
            "  largest summary user text %lld characters (the transcript cut to %lld, after its subject line)\n",
            static_cast<long long>(prompts.summaryUser),
            static_cast<long long>(SessionSummarizer::providerTranscriptCharacters));
    std::printf("  aim: under 50 ms per wrap-up: %s\n", ms.at(ms.size() / 2) < 50 ? "met" : "missed");
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8()); // the debug log too
    QCoreApplication app(argc, argv);
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 12;
    const int segments = argc > 2 ? std::atoi(argv[2]) : 400;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 25;

    std::printf("%d sessions x %d lines\n", sessions, segments);
    measure("provider, stored summaries:", true, false, sessions, segments, runs);
    measure("provider, summarized first:", false, false, sessions, segments, runs);
    measure("on-device notes, stored summaries:", true, true, sessions, segments, runs);
    return 0;
}
