// A transcript timeline of a long meeting: 10,000 lines and 200 chat messages, 800 × 600 px,
// on the offscreen platform:
// - append while following: one more line appended to the live session, which the timeline reads
//   in place as the live view does (a row inserted, measured and kept in view at the end); the
//   same at a tenth of the lines, and the anchor beside both: a plain QListView over a list model
//   of the same lines (rows of one height, its cheapest layout), one row inserted per append and
//   its end scrolled into view. The four are timed in turn, in a rotating order, in the main
//   thread's CPU time (which other load on the machine does not inflate); the posted repaints
//   are run after each, untimed. The list view lays all its rows out again for each row inserted,
//   so its own time grows with the lines (printed at both sizes);
// - paint: one viewport of rows drawn into an image;
// - search and step: a two-word query handed in as the search focus, then a step to the next
//   match (the matches are found, the target row centred and marked).
// Prints milliseconds per call (median and spread over repeated calls), then
//   append: X ms at N lines, Y ms at N/10 lines, growth R
//   append / anchor A
//
//   taskset -c 0,1 build/bin/bench_timeline [segments] [runs]
//
// Aims: growth at most 1.5, append / anchor at most 2, under 8 ms to paint, under 20 ms to search
// and step.

#include "benchsupport.h"
#include "core/services/urlopener.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "llm/ollamapullstate.h"
#include "session/livesession.h"
#include "views/linkopening.h"
#include "views/timelineinputbar.h"
#include "views/timelinelist.h"
#include "views/timelineview.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QImage>
#include <QListView>
#include <QNetworkAccessManager>
#include <QPainter>
#include <QScrollBar>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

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

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

QList<ChatMessage> meetingChat(int lines, const QDateTime &start)
{
    QList<ChatMessage> messages;
    for (int i = 0; i < 200; ++i)
        messages.append(ChatMessage::make(
            i % 2 ? ChatMessage::Role::Assistant : ChatMessage::Role::User,
            i % 2 ? QStringLiteral("**決定事項**: 予算は二段階で承認します。担当は来週までに案を出します。")
                  : QStringLiteral("決定事項を箇条書きで"),
            start.addMSecs(qint64(lines) * 1100 * i / 200 + 500)));
    return messages;
}

// A live session of `lines` lines and its timeline, which reads the lines in place as the live
// view does.
struct LiveTimeline
{
    LiveTimeline(AppSettings &settings, LinkOpening &links, const OllamaPullState &pull, ChatDriver &chat, int lines,
                 const QDateTime &start)
    {
        TranscriptTimelineView::Options options;
        options.placeholder = QStringLiteral("この文字起こしについて質問・要約を依頼…");
        view = std::make_unique<TranscriptTimelineView>(settings, links, pull, chat, options);
        view->resize(800, 600 + view->inputBar()->sizeHint().height());
        view->show();
        QList<TranscriptSegment> segments;
        for (int i = 0; i < lines; ++i)
            segments.append(line(i, start));
        session.setSessionStart(start);
        session.setSegments(segments);
        session.setChat(meetingChat(lines, start));
        view->setSessionStart(session.sessionStart());
        view->followLines(session);
        view->setChat(session.chat());
        next = lines;
    }

    void append(const QDateTime &start) { session.appendSegment(line(next++, start)); }
    bool atEnd() const
    {
        const QScrollBar *bar = view->list()->verticalScrollBar();
        return bar->value() == bar->maximum();
    }

    LiveSession session;
    std::unique_ptr<TranscriptTimelineView> view;
    int next = 0;
};

// The anchor: a plain list view over a list model of the same lines, one row inserted per line.
// Its rows are of one height, so that it measures one row for its layout, not every row.
class LineList final : public QAbstractListModel
{
public:
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_lines.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role != Qt::DisplayRole || !index.isValid())
            return {};
        return m_lines.at(index.row()).text;
    }
    void append(TranscriptSegment segment)
    {
        const int row = int(m_lines.size());
        beginInsertRows({}, row, row);
        m_lines.append(std::move(segment));
        endInsertRows();
    }

private:
    QList<TranscriptSegment> m_lines;
};

struct AnchorList
{
    AnchorList(int lines, const QDateTime &start)
    {
        for (int i = 0; i < lines; ++i)
            model.append(line(i, start));
        view.setUniformItemSizes(true);
        view.setModel(&model);
        view.resize(800, 600);
        view.show();
        view.scrollToBottom();
        next = lines;
    }

    void append(const QDateTime &start)
    {
        model.append(line(next++, start));
        view.scrollToBottom();
    }
    bool atEnd() const { return view.verticalScrollBar()->value() == view.verticalScrollBar()->maximum(); }

    LineList model;
    QListView view;
    int next = 0;
};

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
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-1);
    const int tenth = std::max(1, count / 10);

    QElapsedTimer setup;
    setup.start();
    LiveTimeline live(settings, links, pull, chat, count, start);
    LiveTimeline small(settings, links, pull, chat, tenth, start);
    AnchorList anchor(count, start);
    AnchorList smallAnchor(tenth, start);
    app.processEvents();
    TranscriptTimelineView &view = *live.view;
    std::printf("timeline: %d lines, %lld messages, %d px of rows; set up in %.0f ms\n", count,
                qlonglong(live.session.chat().size()), view.list()->contentHeight(), double(setup.elapsed()));

    // The four appends in turn, the order rotating from one round to the next; the lines come a
    // day after the others, after every message.
    const QDateTime later = start.addSecs(3600 * 24);
    const std::array<std::function<void()>, 4> appends{[&] { live.append(later); }, [&] { small.append(later); },
                                                       [&] { anchor.append(later); },
                                                       [&] { smallAnchor.append(later); }};
    std::array<std::vector<double>, 4> ms;
    for (int round = 0; round < runs; ++round) {
        for (size_t k = 0; k < appends.size(); ++k) {
            const size_t which = (k + size_t(round)) % appends.size();
            const double before = threadCpuMs();
            appends[which]();
            ms[which].push_back(threadCpuMs() - before);
            app.processEvents(); // the repaints, untimed
        }
    }
    if (!live.atEnd() || !small.atEnd() || !anchor.atEnd() || !smallAnchor.atEnd())
        std::printf("warning: a list is not at its end after the appends\n");
    const auto median = [](const std::vector<double> &values) { return tovra::bench::spread(values).median; };
    const double atCount = median(ms[0]);
    const double atTenth = median(ms[1]);
    std::printf("anchor (QListView): %.3f ms at %d lines, %.3f ms at %d lines\n", median(ms[2]), count, median(ms[3]),
                tenth);
    std::printf("append: %.3f ms at %d lines, %.3f ms at %d lines, growth %.2f\n", atCount, count, atTenth, tenth,
                atCount / atTenth);
    std::printf("append / anchor %.2f\n", atCount / median(ms[2]));

    QScrollBar *bar = view.list()->verticalScrollBar();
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
