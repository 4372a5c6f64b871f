#pragma once

#include "models/modelstore.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace tovra {

class LocalModelManager;
struct LocalModelOption;
class WhisperModelManager;
struct WhisperModelOption;

// What a row of the model lists in the settings window reads and does, over one kind of model
// manager: the preset models, their running downloads, errors and sizes on disk, and the
// download, cancel and delete operations. The window uses the adapters below over the program's
// managers; tests hand in fakes. Main thread.
class ModelRowSource : public QObject
{
    Q_OBJECT

public:
    struct Model
    {
        QString id;
        QString displayName;
        QString note;
    };

    using QObject::QObject;

    virtual QList<Model> models() const = 0;
    virtual std::optional<ModelActivity> activity(const QString &id) const = 0;
    virtual std::optional<QString> error(const QString &id) const = 0;
    virtual qint64 diskBytes(const QString &id) const = 0;
    // A complete copy is on disk.
    virtual bool isInstalled(const QString &id) const = 0;
    // Not complete, yet bytes on disk.
    virtual bool hasPartialData(const QString &id) const = 0;

    virtual void refreshDisk() = 0;
    virtual void download(const QString &id) = 0;
    // Ends a running download; nothing when none runs.
    virtual void cancel(const QString &id) = 0;
    // Removes the model's files; the text says why nothing was removed.
    virtual std::optional<QString> deleteModel(const QString &id) = 0;

    // Why this build cannot run these models (it has no runtime for them), so that none is
    // fetched; nothing when it can. The copies on disk keep their size and deletion.
    std::optional<QString> cannotRun() const { return m_cannotRun; }
    void setCannotRun(std::optional<QString> reason);

Q_SIGNALS:
    // Any of the tables above changed.
    void changed();

private:
    std::optional<QString> m_cannotRun;
};

// The state of one row, decided in this order: a running download (or load), a complete copy,
// bytes of an incomplete one, nothing.
enum class ModelRowState { Working, Installed, Incomplete, NotInstalled };
ModelRowState rowState(const ModelRowSource &source, const QString &id);

// The integer part of fraction × 100 followed by "%" (0.987 gives "98%").
QString percentText(double fraction);
// A byte count in decimal units, localized ("632 MB").
QString sizeText(qint64 bytes);

// The parts of a row source that read alike over either model manager: the presets of its
// option type, the errors and sizes on disk, the rescan, cancel and delete. Defined for the two
// managers below.
template<class Manager, class Option>
class ManagerRowSource : public ModelRowSource
{
public:
    QList<Model> models() const override;
    std::optional<QString> error(const QString &id) const override;
    qint64 diskBytes(const QString &id) const override;
    void refreshDisk() override;
    void cancel(const QString &id) override;
    std::optional<QString> deleteModel(const QString &id) override;

protected:
    explicit ManagerRowSource(Manager &manager, QObject *parent);

    Manager &m_manager;
};

extern template class ManagerRowSource<WhisperModelManager, WhisperModelOption>;
extern template class ManagerRowSource<LocalModelManager, LocalModelOption>;

// The Whisper speech models of the program's manager.
class WhisperRowSource final : public ManagerRowSource<WhisperModelManager, WhisperModelOption>
{
    Q_OBJECT

public:
    explicit WhisperRowSource(WhisperModelManager &manager, QObject *parent = nullptr);

    std::optional<ModelActivity> activity(const QString &id) const override;
    bool isInstalled(const QString &id) const override;
    bool hasPartialData(const QString &id) const override;
    void download(const QString &id) override;
};

// The local language models of the program's manager.
class LocalModelRowSource final : public ManagerRowSource<LocalModelManager, LocalModelOption>
{
    Q_OBJECT

public:
    explicit LocalModelRowSource(LocalModelManager &manager, QObject *parent = nullptr);

    std::optional<ModelActivity> activity(const QString &id) const override;
    bool isInstalled(const QString &id) const override;
    bool hasPartialData(const QString &id) const override;
    void download(const QString &id) override;
};

} // namespace tovra
