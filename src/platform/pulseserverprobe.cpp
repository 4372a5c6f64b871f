/*
 * Takes a snapshot of the server's defaults and sources, and picks the source to capture from it.
 * The query connects, then runs two introspection requests in turn, whose callbacks fill the state
 * through their userdata pointers. A failing step discards what was gathered, so a failed state
 * carries no sources. The lookups return pointers into the state's own list, valid only while that
 * state lives and its list is unchanged.
 */
#include "platform/pulseserverprobe.h"

#include <pulse/context.h>
#include <pulse/def.h>
#include <pulse/introspect.h>

#include <algorithm>

namespace tovra {

const PulseSource *PulseServerState::findSource(const QString &name) const
{
    for (const PulseSource &source : sources) {
        if (source.name == name)
            return &source;
    }
    return nullptr;
}

const PulseSource *PulseServerState::microphone() const
{
    // The server may name a default that is gone, or fall back to a monitor when the last input
    // disappears; neither is a microphone.
    const PulseSource *source = defaultSource.isEmpty() ? nullptr : findSource(defaultSource);
    return source && !source->isMonitor ? source : nullptr;
}

const PulseSource *PulseServerState::outputMonitor() const
{
    // Remembers the first monitor while still looking for the default sink's. With monitors of A
    // and B in that order, a default sink B returns B's; a default sink C, which has none, returns
    // A's.
    const PulseSource *first = nullptr;
    for (const PulseSource &source : sources) {
        if (!source.isMonitor)
            continue;
        if (!defaultSink.isEmpty() && source.monitoredSink == defaultSink)
            return &source;
        if (!first)
            first = &source;
    }
    return first;
}

namespace {

QString textOf(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}

// The list callback needs a flag beside the state, since the server can report a list error
// through the callback itself; query() checks it after finish() has succeeded.
struct Collected
{
    PulseServerState *state = nullptr;
    bool listFailed = false;
};

void onServerInfo(pa_context *, const pa_server_info *info, void *userdata)
{
    auto *state = static_cast<PulseServerState *>(userdata);
    if (!info)
        return;
    state->serverName = textOf(info->server_name);
    state->serverVersion = textOf(info->server_version);
    state->defaultSink = textOf(info->default_sink_name);
    state->defaultSource = textOf(info->default_source_name);
}

void onSourceInfo(pa_context *, const pa_source_info *info, int eol, void *userdata)
{
    auto *collected = static_cast<Collected *>(userdata);
    // libpulse calls this once per source with eol at 0, then once with a positive eol and no info
    // to end the list; a negative eol means the listing failed.
    if (eol < 0) {
        collected->listFailed = true;
        return;
    }
    if (eol > 0 || !info)
        return;
    PulseSource source;
    source.name = textOf(info->name);
    source.description = textOf(info->description);
    source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    source.monitoredSink = textOf(info->monitor_of_sink_name);
    collected->state->sources.append(source);
}

} // namespace

namespace PulseServerProbe {

PulseServerState query(std::chrono::milliseconds timeout)
{
    using namespace std::chrono;
    // One deadline covers all three steps. With 3000 ms, if connecting takes 1200, the server info
    // may take 1800; if that takes 300, the list gets 1500. The clamp in left() keeps a passed
    // deadline from giving a negative wait.
    const auto deadline = steady_clock::now() + timeout;
    const auto left = [deadline] {
        return std::max(milliseconds(0), duration_cast<milliseconds>(deadline - steady_clock::now()));
    };

    PulseServerState state;
    Collected collected{&state};
    // Declared after state and collected, so it is destroyed before the objects its callbacks
    // write to.
    PulseConnection connection(QStringLiteral("Tovra"));
    const auto fail = [&] {
        state = PulseServerState();
        state.failure = connection.failure();
        state.errorText = connection.errorText();
        return state;
    };

    if (!connection.connect(timeout))
        return fail();
    if (!connection.finish(pa_context_get_server_info(connection.context(), onServerInfo, &state), left()))
        return fail();
    if (!connection.finish(pa_context_get_source_info_list(connection.context(), onSourceInfo, &collected), left()))
        return fail();
    if (collected.listFailed) {
        state = PulseServerState();
        state.failure = PulseConnection::Failure::Unreachable;
        state.errorText = QStringLiteral("the server did not list its sources");
    }
    return state;
}

} // namespace PulseServerProbe

} // namespace tovra
