#pragma once

#include <QStringList>
#include <QWidget>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace tovra {

class AppSettings;
class TranscriptStore;

// The log panel of the live session: the controller's lines (TranscriptStore::logs(), the newest
// last) as read-only plain text under a title bar with the line count, a copy button and a close
// button. While the end is in view it follows new lines; a user who scrolled up stays where they
// are. Lines appended to the controller are added to what is shown (the oldest dropped as the
// controller drops them) rather than laying out every line again. Main thread.
class LogPanel final : public QWidget
{
    Q_OBJECT

public:
    LogPanel(const AppSettings &settings, const TranscriptStore &store, QWidget *parent = nullptr);

    // The lines shown, in order.
    QStringList shownLines() const;
    // Whether the last line is in view.
    bool isAtEnd() const;

    QPlainTextEdit *textView() const { return m_text; }
    QLabel *countLabel() const { return m_count; }
    QPushButton *copyButton() const { return m_copy; }
    QToolButton *closeButton() const { return m_close; }

Q_SIGNALS:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void applyLook();

    const AppSettings &m_settings;
    const TranscriptStore &m_store;
    QStringList m_shown;
    QLabel *m_title = nullptr;
    QLabel *m_count = nullptr;
    QPushButton *m_copy = nullptr;
    QToolButton *m_close = nullptr;
    QPlainTextEdit *m_text = nullptr;
};

} // namespace tovra
