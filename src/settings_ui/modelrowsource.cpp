/*
 * Puts two model managers behind one interface for the rows of a model list. A template holds what
 * works alike for both, and a subclass for each manager adds the activity, the installed and
 * partial-data checks and the download. Manager signals are passed on as the single changed(),
 * which carries no detail, so a listener has to read the source again; rowState() folds the
 * answers into one state. Two free functions turn fractions and byte counts into text.
 */
#include "settings_ui/modelrowsource.h"

#include "audio/whispermodelmanager.h"
#include "core/settings/options.h"
#include "llm/localmodelmanager.h"

#include <QLocale>

#include <cmath>

namespace tovra {

// The order of the checks sets the priority: a model being downloaded is Working even if it
// already has partial data or counts as installed.
ModelRowState rowState(const ModelRowSource &source, const QString &id)
{
    if (source.activity(id))
        return ModelRowState::Working;
    if (source.isInstalled(id))
        return ModelRowState::Installed;
    if (source.hasPartialData(id))
        return ModelRowState::Incomplete;
    return ModelRowState::NotInstalled;
}

void ModelRowSource::setCannotRun(std::optional<QString> reason)
{
    // An equal reason, or none after none, emits nothing.
    if (reason == m_cannotRun)
        return;
    m_cannotRun = std::move(reason);
    Q_EMIT changed();
}

QString percentText(double fraction)
{
    // Truncated, not rounded: 0.999 gives "99%", so "100%" does not appear before the fraction
    // reaches 1.
    const double percent = std::trunc(fraction * 100);
    return QString::number(static_cast<qint64>(percent)) + u'%';
}

QString sizeText(qint64 bytes)
{
    const QLocale locale;
    QString text = locale.formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
    // Whole numbers without their ".0", as the desktop's file managers show sizes.
    const QString zero = locale.decimalPoint() + locale.zeroDigit() + u' ';
    // The blank is part of the search but stays in the text: with a decimal point, 3000000 bytes
    // give "3.0 MB" and then "3 MB", while "1.5 MB" has no match.
    const qsizetype at = text.indexOf(zero);
    if (at > 0)
        text.remove(at, zero.size() - 1);
    return text;
}

// --- Both managers ---

template<class Manager, class Option>
ManagerRowSource<Manager, Option>::ManagerRowSource(Manager &manager, QObject *parent)
    : ModelRowSource(parent)
    , m_manager(manager)
{
    // The braced list compiles only while the four signals share one signature.
    for (auto signal : {&Manager::activitiesChanged, &Manager::errorsChanged, &Manager::diskBytesChanged,
                        &Manager::completedIDsChanged})
        connect(&m_manager, signal, this, &ModelRowSource::changed);
}

template<class Manager, class Option>
QList<ModelRowSource::Model> ManagerRowSource<Manager, Option>::models() const
{
    QList<Model> list;
    for (const Option &option : Option::presets())
        list.append({option.id, option.displayName, option.note});
    return list;
}

template<class Manager, class Option>
std::optional<QString> ManagerRowSource<Manager, Option>::error(const QString &id) const
{
    const auto it = m_manager.errors().constFind(id);
    return it == m_manager.errors().cend() ? std::nullopt : std::optional<QString>(*it);
}

template<class Manager, class Option>
qint64 ManagerRowSource<Manager, Option>::diskBytes(const QString &id) const
{
    // An unknown id counts as 0 bytes, which WhisperRowSource::hasPartialData() takes as no data.
    return m_manager.diskBytes().value(id, 0);
}

template<class Manager, class Option>
void ManagerRowSource<Manager, Option>::refreshDisk()
{
    m_manager.refreshDisk();
}

template<class Manager, class Option>
void ManagerRowSource<Manager, Option>::cancel(const QString &id)
{
    m_manager.cancel(id);
}

template<class Manager, class Option>
std::optional<QString> ManagerRowSource<Manager, Option>::deleteModel(const QString &id)
{
    // The result is turned round: a returned text means failure, nullopt success.
    const Result<void> result = m_manager.deleteModel(id);
    if (!result)
        return result.error().message;
    return std::nullopt;
}

// The template's methods are defined in this source file, so other files can link only to the
// instantiations named here; a further manager needs its own line.
template class ManagerRowSource<WhisperModelManager, WhisperModelOption>;
template class ManagerRowSource<LocalModelManager, LocalModelOption>;

// --- Whisper ---

WhisperRowSource::WhisperRowSource(WhisperModelManager &manager, QObject *parent)
    : ManagerRowSource(manager, parent)
{}

std::optional<ModelActivity> WhisperRowSource::activity(const QString &id) const
{
    // Held in a local so that the iterator and cend() belong to the same map.
    const QMap<QString, WhisperModelManager::Activity> all = m_manager.activities();
    const auto it = all.constFind(id);
    if (it == all.cend())
        return std::nullopt;
    ModelActivity activity;
    activity.fraction = it->fraction;
    activity.bytes = it->bytes;
    return activity;
}

bool WhisperRowSource::isInstalled(const QString &id) const
{
    return m_manager.completedIDs().contains(id);
}

bool WhisperRowSource::hasPartialData(const QString &id) const
{
    // Derived, not asked of the manager: bytes on disk without completion count as a partial
    // download.
    return !isInstalled(id) && diskBytes(id) > 0;
}

// The return value is dropped on purpose; activity() tells how the download stands.
void WhisperRowSource::download(const QString &id)
{
    (void)m_manager.download(id);
}

// --- Local language models ---

LocalModelRowSource::LocalModelRowSource(LocalModelManager &manager, QObject *parent)
    : ManagerRowSource(manager, parent)
{}

std::optional<ModelActivity> LocalModelRowSource::activity(const QString &id) const
{
    const auto it = m_manager.activities().constFind(id);
    return it == m_manager.activities().cend() ? std::nullopt : std::optional<ModelActivity>(*it);
}

bool LocalModelRowSource::isInstalled(const QString &id) const
{
    return m_manager.isDownloaded(id);
}

bool LocalModelRowSource::hasPartialData(const QString &id) const
{
    return m_manager.hasPartialData(id);
}

void LocalModelRowSource::download(const QString &id)
{
    m_manager.download(id);
}

} // namespace tovra
