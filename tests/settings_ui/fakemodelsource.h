/*
 * Stands in for a model manager behind the settings rows, without network or files. The test fills
 * the public tables, the rows read them through the overridden getters, and what the rows ask for
 * is recorded. Downloads, cancels and deletions also alter the tables and emit changed(), so the
 * rows can be watched following the new state.
 */
#pragma once

#include "settings_ui/modelrowsource.h"

#include <QMap>
#include <QSet>
#include <QStringList>

namespace tovra::test {

// A model manager's tables set by the test, recording what the rows ask of it.
class FakeModelSource final : public ModelRowSource
{
public:
    QList<Model> list;
    // A model missing from this table has no activity, one missing from errors has no error, and
    // one missing from disk takes 0 bytes.
    QMap<QString, ModelActivity> activities;
    QMap<QString, QString> errors;
    QMap<QString, qint64> disk;
    QSet<QString> complete;
    // A deletion of one of these is refused with this text.
    QMap<QString, QString> refusals;

    QStringList downloads, cancels, deletions;
    int refreshes = 0;

    explicit FakeModelSource(QList<Model> models)
        : list(std::move(models))
    {}

    // Writing to the tables directly signals nothing, so a test calls this afterwards to make the
    // rows read them again.
    void announce() { Q_EMIT changed(); }

    QList<Model> models() const override { return list; }
    std::optional<ModelActivity> activity(const QString &id) const override
    {
        return activities.contains(id) ? std::optional<ModelActivity>(activities.value(id)) : std::nullopt;
    }
    std::optional<QString> error(const QString &id) const override
    {
        return errors.contains(id) ? std::optional<QString>(errors.value(id)) : std::nullopt;
    }
    qint64 diskBytes(const QString &id) const override { return disk.value(id, 0); }
    // Some bytes on disk are needed both here and for partial data; the complete set then decides
    // between them. With 500 bytes a model outside the set is partial and one inside it is
    // installed, while with 0 bytes it is neither.
    bool isInstalled(const QString &id) const override { return complete.contains(id) && disk.value(id, 0) > 0; }
    bool hasPartialData(const QString &id) const override { return !complete.contains(id) && disk.value(id, 0) > 0; }
    void refreshDisk() override { ++refreshes; }
    void download(const QString &id) override
    {
        downloads.append(id);
        errors.remove(id);
        // Starts from the bytes already on disk, so a partial download does not begin again at 0.
        activities.insert(id, ModelActivity{std::nullopt, disk.value(id, 0), std::nullopt, false});
        Q_EMIT changed();
    }
    void cancel(const QString &id) override
    {
        cancels.append(id);
        // A cancel is recorded even when nothing is running, but changed() is emitted only if an
        // activity was removed. The bytes on disk stay.
        if (activities.remove(id))
            Q_EMIT changed();
    }
    std::optional<QString> deleteModel(const QString &id) override
    {
        // A refusal returns before anything is recorded or removed, so deletions lists only those
        // carried out.
        if (refusals.contains(id))
            return refusals.value(id);
        deletions.append(id);
        disk.remove(id);
        complete.remove(id);
        errors.remove(id);
        Q_EMIT changed();
        return std::nullopt;
    }
};

} // namespace tovra::test
