#pragma once

#include "assist/duckduckgosearch.h"
#include "core/async/clock.h"
#include "core/records/sessionpersistence.h"
#include "core/services/secretstore.h"
#include "core/settings/appsettings.h"
#include "core/settings/settingsstore.h"
#include "llm/llmprovider.h"
#include "llm/llmproviderfactory.h"
#include "llm/localbackends.h"
#include "platform/unavailableondevicemodel.h"
#include "scriptedmodels.h"
#include "session/historystore.h"
#include "session/transcriptstore.h"
#include "storetesting.h"
#include "testsupport.h"

#include <QDir>
#include <QList>
#include <QNetworkAccessManager>
#include <QPair>
#include <QSignalSpy>
#include <QString>
#include <QTemporaryDir>

#include <exception>
#include <memory>
#include <stdexcept>

namespace tovra {

namespace test {

// A saved history and a controller over it, wired as the program wires them, over a data folder of its own
// (XDG_DATA_HOME points there while the rig lives), the virtual clock, settings in memory, the real assistance services
// over scripted models, and a recorder of usage events and system-log lines.
struct StoreRig
{
    struct Event
    {
        QString name;
        AnalyticsParams params;
        // The value of one parameter as text ("" when absent).
        QString param(const QString &key) const
        {
            for (const auto &[k, v] : params) {
                if (k != key)
                    continue;
                if (const auto *s = std::get_if<QString>(&v))
                    return *s;
                if (const auto *i = std::get_if<qint64>(&v))
                    return QString::number(*i);
                if (const auto *d = std::get_if<double>(&v))
                    return QString::number(*d);
                return std::get<bool>(v) ? QStringLiteral("true") : QStringLiteral("false");
            }
            return {};
        }
    };

    QTemporaryDir data;
    bool dataReady = [this] {
        setEnv("XDG_DATA_HOME", data.path());
        return data.isValid();
    }();
    VirtualClock clock;
    SystemLogCapture systemLog;
    std::unique_ptr<SettingsStore> defaults = SettingsStore::inMemory();
    AppSettings settings{*defaults};
    InMemorySecretStore secrets;
    QNetworkAccessManager network;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    ScriptedBackends backends{script};
    LLMProviderFactory factory{secrets, network, backends};
    DuckDuckGoSearch search{network, QUrl(QStringLiteral("http://127.0.0.1:9/"))};
    UnavailableOnDeviceModel onDevice;
    // Titles and summaries go to the scripted local model (the on-device one is unavailable).
    bool consultScripted = [this] {
        settings.setConsultBackend(AIBackend::LocalModel);
        return true;
    }();
    QList<Event> events;
    // Destroyed right after the controller: runs what its end left posted (tasks that were
    // spawned or cancelled and now find it gone), so no task frame outlives the test.
    struct Settler
    {
        VirtualClock &clock;
        ~Settler() { clock.settle(); }
    } settler{clock};
    HistoryStore history{historyServices()};
    TranscriptStore store{services()};
    TranscriptStoreTesting set{store};

    // The data folder goes only once the writes queued for it have ended.
    ~StoreRig() { waitForWrites(); }

    HistoryStore::Services historyServices()
    {
        HistoryStore::Services s;
        s.settings = &settings;
        s.clock = &clock;
        s.models = &factory;
        s.onDeviceModel = &onDevice;
        s.sendEvent = [this](const QString &name, const AnalyticsParams &params) { events.append({name, params}); };
        return s;
    }

    TranscriptStore::Services services()
    {
        TranscriptStore::Services s;
        s.history = &history;
        s.settings = &settings;
        s.clock = &clock;
        s.models = &factory;
        s.search = &search;
        s.onDeviceModel = &onDevice;
        s.sendEvent = [this](const QString &name, const AnalyticsParams &params) { events.append({name, params}); };
        return s;
    }

    // The events sent with that name.
    QList<Event> eventsNamed(const QString &name) const
    {
        QList<Event> found;
        for (const Event &e : events)
            if (e.name == name)
                found.append(e);
        return found;
    }

    // A finalized line as the engine would give it.
    TranscriptSegment line(const QString &text) const
    {
        return TranscriptSegment::make(text, QStringLiteral("SpeechAnalyzer"), 0.0, 1.0, clock.now(), std::nullopt);
    }

    // Writes an autosave file as an earlier run would have left it.
    static bool writeAutosave(const TranscriptSession &record)
    {
        QDir().mkpath(SessionPersistence::rootDirectory());
        return SessionPersistence::saveCurrentSync(record);
    }

    // Waits until the autosave and session writes queued so far have taken effect.
    static void waitForWrites()
    {
        SessionPersistence::waitForCurrentWrites();
        SessionPersistence::waitForSessionWrites();
    }
};

} // namespace test
} // namespace tovra
