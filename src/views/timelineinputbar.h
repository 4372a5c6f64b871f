#pragma once

#include "core/records/websuggestion.h"

#include <QList>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

class QToolButton;

namespace tovra {

class AppSettings;
class ConversationModel;
class RelatedContextBox;

// What the input bar drives: the chat's input text, whether a reply is being produced, sending
// and stopping. The chat model in the program, a fake in tests.
class ChatDriver : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    virtual QString input() const = 0;
    virtual void setInput(const QString &text) = 0;
    virtual bool isResponding() const = 0;
    virtual void send() = 0;
    virtual void cancel() = 0;

Q_SIGNALS:
    void inputChanged();
    void isRespondingChanged();
};

// The chat model behind the input bar.
class ConversationDriver final : public ChatDriver
{
    Q_OBJECT

public:
    explicit ConversationDriver(ConversationModel &model, QObject *parent = nullptr);
    QString input() const override;
    void setInput(const QString &text) override;
    bool isResponding() const override;
    void send() override;
    void cancel() override;

private:
    ConversationModel &m_model;
};

// The question field: one to five lines, growing with its text; Return sends, Shift+Return
// breaks the line.
class ChatInputField final : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit ChatInputField(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int visibleLines() const;
    // The prompt shown while empty, on one line, elided to the width.
    void setPrompt(const QString &prompt);

Q_SIGNALS:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QString m_prompt;
};

// The canned requests in one row: the chips that fit whole, left to right, and a menu button with
// the others when they do not all fit.
class PromptChipRow final : public QWidget
{
    Q_OBJECT

public:
    static constexpr int spacing = 6;

    explicit PromptChipRow(QWidget *parent = nullptr);
    void setChips(const QList<QToolButton *> &chips);
    QToolButton *moreButton() const { return m_more; }
    // Places the chips again (after a change of width, font or style).
    void refit();
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QList<QToolButton *> m_chips;
    QToolButton *m_more;
};

// The chat input at the bottom of a transcript: the canned requests as chips while nothing is
// typed and no reply runs, the switches of the related past context and of the topic strip,
// the question field and the send button (the stop button while a reply runs).
class TimelineInputBar final : public QWidget
{
    Q_OBJECT

public:
    TimelineInputBar(AppSettings &settings, ChatDriver &chat, const QString &placeholder, bool showTopicsToggle,
                     RelatedContextBox *related, QWidget *parent = nullptr);

    // The canned requests in the interface language.
    static QStringList consultPromptSuggestions();

    void setSuggestions(const QList<WebSuggestion> &runs);

    QWidget *chipRow() const;
    PromptChipRow *promptChips() const { return m_chipRow; }
    QList<QToolButton *> chips() const { return m_chips; }
    ChatInputField *field() const { return m_field; }
    QToolButton *sendButton() const { return m_send; }
    QToolButton *stopButton() const { return m_stop; }
    QToolButton *relatedButton() const { return m_related; }
    QToolButton *topicsButton() const { return m_topics; }

Q_SIGNALS:
    // A question is about to be sent (the send button, Return or Ctrl+Return with text to send).
    void questionSent();

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    void refreshIcons();

    AppSettings &m_settings;
    ChatDriver &m_chat;
    bool m_showTopicsToggle;
    QPointer<RelatedContextBox> m_relatedBox;
    bool m_hasCards = false;
    PromptChipRow *m_chipRow;
    QList<QToolButton *> m_chips;
    QToolButton *m_related;
    QToolButton *m_topics;
    ChatInputField *m_field;
    QToolButton *m_send;
    QToolButton *m_stop;
    bool m_syncing = false;
};

} // namespace tovra
