#pragma once

#include "assist/relatedsessions.h"

#include <QAbstractButton>
#include <QUuid>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QScrollArea;

namespace tovra {

class RelatedContextBox;

// One related past session: its event title (else its title) on one line, then its day and why
// it was picked. Plain text throughout: titles come from calendars and models.
class RelatedCard final : public QAbstractButton
{
    Q_OBJECT

public:
    RelatedCard(const RelatedSessionsService::Match &match, QWidget *parent = nullptr);

    const QString &title() const { return m_title; }
    const QString &detail() const { return m_detail; }
    const QUuid &sessionID() const { return m_id; }
    QSize sizeHint() const override;

    // The event's title when it has one, else the session's.
    static QString titleText(const RelatedSessionsService::Match &match);
    // "関連理由: <reason>(スコア <score with two decimals>)".
    static QString helpText(const RelatedSessionsService::Match &match);
    // The session's day with weekday, " · " and the reason.
    static QString detailText(const RelatedSessionsService::Match &match);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QUuid m_id;
    QString m_title;
    QString m_detail;
};

// The related past sessions over a transcript: the header "関連" (with "要約準備中…" while the box
// prepares their summaries) and a sideways-scrolling row of cards, no scroll bar; a card opens its
// session. Hidden, taking no space, without matches. Main thread.
class RelatedStrip final : public QWidget
{
    Q_OBJECT

public:
    using SelectSession = std::function<void(const QUuid &id)>;

    RelatedStrip(RelatedContextBox &box, SelectSession onSelect, QWidget *parent = nullptr);

    void setMatches(const QList<RelatedSessionsService::Match> &matches);
    QList<RelatedCard *> cards() const;
    QWidget *preparingIndicator() const { return m_preparing; }
    QScrollArea *scrollArea() const { return m_scroll; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refreshPreparing();
    void refreshIcon();

    RelatedContextBox &m_box;
    SelectSession m_onSelect;
    QLabel *m_icon;
    QLabel *m_label;
    QWidget *m_preparing;
    QScrollArea *m_scroll;
    QWidget *m_row;
    QHBoxLayout *m_rowLayout;
};

} // namespace tovra
