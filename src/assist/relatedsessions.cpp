#include "assist/relatedsessions.h"

#include "assist/bigrams.h"
#include "assist/textrules.h"
#include "core/records/defaulttitle.h"
#include "core/text/catalogue.h"
#include "core/text/dateformatters.h"

#include <QHash>
#include <QPointer>
#include <QVarLengthArray>

#include <algorithm>
#include <span>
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

// The number of a text in a table of this thread: each text has one, given in turn.
quint32 numberIn(QHash<QString, quint32> &numbers, const QString &text)
{
    auto found = numbers.constFind(text);
    if (found == numbers.cend())
        found = numbers.insert(text, quint32(numbers.size()));
    return *found;
}

quint32 bigramNumber(const QString &bigram)
{
    thread_local QHash<QString, quint32> numbers;
    return numberIn(numbers, bigram);
}

// How many numbers two sorted lists of distinct numbers share.
qsizetype sharedCount(std::span<const quint32> a, std::span<const quint32> b)
{
    qsizetype shared = 0;
    auto x = a.begin();
    auto y = b.begin();
    while (x != a.end() && y != b.end()) {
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
    return shared;
}

// The Jaccard similarity of two titles' bigrams, as bigramSimilarity() of their sets.
double titleSimilarity(std::span<const quint32> a, std::span<const quint32> b)
{
    const qsizetype shared = sharedCount(a, b);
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

// A person's lower-cased name as its number in this thread's table of names.
quint32 personNumber(const QString &lowerCasedName)
{
    thread_local QHash<QString, quint32> numbers;
    return numberIn(numbers, lowerCasedName);
}

// The numbers of a set of lower-cased names, sorted.
std::vector<quint32> personNumbers(const QSet<QString> &people)
{
    std::vector<quint32> numbers;
    numbers.reserve(size_t(people.size()));
    for (const QString &person : people)
        numbers.push_back(personNumber(person));
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// What a saved session is compared by, held in place: its compared title's bigrams (when it
// names a meeting) and its attendees' lower-cased names as numbers, sorted, each once.
struct Slot
{
    QUuid id;
    QString title; // the compared title they were made from
    std::optional<QList<QString>> attendees;
    bool named = false;
    QVarLengthArray<quint32, 16> bigrams;
    QVarLengthArray<quint32, 6> people;
};

// The slot of a row, remembered per thread by the row's place in the list scored last and taken
// while the row there is the same session with the same title and attendees (mostly the very
// same strings, which compare at once): the views score one session against every saved one on
// each change of the history, which changes one session, and the slots are read in order.
const Slot &slotOf(qsizetype index, const SessionIndexRow &session)
{
    thread_local std::vector<Slot> slots;
    if (size_t(index) >= slots.size())
        slots.resize(size_t(index) + 1);
    Slot &slot = slots[size_t(index)];
    const QString &title = comparedTitle(session);
    if (slot.id == session.id && slot.title == title && slot.attendees == session.attendees)
        return slot;
    slot.id = session.id;
    slot.title = title;
    slot.attendees = session.attendees;
    const ComparedTitle &made = compared(title);
    slot.named = made.named;
    slot.bigrams.clear();
    slot.bigrams.append(made.bigrams.data(), qsizetype(made.bigrams.size()));
    const std::vector<quint32> people =
        session.attendees ? personNumbers(lowerCased(*session.attendees)) : std::vector<quint32>{};
    slot.people.clear();
    slot.people.append(people.data(), qsizetype(people.size()));
    return slot;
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
    const std::vector<quint32> people = personNumbers(lowerCased(attendees));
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

        const Slot &theirs = slotOf(index, session);
        // Only shared people count: nothing to compare unless both sides name some.
        if (!people.empty() && session.attendees && !session.attendees->isEmpty()) {
            shared = sharedCount(people, theirs.people);
            const qsizetype all = qsizetype(people.size()) + theirs.people.size() - shared;
            if (shared > 0) {
                const double weight = attendeeWeight * double(shared) / double(all);
                score += weight;
                candidate(weight, Reason::Attendees);
            }
        }

        double similarity = 0.0;
        if (named && theirs.named)
            similarity = titleSimilarity(own.bigrams, theirs.bigrams);
        if (similarity > 0) {
            score += titleWeight * similarity;
            if (similarity >= similarTitle)
                candidate(titleWeight * similarity, Reason::Title);
        }

        if (score < threshold)
            continue;
        scored.append({index, score, reason, shared});
    }

    // The best first, equal scores in the given order; only those kept are ordered, copied and
    // named (a long history of one recurring meeting relates every session).
    const qsizetype kept = std::min<qsizetype>(scored.size(), std::max(limit, 0));
    std::partial_sort(scored.begin(), scored.begin() + kept, scored.end(), [](const Scored &a, const Scored &b) {
        return a.score != b.score ? a.score > b.score : a.index < b.index;
    });
    scored.resize(kept);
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

Task<void> RelatedContextBox::prepare(SessionSummarizer summarizer, SavedSessionRead read, int limit)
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
            if (!read)
                continue;
            Result<TranscriptSession> record = co_await read(id);
            if (!run.box)
                co_return;
            if (!record)
                continue;
            summary = co_await summarizer.summary(std::move(record).value());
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
