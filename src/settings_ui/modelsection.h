#pragma once

#include "settings_ui/modelrowsource.h"

#include <QGroupBox>
#include <QHash>

#include <functional>
#include <optional>

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace tovra {

// One list of local models in the AI models tab: a row per preset with its state (downloading
// with a bar or a spinner and cancel, loading, installed with its size and delete, incomplete
// with resume and delete, not installed with "取得"), the error of its last download, a closing
// note, the delete confirmation and a status line for refused deletions. While the build cannot
// run the source's models, "取得" and resume are off and the rows without a complete copy say why;
// the copies on disk keep their size and delete. Rows keep no state of
// their own: each update derives them from the source. Main thread.
class ModelSection final : public QGroupBox
{
    Q_OBJECT

public:
    // Whether the model is in use now, so that it must not be deleted; asked when a row is
    // drawn and again when a deletion is confirmed.
    using InUse = std::function<bool(const QString &id)>;

    ModelSection(const QString &title, ModelRowSource &source, InUse inUse, const QStringList &notes,
                 QWidget *parent = nullptr);

    // Rescans the disk (each time the section comes on screen) and redraws.
    void refresh();
    // Redraws every row from the source.
    void update();

    // The model waiting for the delete confirmation.
    std::optional<QString> pendingDelete() const { return m_pending; }
    QMessageBox *confirmation() const { return m_confirm; }
    // The line that says why a confirmed deletion did not happen; empty when none.
    QString statusText() const;

private:
    struct Row
    {
        QWidget *widget = nullptr;
        QLabel *error = nullptr;
        QProgressBar *spinner = nullptr;
        QProgressBar *bar = nullptr;
        QLabel *progressText = nullptr;
        QToolButton *cancel = nullptr;
        QLabel *installed = nullptr;
        QLabel *size = nullptr;
        QLabel *incomplete = nullptr;
        QPushButton *resume = nullptr;
        QToolButton *remove = nullptr;
        QPushButton *get = nullptr;
        QLabel *cannotRun = nullptr; // why nothing can be fetched
    };

    void updateRow(const ModelRowSource::Model &model, Row &row);
    void askDelete(const ModelRowSource::Model &model);
    void confirmed(bool remove);

    ModelRowSource &m_source;
    InUse m_inUse;
    QList<ModelRowSource::Model> m_models;
    QHash<QString, Row> m_rows;
    QLabel *m_status = nullptr;
    std::optional<QString> m_pending;
    QMessageBox *m_confirm = nullptr;
};

} // namespace tovra
