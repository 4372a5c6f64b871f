#include "assist/dailywrapupservice.h"

#include "assist/correctionservice.h"
#include "assist/modelreply.h"
#include "assist/ondevicewrapupgenerator.h"
#include "assist/sessionsummarizer.h"
#include "assist/textrules.h"
#include "assist/wrapupchunk.h"

#include "llm/llmproviderfactory.h"

#include "core/settings/appsettings.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"
#include "core/text/debuglog.h"
#include "core/text/graphemes.h"

#include <algorithm>

namespace tovra {

namespace {

// Where the session's audio mainly came from.
std::optional<AudioSourceObservation> mainAudioSource(const TranscriptSession &session)
{
    // A session without recorded audio sources gives nothing here, which later means no source
    // label and no media flag.
    return session.audioSources ? dominantAudioSource(*session.audioSources) : std::nullopt;
}

QString kindLabel(AudioSourceKind kind, bool english)
{
    switch (kind) {
    case AudioSourceKind::Conferencing:
        return english ? QStringLiteral("conferencing app") : QStringLiteral("会議アプリ");
    case AudioSourceKind::Browser:
        return english ? QStringLiteral("browser") : QStringLiteral("ブラウザ");
    case AudioSourceKind::Media:
        return english ? QStringLiteral("media playback") : QStringLiteral("メディア再生");
    case AudioSourceKind::Other:
        // Leaves the switch for the shared label below, which also catches a value outside the
        // named kinds.
        break;
    }
    return english ? QStringLiteral("other") : QStringLiteral("その他");
}

// A meeting's headline for the lead: the first line of its summary, cut to 60 characters at a
// full stop past its middle, else with "…".
QString headline(const QString &summary)
{
    const QStringList lines = TextRules::charactersLines(summary);
    const QString first = lines.isEmpty() ? QString() : TextRules::trimBlanks(lines.first());
    if (Graphemes::count(first) <= DailyWrapUpService::headlineCharacters)
        return first;
    // Take a first line of 80 characters. With its last "。" within the first 60 at place 40, the
    // 40-character sentence is returned; with it at place 20, the sentence is under 31, so the
    // result is the first 60 characters plus "…", 61 in all. Only the last stop is tried, since an
    // earlier one would give a still shorter sentence.
    const QString leading = Graphemes::leading(first, DailyWrapUpService::headlineCharacters);
    const qsizetype stop = leading.lastIndexOf(u'。');
    if (stop >= 0) {
        const QString sentence = leading.left(stop + 1);
        if (Graphemes::count(sentence) >= 31)
            return sentence;
    }
    return leading + u'…';
}

bool isTodoLine(const QString &line)
{
    return TextRules::trimBlanks(line).startsWith(QStringLiteral("- TODO:"));
}

// The summary's lines that are not to-dos, as they are.
QStringList displayLines(const QString &summary)
{
    QStringList kept;
    for (const QString &line : TextRules::charactersLines(summary)) {
        if (!isTodoLine(line))
            kept.append(line);
    }
    return kept;
}

QStringList todoTexts(const QString &summary)
{
    QStringList todos;
    for (const QString &line : TextRules::charactersLines(summary)) {
        const QString trimmed = TextRules::trimBlanks(line);
        if (trimmed.startsWith(QStringLiteral("- TODO:")))
            todos.append(TextRules::trimBlanks(trimmed.mid(7)));
    }
    return todos;
}

// A to-do that only names a session of the day, or is too short to say anything, is left out.
QStringList filterTodos(const QStringList &todos, const QStringList &titles)
{
    QStringList kept;
    for (const QString &todo : todos) {
        // Counts characters as a reader sees them, after trimming; a to-do of four is dropped, one
        // of five goes on to the title check.
        if (Graphemes::count(TextRules::trimBlanksAndLineBreaks(todo)) < 5)
            continue;
        // The test runs one way only. With the title "Weekly sync with design", the to-do "Weekly
        // sync" is dropped because the title contains it, while "Prepare Weekly sync" is kept.
        // Case matters, and empty titles are passed over.
        const bool namesTitle = std::any_of(titles.begin(), titles.end(), [&](const QString &title) {
            return !title.isEmpty() && (todo == title || title.contains(todo));
        });
        if (!namesTitle)
            kept.append(todo);
    }
    return kept;
}

} // namespace

DailyWrapUpService::DailyWrapUpService(const AppSettings &settings, const LLMProviderFactory &factory,
                                       OnDeviceLanguageModel &onDevice, SavedSessionUpdate store)
    : m_settings(&settings)
    , m_factory(&factory)
    , m_onDevice(&onDevice)
    , m_store(std::move(store))
{}

Task<std::optional<QString>> DailyWrapUpService::generate(QList<TranscriptSession> daySessions,
                                                          QList<PriorWrapUp> priorWrapUps) const
{
    // run() is static and gets the pointers and a copy of the store function, so its coroutine
    // never reaches back into this object after an await.
    return run(m_settings, m_factory, m_onDevice, m_store, std::move(daySessions), std::move(priorWrapUps));
}

Task<std::optional<QString>> DailyWrapUpService::run(const AppSettings *settings, const LLMProviderFactory *factory,
                                                     OnDeviceLanguageModel *onDevice, SavedSessionUpdate store,
                                                     QList<TranscriptSession> daySessions,
                                                     QList<PriorWrapUp> priorWrapUps)
{
    // The language is settled once and handed down, so labels, prompts and headings agree even if
    // the locale changes while summaries are awaited.
    const bool english = CorrectionService::isEnglishLocale(settings->localeID());
    // Sorts the coroutine's own copy; sessions with equal start times keep the order they came in.
    // The order carries through to the prompt and to the on-device sections, and it decides which
    // summaries are cut when the text is too long.
    std::stable_sort(daySessions.begin(), daySessions.end(),
                     [](const TranscriptSession &a, const TranscriptSession &b) { return a.startedAt < b.startedAt; });

    const SessionSummarizer summarizer(*settings, *factory, *onDevice, std::move(store));
    QList<Item> items;
    for (const TranscriptSession &session : std::as_const(daySessions)) {
        if (session.segments.size() < minimumSegments)
            continue;
        // Awaited inside the loop, so one summary is finished before the next is asked for. The
        // session reference stays valid meanwhile because daySessions lives in this coroutine's
        // frame and is no longer changed.
        const std::optional<QString> summary = co_await summarizer.summary(session);
        const QString trimmed = summary ? TextRules::trimBlanksAndLineBreaks(*summary) : QString();
        // A missing or blank summary drops only this session; the rest of the day goes on. This
        // check keeps an item's summary from being empty.
        if (trimmed.isEmpty())
            continue;
        Item item;
        item.session = session;
        item.title = session.eventTitle ? *session.eventTitle : session.title;
        item.sourceLabel = sourceLabel(session, english);
        const std::optional<AudioSourceObservation> source = mainAudioSource(session);
        // Set by the kind of the main source alone. Browser audio therefore counts as a meeting in
        // the on-device notes, whatever was playing.
        item.isMedia = source && source->kind == AudioSourceKind::Media;
        item.summary = trimmed;
        items.append(std::move(item));
    }
    // Stops before a model is asked to write notes about nothing.
    if (items.isEmpty())
        co_return std::nullopt;

    if (settings->consultBackend() == AIBackend::OnDevice)
        co_return co_await generateOnDevice(onDevice, std::move(items), std::move(priorWrapUps), english);
    co_return co_await askProvider(settings, factory, std::move(items), std::move(priorWrapUps), english);
}

Task<std::optional<QString>> DailyWrapUpService::askProvider(const AppSettings *settings,
                                                             const LLMProviderFactory *factory, QList<Item> items,
                                                             QList<PriorWrapUp> priorWrapUps, bool english)
{
    QStringList blocks;
    blocks.reserve(items.size());
    // A block reads "【Weekly sync｜source: Player (media playback)】", then the summary on the next
    // line. The source part is left out when the session has no label.
    for (const Item &item : std::as_const(items)) {
        QString header = u'【' + item.title;
        if (item.sourceLabel)
            header += (english ? QStringLiteral("｜source: ") : QStringLiteral("｜音源: ")) + *item.sourceLabel;
        blocks.append(header + QStringLiteral("】\n") + item.summary);
    }
    QString itemText = blocks.join(QStringLiteral("\n\n"));
    // Keeps the end of the text, so the day's earliest summaries go first: of 41000 characters the
    // first 1000 are dropped, even in the middle of a block. Earlier days' to-dos are added
    // afterwards and do not count towards this limit.
    if (Graphemes::count(itemText) > itemTextCharacters)
        itemText = Graphemes::trailing(itemText, itemTextCharacters);

    QStringList sections;
    // Looks at the first two wrap-ups at most. One without a to-do section still uses up its
    // place, so a third is not read instead. As the list runs from the most recent back,
    // prepending puts the older day on top.
    for (qsizetype i = 0; i < std::min(priorWrapUps.size(), priorWrapUpsRead); ++i) {
        const QString section = todoSection(priorWrapUps.at(i).body, english);
        if (!section.isEmpty())
            sections.prepend(section); // the older day first
    }
    QString user;
    // With no earlier to-dos the summaries go out alone, without the headings that would separate
    // the two parts.
    if (sections.isEmpty()) {
        user = itemText;
    } else {
        user =
            (english ? QStringLiteral("[Previous days' to-dos (continuity check only — do not restate as today)]\n")
                     : QStringLiteral("【前日までの「やるべきこと」(継続確認用。今日の出来事として再掲載しない)】\n"))
            + sections.join(QStringLiteral("\n\n---\n\n"))
            + (english ? QStringLiteral("\n\n[Today's meeting summaries]\n")
                       : QStringLiteral("\n\n【今日の会議要約】\n"))
            + itemText;
    }
    // The glossary is joined to the instructions, not to the summaries, so it takes nothing from
    // their character limit.
    QString system = systemText(english) + ModelReply::glossaryBlock(settings->correctionGlossary(), english);

    // The pointer stays in this frame until the awaited request below is done, because that call
    // is given only a reference to the provider.
    const std::unique_ptr<LLMProvider> provider =
        co_await factory->make(settings->consultBackend(), settings->consultModel(), *settings);
    QString logPrefix = QStringLiteral("ラップアップ生成エラー: ");
    co_return co_await ModelReply::trimmedOrLogged(*provider, std::move(system), std::move(user), std::move(logPrefix));
}

Task<std::optional<QString>> DailyWrapUpService::generateOnDevice(OnDeviceLanguageModel *onDevice, QList<Item> items,
                                                                  QList<PriorWrapUp> priorWrapUps, bool english)
{
    // Checked before any generator call. By now the summaries have been made, so only the notes
    // are given up.
    if (!onDevice->availability(OnDeviceModelUse::Default).available) {
        DebugLog::log(QStringLiteral("ラップアップ: オンデバイスモデルが利用できません"));
        co_return std::nullopt;
    }
    const OnDeviceWrapUpGenerator generator(*onDevice);

    // These point into items, which this coroutine owns and does not change after this loop;
    // adding or removing items later would leave them dangling across the awaits. Both lists keep
    // start order.
    QList<const Item *> meetings;
    QList<const Item *> media;
    QStringList titles;
    for (const Item &item : std::as_const(items)) {
        (item.isMedia ? media : meetings).append(&item);
        // Titles of media items are included too, so a to-do that merely names something watched
        // is filtered out as well.
        titles.append(item.title);
    }

    QStringList headlines;
    for (const Item *meeting : std::as_const(meetings))
        headlines.append(headline(meeting->summary));
    std::optional<QString> lead;
    // Not asked on a day with media only, since there is no headline to build on; the fallback
    // below is then made from an empty list.
    if (!headlines.isEmpty())
        lead = co_await generator.dayLead(headlines, english);
    // Also replaces a lead that came back blank. Three headlines of up to 61 characters and two
    // separators of 3 come to 189 at most, within the 200 allowed.
    if (!lead || TextRules::trimBlanksAndLineBreaks(*lead).isEmpty())
        lead = WrapUpChunk::clip(headlines.mid(0, 3).join(QStringLiteral(" / ")), fallbackLeadCharacters);

    // Only meetings hand in to-dos. Those of media items are not collected, and displayLines()
    // leaves them out of the media section.
    QStringList todos;
    for (const Item *meeting : std::as_const(meetings))
        todos.append(todoTexts(meeting->summary));
    // Filtering and deduplicating first gives the model a shorter list to merge. Its answer is
    // filtered again because merged wording is new text that may once more be too short or just
    // repeat a title.
    todos = WrapUpChunk::dedupe(filterTodos(todos, titles));
    const QStringList merged = co_await generator.consolidateTodos(todos, english);
    todos = filterTodos(merged, titles);

    const DateFormatter dayLabel(DateFormatter::Form::Pattern, QStringLiteral("M/d"));
    // Today's to-dos are in the list before any older ones, and the most recent wrap-up is handled
    // first. Each carryOver() call sees the list as it stands, so the second wrap-up is compared
    // with what the first added. With 8 from each of two wrap-ups, 16 at most are carried. They
    // are not put through filterTodos().
    for (qsizetype i = 0; i < std::min(priorWrapUps.size(), priorWrapUpsRead); ++i) {
        const QString section = todoSection(priorWrapUps.at(i).body, english);
        if (section.isEmpty())
            continue;
        todos.append(WrapUpChunk::carryOver(section, todos, dayLabel.format(priorWrapUps.at(i).day), english,
                                            carriedTodosPerWrapUp));
    }
    // A second pass, now over today's and the carried to-dos together.
    todos = WrapUpChunk::dedupe(todos);

    const DateFormatter startTime(DateFormatter::Form::Pattern, QStringLiteral("HH:mm"));
    QString markdown = (english ? QStringLiteral("## Today's summary") : QStringLiteral("## 今日のまとめ")) + u'\n'
        + *lead + QStringLiteral("\n\n")
        + (english ? QStringLiteral("## Highlights by meeting") : QStringLiteral("## 会議ごとの要点")) + u'\n';
    // The two blanks before each summary line keep it inside its list entry, so a summary of
    // several lines stays under its meeting's bullet.
    for (const Item *meeting : std::as_const(meetings)) {
        markdown += QStringLiteral("- **") + meeting->title + QStringLiteral("**(")
            + startTime.format(meeting->session.startedAt) + QStringLiteral(")\n  ")
            + displayLines(meeting->summary).join(QStringLiteral("\n  ")) + u'\n';
    }
    // The one section that can be missing; the others keep their heading even when they have no
    // entries.
    if (!media.isEmpty()) {
        markdown += u'\n'
            + (english ? QStringLiteral("## Watched & listened") : QStringLiteral("## 視聴・聴取したもの")) + u'\n';
        // Unlike a meeting, a media item is named by its source label, with the title as
        // substitute, and its summary is run together into one line.
        for (const Item *item : std::as_const(media)) {
            markdown += QStringLiteral("- **") + item->sourceLabel.value_or(item->title) + QStringLiteral("**: ")
                + displayLines(item->summary).join(u' ') + u'\n';
        }
    }
    markdown += u'\n'
        + (english ? QStringLiteral("## To-dos & hand-offs") : QStringLiteral("## やるべきこと・申し送り")) + u'\n';
    if (todos.isEmpty()) {
        markdown += english ? QStringLiteral("- (none)") : QStringLiteral("- 特になし");
    } else {
        for (QString &todo : todos)
            todo.prepend(QStringLiteral("- "));
        markdown += todos.join(u'\n');
    }
    co_return markdown;
}

std::optional<QString> DailyWrapUpService::sourceLabel(const TranscriptSession &session, bool english)
{
    const std::optional<AudioSourceObservation> source = mainAudioSource(session);
    if (!source)
        return std::nullopt;
    // Falls back from the name to the application identifier and then to a fixed word for unknown.
    // In English, a media source named "Player" with the page title "Lecture 3" gives "Player
    // (media playback) — Lecture 3".
    const QString name = source->name ? *source->name : source->appID ? *source->appID : Tr::tr("不明");
    QString label = english ? name + QStringLiteral(" (") + kindLabel(source->kind, true) + u')'
                            : name + u'(' + kindLabel(source->kind, false) + u')';
    // The page title is cut to its first 80 characters, which keeps a long one from swelling the
    // prompt header and the media list.
    if (source->pageTitle && !source->pageTitle->isEmpty())
        label += QStringLiteral(" — ") + Graphemes::leading(*source->pageTitle, 80);
    return label;
}

QString DailyWrapUpService::todoSection(const QString &body, bool english)
{
    // Matches the beginning of a heading, so "## To-dos & hand-offs" is found, and what follows
    // the matched words on that line comes along. A wrap-up written in the other language does not
    // match and hands nothing on.
    const QString heading = english ? QStringLiteral("## To-dos") : QStringLiteral("## やるべきこと");
    const qsizetype at = body.indexOf(heading);
    if (at < 0)
        return {};
    QString section = body.mid(at + heading.size());
    // The blank after "##" matters: a "### " heading below does not end the section. Without a
    // further level-two heading it runs to the end of the body.
    const qsizetype next = section.indexOf(QStringLiteral("\n## "));
    if (next >= 0)
        section.truncate(next);
    return TextRules::trimBlanksAndLineBreaks(section);
}

QString DailyWrapUpService::systemText(bool english)
{
    if (english) {
        return QStringLiteral(
            "You ghost-write the user's own end-of-day review notes. Read today's per-meeting summaries and write "
            "notes the user can skim the next morning to instantly recall the day.\n"
            "\n"
            "Style rules:\n"
            "- Plain, direct sentences in active voice. No honorific/formal reporting tone, no greetings (\"hope you "
            "had a great day\").\n"
            "- Keep sentences short and concrete. Write to-dos as the user's own tasks in imperative form (\"Do "
            "X\").\n"
            "\n"
            "Content rules:\n"
            "- Do not infer or invent anything not stated in the summaries. Use only numbers and decisions that "
            "appear in them.\n"
            "- You may naturally fix obvious speech-recognition errors (company/product names, terms) from context. "
            "If unsure about a proper noun, soften or omit it rather than asserting it.\n"
            "- Do not force content out of thin or garbled sessions (fold them into one line under \"other\", or "
            "omit).\n"
            "- Treat only items whose source is media playback as \"Watched & listened\". A browser source is often "
            "a real meeting — judge by content.\n"
            "- If a [Previous days' to-dos] block is given, use it only to check continuity. Never restate it as "
            "today's events. Carry over only items that still look open, marked \"(carried over from M/D)\".\n"
            "\n"
            "Use Markdown with this structure:\n"
            "\n"
            "## Today's summary\n"
            "2–4 lines. Lead with what the day was really about.\n"
            "\n"
            "## Highlights by meeting\n"
            "Most important meetings first. Concrete decisions, discussion points, proper nouns.\n"
            "\n"
            "## Watched & listened\n"
            "Media sources only. Omit this whole heading if there is none.\n"
            "\n"
            "## To-dos & hand-offs\n"
            "Imperative form. Mark carried-over items with \"(carried over from M/D)\".\n"
            "\n"
            "No preamble or greetings. Return only the notes body (Markdown).");
    }
    return QStringLiteral(
        "あなたはユーザー本人の「一日の振り返りメモ」を代筆するアシスタントです。今日の会議ごとの要約を読み、本人が翌朝"
        "読"
        "み返してすっと思い出せるメモを書きます。\n"
        "\n"
        "文体のルール:\n"
        "- "
        "軽い「です・ます」で書く。謙譲語(「いたしました」「進めてまいります」)や挨拶(「お疲れ様でした」)は使わない。\n"
        "- 受け身を避けて能動的に書く(「〜が議論されました」を連発しない)。一文は短く、要点だけを具体的に。\n"
        "- やることは本人のタスクとして「〜する」の形で書く(「〜をお願いいたします」にしない)。\n"
        "\n"
        "内容のルール:\n"
        "- 要約に書かれていないことは推測・創作しない。数値・決定事項は要約にあるものだけを使う。\n"
        "- 明らかな音声認識の誤り(社名・製品名・用語)は文脈から自然に補正してよい。確信が持てない固有名詞は断定せず、ぼ"
        "かすか省く。\n"
        "- 内容が薄い・意味の取れないセッションは無理に載せない(「その他」で一言、または省略)。\n"
        "- 見出しの音源が media(メディア再生)のものだけを「視聴・聴取」として扱う。browser "
        "は会議のことも多いので内容で判断する。\n"
        "- "
        "【前日までの「やるべきこと」】が与えられた場合、継続確認のためだけに使う。今日の出来事として再掲載しない。今日"
        "も未完了とみられる項目だけを「やるべきこと」に「(M/D から継続)」と付けて引き継ぐ。\n"
        "\n"
        "Markdown で次の構成:\n"
        "\n"
        "## 今日のまとめ\n"
        "2〜4行。今日の軸が何だったかを最初に。\n"
        "\n"
        "## 会議ごとの要点\n"
        "重要な会議から。決定・論点・固有名詞を具体的に。\n"
        "\n"
        "## 視聴・聴取したもの\n"
        "media 音源のみ。該当が無ければこの見出しごと省略する。\n"
        "\n"
        "## やるべきこと・申し送り\n"
        "「〜する」形式で集約。継続項目には (M/D から継続) を付ける。\n"
        "\n"
        "前置きや挨拶は不要。本文(Markdown)だけを返してください。");
}

} // namespace tovra
