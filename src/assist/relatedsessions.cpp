#include "assist/relatedsessions.h"

#include "assist/bigrams.h"
#include "assist/textrules.h"
#include "core/records/defaulttitle.h"
#include "core/records/sessionpersistence.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"

#include <QHash>
#include <QPointer>

#include <algorithm>
#include <vector>

namespace tovra {

namespace RelatedSessionsService {

namespace {

bool dropped(char32_t c)
{
    // Blanks, tabs and every kind of line break go too.
    return QChar::category(c) == QChar::Number_DecimalDigit || TextRules::isPunctuationOrSymbol(c) || QChar::isSpace(c);
}

QSet<QString> lowerCased(const QList<QString> &texts)
{
    QSet<QString> set;
    set.reserve(texts.size());
    for (const QString &text : texts)
        set.insert(text.toLower());
    return set;
}

// The lower-cased set of one session's attendees, remembered per thread: the same people attend
// meeting after meeting, and each scoring compares them with every saved session's.
const QSet<QString> &comparedPeople(const QList<QString> &attendees)
{
    thread_local QHash<QList<QString>, QSet<QString>> known;
    const auto found = known.constFind(attendees);
    if (found != known.cend())
        return *found;
    if (known.size() >= 65536)
        known.clear();
    return *known.insert(attendees, lowerCased(attendees));
}

const QString &comparedTitle(const SessionIndexRow &session)
{
    return session.eventTitle ? *session.eventTitle : session.title;
}

} // namespace

QString normalize(const QString &text)
{
    const QString lower = text.toLower();
    QString kept;
    kept.reserve(lower.size());
    for (qsizetype i = 0; i < lower.size(); ++i) {
        const QChar unit = lower.at(i);
        const bool pair = unit.isHighSurrogate() && i + 1 < lower.size() && lower.at(i + 1).isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(unit, lower.at(i + 1)) : char32_t(unit.unicode());
        if (!dropped(c))
            kept.append(QStringView(lower).mid(i, pair ? 2 : 1));
        i += pair ? 1 : 0;
    }
    return kept;
}

namespace {

// A title as compared: whether it names a meeting (a default title does not) and its bigrams,
// each as its number in this thread's table of bigrams, sorted: a long history's titles are held
// in a few bytes each and compared without hashing a text.
struct ComparedTitle
{
    bool named = false;
    std::vector<quint32> bigrams;
};

quint32 bigramNumber(const QString &bigram)
{
    thread_local QHash<QString, quint32> numbers;
    const auto found = numbers.constFind(bigram);
    if (found != numbers.cend())
        return *found;
    const auto number = quint32(numbers.size());
    numbers.insert(bigram, number);
    return number;
}

// The Jaccard similarity of two titles' bigrams, as bigramSimilarity() of their sets.
double titleSimilarity(const std::vector<quint32> &a, const std::vector<quint32> &b)
{
    qsizetype shared = 0;
    auto x = a.cbegin();
    auto y = b.cbegin();
    while (x != a.cend() && y != b.cend()) {
        if (*x < *y) {
            ++x;
        } else if (*y < *x) {
            ++y;
        } else {
            ++shared;
            ++x;
            ++y;
        }
    }
    const qsizetype all = qsizetype(a.size() + b.size()) - shared;
    return all == 0 ? 0.0 : double(shared) / double(all);
}

// Remembered per thread: the views compare one title with every saved session's on each change
// of the history, and the saved titles rarely change. Room for every title of a long history.
const ComparedTitle &compared(const QString &title)
{
    thread_local QHash<QString, ComparedTitle> known;
    const auto found = known.constFind(title);
    if (found != known.cend())
        return *found;
    if (known.size() >= 262144)
        known.clear();
    ComparedTitle made;
    made.named = !DefaultTitle::is(title);
    if (made.named) {
        const QSet<QString> bigrams = characterBigrams(normalize(title));
        made.bigrams.reserve(size_t(bigrams.size()));
        for (const QString &bigram : bigrams)
            made.bigrams.push_back(bigramNumber(bigram));
        std::sort(made.bigrams.begin(), made.bigrams.end());
    }
    return *known.insert(title, std::move(made));
}

} // namespace

QList<Match> related(const QString &title, const QStringList &attendees, const std::optional<QString> &recurringEventId,
                     const std::optional<QUuid> &excluding, const QList<SessionIndexRow> &sessions, int limit,
                     double threshold)
{
    // A default title ("セッション 2026-12-16 03:28") names no meeting: it is no similar name of
    // anything, and nothing is a similar name of it.
    const ComparedTitle own = compared(title);
    const bool named = own.named;
    const QSet<QString> people = lowerCased(attendees);
    const bool recurring = recurringEventId && !recurringEventId->isEmpty();

    enum class Reason { None, Recurring, Attendees, Title };
    struct Scored
    {
        qsizetype index = 0;
        double score = 0;
        Reason reason = Reason::None;
        qsizetype shared = 0;
    };
    QList<Scored> scored;
    for (qsizetype index = 0; index < sessions.size(); ++index) {
        const SessionIndexRow &session = sessions.at(index);
        if (excluding && session.id == *excluding)
            continue;
        double score = 0;
        double heaviest = 0;
        Reason reason = Reason::None;
        qsizetype shared = 0;
        // A later component takes the reason only when it weighs more: equal weights keep the earlier.
        const auto candidate = [&](double weight, Reason which) {
            if (reason == Reason::None || weight > heaviest) {
                heaviest = weight;
                reason = which;
            }
        };

        if (recurring && session.recurringEventId == recurringEventId) {
            score += recurringWeight;
            candidate(recurringWeight, Reason::Recurring);
        }

        // Only shared people count: nothing to compare unless both sides name some.
        if (!people.isEmpty() && session.attendees && !session.attendees->isEmpty()) {
            const QSet<QString> &theirs = comparedPeople(*session.attendees);
            for (const QString &person : theirs)
                shared += people.contains(person) ? 1 : 0;
            const qsizetype all = people.size() + theirs.size() - shared;
            if (shared > 0) {
                const double weight = attendeeWeight * double(shared) / double(all);
                score += weight;
                candidate(weight, Reason::Attendees);
            }
        }

        double similarity = 0.0;
        if (named) {
            const ComparedTitle &theirs = compared(comparedTitle(session));
            if (theirs.named)
                similarity = titleSimilarity(own.bigrams, theirs.bigrams);
        }
        if (similarity > 0) {
            score += titleWeight * similarity;
            if (similarity >= similarTitle)
                candidate(titleWeight * similarity, Reason::Title);
        }

        if (score < threshold)
            continue;
        scored.append({index, score, reason, shared});
    }

    // The best first, equal scores in the given order; only those kept are copied and named.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored &a, const Scored &b) { return a.score > b.score; });
    if (scored.size() > std::max(limit, 0))
        scored.resize(std::max(limit, 0));
    QList<Match> matches;
    matches.reserve(scored.size());
    for (const Scored &each : std::as_const(scored)) {
        QString text;
        switch (each.reason) {
        case Reason::Recurring:
            text = Tr::tr("同じ定例(繰り返し)");
            break;
        case Reason::Attendees:
            text = Tr::tr("出席者%1人一致").arg(each.shared);
            break;
        case Reason::Title:
            text = Tr::tr("名前が類似");
            break;
        case Reason::None:
            text = Tr::tr("関連");
            break;
        }
        matches.append(Match{sessions.at(each.index), each.score, std::move(text)});
    }
    return matches;
}

} // namespace RelatedSessionsService

// Ends one run of `prepare` however it ends (done, cancelled), unless the box has gone.
struct RelatedContextBox::Run
{
    explicit Run(RelatedContextBox *box)
        : box(box)
    {
        if (++box->m_running == 1)
            Q_EMIT box->isPreparingChanged();
    }
    ~Run()
    {
        if (box && --box->m_running == 0)
            Q_EMIT box->isPreparingChanged();
    }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    QPointer<RelatedContextBox> box;
};

RelatedContextBox::RelatedContextBox(QObject *parent)
    : QObject(parent)
{}

void RelatedContextBox::setEnabled(bool value)
{
    if (m_enabled == value)
        return;
    m_enabled = value;
    Q_EMIT enabledChanged();
}

void RelatedContextBox::setMatches(QList<RelatedSessionsService::Match> value)
{
    const bool same = std::equal(m_matches.cbegin(), m_matches.cend(), value.cbegin(), value.cend(),
                                 [](const RelatedSessionsService::Match &a, const RelatedSessionsService::Match &b) {
                                     return a.session.id == b.session.id && a.score == b.score && a.reason == b.reason;
                                 });
    m_matches = std::move(value);
    if (!same)
        Q_EMIT matchesChanged();
}

void RelatedContextBox::setText(const QString &value)
{
    if (m_text == value)
        return;
    m_text = value;
    Q_EMIT textChanged();
}

QString RelatedContextBox::withContext(const QString &transcript) const
{
    if (!m_enabled || m_text.isEmpty())
        return transcript;
    return transcript + QStringLiteral("\n\n【関連する過去の文脈(要約)】\n") + m_text;
}

QString RelatedContextBox::entry(const RelatedSessionsService::Match &match, const QString &summary)
{
    const SessionIndexRow &session = match.session;
    return QStringLiteral("■ ") + (session.eventTitle ? *session.eventTitle : session.title) + u'('
        + DateFormatters::dayWithWeekday().format(session.startedAt) + QStringLiteral(" / ") + match.reason
        + QStringLiteral(")\n") + summary;
}

Task<void> RelatedContextBox::prepare(SessionSummarizer summarizer, int limit)
{
    if (!m_enabled || m_matches.isEmpty()) {
        setText(QString());
        co_return;
    }
    const QList<RelatedSessionsService::Match> wanted = m_matches.mid(0, std::max(limit, 0));
    const Run run(this);
    QStringList entries;
    QList<QUuid> stored;
    for (const RelatedSessionsService::Match &match : wanted) {
        std::optional<QString> summary = match.session.summary;
        if (!summary || summary->isEmpty()) {
            // Only a session without a summary is read whole, for the summarizer.
            const QUuid id = match.session.id;
            auto job = [id] { return SessionPersistence::load(id); };
            std::optional<TranscriptSession> record = co_await runInPool(std::move(job));
            if (!run.box)
                co_return;
            if (!record)
                continue;
            summary = co_await summarizer.summary(std::move(*record));
            if (!run.box)
                co_return;
        }
        if (!summary || summary->isEmpty())
            continue;
        entries.append(entry(match, *summary));
        if (match.session.summary.value_or(QString()).isEmpty()) {
            stored.append(match.session.id);
            for (RelatedSessionsService::Match &held : m_matches) {
                if (held.session.id == match.session.id)
                    held.session.summary = *summary;
            }
        }
    }
    setText(entries.join(QStringLiteral("\n\n")));
    if (!stored.isEmpty())
        Q_EMIT summariesStored(stored);
}

} // namespace tovra
