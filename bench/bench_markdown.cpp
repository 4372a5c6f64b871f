// A model's reply of about 20 KB in Markdown (headings, bullet and numbered items, quotes, code
// fences, paragraphs with emphasis, code spans and links, in Japanese and English) drawn by the
// Markdown view at a width of 600 px:
// - parse: the blocks and the inline runs of every block;
// - build and lay out: a new view given the whole text, its rows laid out at 600 px;
// - streamed step: the same view given the text with a few more characters, as each piece of a
//   streamed reply arrives (only the changed last row is rebuilt), laid out again.
// Prints milliseconds per call (median and spread over repeated calls).
//
//   taskset -c 0 build/bin/bench_markdown [kilobytes] [runs]
//
// Aim: under 20 ms to build and lay out, so that a streamed reply re-renders smoothly.

#include "benchsupport.h"
#include "core/services/urlopener.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "views/linkopening.h"
#include "views/markdown.h"
#include "views/markdowntext.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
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

QString reply(int kilobytes)
{
    const QStringList sections{
        QStringLiteral("## %1. 決定事項\n"
                       "今回の会議では **来期の予算配分** と *リリース日程* について合意しました。詳しくは "
                       "[議事録](https://example.jp/minutes/%1) を参照してください。\n"
                       "- 予算: 開発 `60%`、営業 `25%`、その他 `15%`\n"
                       "- 日程: ベータ版は来月の第2週、正式版はその4週間後\n"
                       "- 担当: 佐藤さん(調整)、田中さん(資料)\n"
                       "1. 見積もりを更新する\n"
                       "2. 関係部署に共有する\n"
                       "3) 次回の定例で確認する\n"
                       "> 「品質を優先し、日程は必要なら調整する」という方針です。\n"),
        QStringLiteral("### Follow-up %1\n"
                       "The team agreed to ship the **beta** in two weeks and to keep the _freeze week_ before "
                       "the release. See <https://example.com/plan/%1> for the plan.\n"
                       "* Update the estimate sheet with the new figures\n"
                       "* Send the summary to the steering group by Friday\n"
                       "```python\n"
                       "def budget(total):\n"
                       "    return {\"dev\": total * 0.6, \"sales\": total * 0.25}\n"
                       "```\n"
                       "Plain lines stay paragraphs of their own, one per line, even when they run on for a "
                       "while and wrap across the width of the view.\n"),
    };
    QString text;
    const int target = kilobytes * 1024;
    for (int i = 0; text.toUtf8().size() < target; ++i)
        text += sections[i % sections.size()].arg(i + 1) + u'\n';
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int kilobytes = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    const int runs = argc > 2 ? std::max(3, atoi(argv[2])) : 21;

    auto store = SettingsStore::inMemory();
    AppSettings settings(*store);
    NoOpener opener;
    LinkOpening links(opener);
    const QString text = reply(kilobytes);
    constexpr int width = 600;

    qsizetype blockCount = 0;
    const Figures parse = timed(runs, [&] {
        const QList<MarkdownBlock> blocks = Markdown::parse(text);
        qsizetype pieces = 0;
        for (const MarkdownBlock &block : blocks)
            pieces += block.kind == MarkdownBlock::Kind::Code ? 1 : Markdown::inlineRuns(block.text).size();
        blockCount = blocks.size() + (pieces == 0 ? 1 : 0);
    });

    auto layOut = [](MarkdownText &view) { view.resize(width, view.heightForWidth(width)); };
    int height = 0;
    const Figures build = timed(runs, [&] {
        MarkdownText view(settings, links);
        view.setText(text);
        layOut(view);
        height = view.height();
    });

    MarkdownText streaming(settings, links);
    streaming.setText(text);
    layOut(streaming);
    QString grown = text;
    const Figures step = timed(runs, [&] {
        grown += QStringLiteral("続き");
        streaming.setText(grown);
        layOut(streaming);
    });

    std::printf("reply: %.1f KB, %lld blocks, %d px tall at %d px\n", double(text.toUtf8().size()) / 1024,
                static_cast<long long>(blockCount), height, width);
    std::printf("parse:             median %.2f ms (min %.2f, max %.2f)\n", parse.median, parse.min, parse.max);
    std::printf("build and lay out: median %.2f ms (min %.2f, max %.2f)\n", build.median, build.min, build.max);
    std::printf("streamed step:     median %.2f ms (min %.2f, max %.2f)\n", step.median, step.min, step.max);
    return 0;
}
