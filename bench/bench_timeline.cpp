// A transcript timeline of a long meeting: 10,000 lines and 200 chat messages, 800 × 600 px,
// on the offscreen platform:
// - append while following: one more line handed to the view, which keeps its end in view;
// - paint: one viewport of rows drawn into an image;
// - search and step: a two-word query handed in as the search focus, then a step to the next
//   match (the matches are found, the target row centred and marked).
// Prints milliseconds per call (median and spread over repeated calls).
//
//   taskset -c 0 build/bin/bench_timeline [segments] [runs]
//
// Aims: under 2 ms to append, under 8 ms to paint, under 20 ms to search and step.

#include "benchsupport.h"
#include "core/services/urlopener.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "llm/ollamapullstate.h"
#include "views/linkopening.h"
#include "views/timelineinputbar.h"
#include "views/timelinelist.h"
#include "views/timelineview.h"

#include <QApplication>
#include <QImage>
#include <QNetworkAccessManager>
#include <QPainter>
#include <QScrollBar>

#include <cstdio>

using namespace tovra;
using tovra::bench::Figures;
using tovra::bench::timed;

namespace {

class NoOpener final : public URLOpener
{
public:
    bool open(const QUrl &) override { return true; }
};

class IdleChat final : public ChatDriver
{
public:
    QString input() const override { return {}; }
    void setInput(const QString &) override {}
    bool isResponding() const override { return false; }
    void send() override {}
    void cancel() override {}
};

const QStringList phrases{
    QStringLiteral("では来期の予算について確認していきましょう。"),
    QStringLiteral("The rollout plan depends on the vendor's timeline for the new release."),
    QStringLiteral("先週の議事録では、承認のフローを二段階にするという話でした。"),
    QStringLiteral("I think we should schedule a follow-up with the design team next week."),
    QStringLiteral("はい、その点は持ち帰って来週までに回答します。"),
};

TranscriptSegment line(int i, const QDateTime &start)
{
    auto s = TranscriptSegment::make(phrases[i % phrases.size()] + QStringLiteral(" (%1)").arg(i),
                                     QStringLiteral("SpeechAnalyzer"), i * 1.1, i * 1.1 + 1, start.addMSecs(i * 1100),
                                     i * 1.1);
    s.speakerID = i % 4;
    return s;
}

void print(const char *what, const Figures &f)
{
    std::printf("%-26s median %.3f ms (min %.3f, max %.3f)\n", what, f.median, f.min, f.max);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int runs = argc > 2 ? std::max(3, std::atoi(argv[2])) : 50;

    auto store = SettingsStore::inMemory();
    AppSettings settings(*store);
    NoOpener opener;
    LinkOpening links(opener);
    QNetworkAccessManager network;
    OllamaPullState pull(network);
    IdleChat chat;
    TranscriptTimelineView::Options options;
    options.placeholder = QStringLiteral("この文字起こしについて質問・要約を依頼…");
    TranscriptTimelineView view(settings, links, pull, chat, options);
    view.resize(800, 600 + view.inputBar()->sizeHint().height());
    view.show();
    app.processEvents();

    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-1);
    QList<TranscriptSegment> segments;
    for (int i = 0; i < count; ++i)
        segments.append(line(i, start));
    QList<ChatMessage> messages;
    for (int i = 0; i < 200; ++i)
        messages.append(ChatMessage::make(
            i % 2 ? ChatMessage::Role::Assistant : ChatMessage::Role::User,
            i % 2 ? QStringLiteral("**決定事項**: 予算は二段階で承認します。担当は来週までに案を出します。")
                  : QStringLiteral("決定事項を箇条書きで"),
            start.addMSecs(qint64(count) * 1100 * i / 200 + 500)));
    QElapsedTimer setup;
    setup.start();
    view.setChat(messages);
    view.setSegments(segments);
    app.processEvents();
    std::printf("timeline: %d lines, %lld messages, %d px of rows; set up in %.0f ms\n", count,
                qlonglong(messages.size()), view.list()->contentHeight(), double(setup.elapsed()));

    int next = count;
    const Figures append = timed(runs, [&] {
        segments.append(line(next++, start.addSecs(3600 * 24)));
        view.setSegments(segments);
    });
    QScrollBar *bar = view.list()->verticalScrollBar();
    if (bar->value() != bar->maximum())
        std::printf("warning: the list is not at its end after the appends\n");
    print("append while following:", append);

    QWidget *viewport = view.list()->viewport();
    QImage image(viewport->size() * viewport->devicePixelRatio(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(viewport->devicePixelRatio());
    int page = 0;
    const Figures paint = timed(runs, [&] {
        // A different stretch of the meeting each time, as when scrolling back through it.
        bar->setValue((page++ * 7919 * 97) % std::max(1, bar->maximum()));
        image.fill(Qt::transparent);
        QPainter painter(&image);
        viewport->render(&painter);
    });
    std::printf("viewport: %d × %d px\n", viewport->width(), viewport->height());
    print("paint one viewport:", paint);

    const QStringList queries{QStringLiteral("予算 vendor"), QStringLiteral("承認 design"),
                              QStringLiteral("議事録 follow-up"), QStringLiteral("回答 rollout")};
    int q = 0;
    const Figures search = timed(runs, [&] {
        view.setSearchFocus(HistorySearch::Focus{std::nullopt, queries[q++ % queries.size()]});
        view.stepSearchNav(1);
    });
    print("search and step:", search);
    return 0;
}
