#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;
class QTimer;

namespace tovra {

class AppSettings;
class OllamaPullState;

// A small turning wheel: the busy indicator of work without a known end. It turns only while
// shown.
class BusySpinner final : public QWidget
{
    Q_OBJECT

public:
    explicit BusySpinner(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QTimer *m_timer;
    int m_phase = 0;
};

// The slim bar above a transcript that shows the pull of a model into the local Ollama server:
// while it runs, a spinner, the model and status words and the progress; after a failed pull,
// the error, until the next pull starts. Hidden (taking no space) otherwise. Every banner reads
// the one pull state of the process, so all transcripts show the same.
class OllamaPullBanner final : public QWidget
{
    Q_OBJECT

public:
    OllamaPullBanner(const OllamaPullState &pull, const AppSettings &settings, QWidget *parent = nullptr);

    // What the banner shows.
    enum class Mode { Hidden, Pulling, Failed };
    Mode mode() const { return m_mode; }
    QString text() const;
    // The progress bar's value, in thousandths.
    int progressValue() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    void updateIcon();

    const OllamaPullState &m_pull;
    Mode m_mode = Mode::Hidden;
    BusySpinner *m_spinner;
    QLabel *m_icon;
    QLabel *m_pullText;
    QProgressBar *m_progress;
    QLabel *m_errorText;
    QWidget *m_pullColumn;
};

} // namespace tovra
