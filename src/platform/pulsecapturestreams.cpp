#include "platform/pulsecapturestreams.h"

#include "core/text/catalogue.h"

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <QtDebug>

#include <initializer_list>
#include <utility>

namespace tovra {

namespace {

const char applicationIDText[] = "jp.co.kelb.Tovra";
const char applicationNameText[] = "Tovra";

constexpr pa_sample_spec captureFormat{PA_SAMPLE_FLOAT32LE, 16000, 1};

// Ten milliseconds a fragment: the samples reach the capture queue well ahead of each 100 ms
// mix, and a lost fragment is short.
constexpr std::uint32_t fragmentBytes = 160 * sizeof(float);

// Holds the threaded main loop's lock: its thread runs no callback meanwhile.
class MainloopLock
{
public:
    explicit MainloopLock(pa_threaded_mainloop *loop)
        : m_loop(loop)
    {
        pa_threaded_mainloop_lock(m_loop);
    }
    ~MainloopLock() { pa_threaded_mainloop_unlock(m_loop); }
    MainloopLock(const MainloopLock &) = delete;
    MainloopLock &operator=(const MainloopLock &) = delete;

private:
    pa_threaded_mainloop *m_loop;
};

struct ProplistFree
{
    void operator()(pa_proplist *list) const { pa_proplist_free(list); }
};
using Proplist = std::unique_ptr<pa_proplist, ProplistFree>;

struct OperationUnref
{
    void operator()(pa_operation *operation) const { pa_operation_unref(operation); }
};
using Operation = std::unique_ptr<pa_operation, OperationUnref>;

// A property list holding the entries; null when libpulse refused one of them.
Proplist makeProplist(std::initializer_list<std::pair<const char *, QByteArray>> entries)
{
    Proplist list(pa_proplist_new());
    if (!list)
        return {};
    for (const auto &[key, value] : entries) {
        if (pa_proplist_sets(list.get(), key, value.constData()) < 0)
            return {};
    }
    return list;
}

Error unreachable(const QString &detail)
{
    return Error{Tr::tr("サウンドサーバー(PulseAudio / PipeWire)に接続できません: %1").arg(detail),
                 CaptureStreams::Unreachable};
}

Error streamFailed(const QString &detail)
{
    return Error{Tr::tr("音声の取り込みを開始できません: %1").arg(detail), CaptureStreams::StreamFailed};
}

Error setupFailed(const char *call)
{
    return streamFailed(QStringLiteral("%1 failed").arg(QLatin1String(call)));
}

} // namespace

// One start of the streams: the main loop, the client and the two streams, torn down together.
class PulseCaptureStreams::Run
{
public:
    Run(const Handlers &handlers, std::chrono::milliseconds timeout)
        : m_handlers(handlers)
        , m_timeout(timeout)
    {}
    ~Run();
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    // Called once, right after construction.
    Result<void> open();

private:
    struct Stream
    {
        Run *run;
        CaptureSource source;
        QString label; // for the log
        pa_stream *stream = nullptr;
        bool reported = false; // its end was handed to the owner
    };

    Result<void> connectContext();
    Result<QByteArray> findMonitor();
    Result<void> openStream(Stream &stream, const char *device, const QString &mediaName);
    Result<void> waitUntilStreamsReady();
    // Waits for an operation to end and releases it; false when it did not complete.
    bool finish(pa_operation *operation);
    // Why the server is lost to us: no answer in time, or libpulse's reason.
    Error lostServer() const;
    QString contextError() const;
    void report(Stream &stream, const QString &detail);
    void close(Stream &stream);

    static void onContextState(pa_context *context, void *userdata);
    static void onDeadline(pa_mainloop_api *api, pa_time_event *event, const struct timeval *tv, void *userdata);
    static void onServerInfo(pa_context *context, const pa_server_info *info, void *userdata);
    static void onSinkInfo(pa_context *context, const pa_sink_info *info, int eol, void *userdata);
    static void onStreamState(pa_stream *stream, void *userdata);
    static void onRead(pa_stream *stream, size_t bytes, void *userdata);

    const Handlers &m_handlers;
    const std::chrono::milliseconds m_timeout;

    pa_threaded_mainloop *m_loop = nullptr;
    bool m_loopStarted = false;
    pa_context *m_context = nullptr;
    pa_time_event *m_deadline = nullptr;
    // Below: guarded by the main loop's lock.
    bool m_timedOut = false;
    bool m_running = false; // open() succeeded: from now on a stream's end goes to the owner
    QByteArray m_defaultSink;
    QByteArray m_monitor;
    Stream m_microphone{this, CaptureSource::Microphone, QStringLiteral("マイク")};
    Stream m_system{this, CaptureSource::SystemAudio, QStringLiteral("システム音声")};
};

PulseCaptureStreams::Run::~Run()
{
    if (!m_loop)
        return;
    {
        MainloopLock lock(m_loop);
        m_running = false;
        close(m_microphone);
        close(m_system);
        if (m_deadline)
            pa_threaded_mainloop_get_api(m_loop)->time_free(m_deadline);
        if (m_context) {
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
    }
    // Outside the lock: stopping joins the loop's thread.
    if (m_loopStarted)
        pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

void PulseCaptureStreams::Run::close(Stream &stream)
{
    if (!stream.stream)
        return;
    // No callback of a stream that is going away may reach the owner.
    pa_stream_set_read_callback(stream.stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream.stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream.stream)) && pa_stream_disconnect(stream.stream) < 0) {
        // The connection is going anyway; the reference is released below all the same.
        qWarning("pa_stream_disconnect failed: %s", pa_strerror(pa_context_errno(m_context)));
    }
    pa_stream_unref(stream.stream);
    stream.stream = nullptr;
}

Result<void> PulseCaptureStreams::Run::open()
{
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
        return setupFailed("pa_threaded_mainloop_new");
    pa_threaded_mainloop_set_name(m_loop, "tovra-pulse");

    const Proplist properties =
        makeProplist({{PA_PROP_APPLICATION_NAME, applicationNameText}, {PA_PROP_APPLICATION_ID, applicationIDText}});
    if (!properties)
        return setupFailed("pa_proplist_sets");
    m_context =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), applicationNameText, properties.get());
    if (!m_context)
        return setupFailed("pa_context_new_with_proplist");
    pa_context_set_state_callback(m_context, &Run::onContextState, this);
    if (pa_threaded_mainloop_start(m_loop) < 0)
        return setupFailed("pa_threaded_mainloop_start");
    m_loopStarted = true;

    MainloopLock lock(m_loop);
    // Every wait below also ends at this deadline, so a server that never answers cannot hold
    // the caller longer than the timeout.
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(m_timeout).count();
    m_deadline = pa_context_rttime_new(m_context, pa_rtclock_now() + pa_usec_t(microseconds), &Run::onDeadline, this);
    if (!m_deadline)
        return setupFailed("pa_context_rttime_new");

    if (auto connected = connectContext(); !connected)
        return connected;
    const Result<QByteArray> monitor = findMonitor();
    if (!monitor)
        return monitor.error();
    // The microphone is the server's default source (null), followed when the user changes it.
    if (auto opened = openStream(m_system, monitor.value().constData(), Tr::tr("システム音声")); !opened)
        return opened;
    if (auto opened = openStream(m_microphone, nullptr, Tr::tr("マイク")); !opened)
        return opened;
    if (auto ready = waitUntilStreamsReady(); !ready)
        return ready;

    pa_threaded_mainloop_get_api(m_loop)->time_free(m_deadline);
    m_deadline = nullptr;
    m_running = true;
    return {};
}

Result<void> PulseCaptureStreams::Run::connectContext()
{
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return unreachable(contextError());
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(m_context);
        if (state == PA_CONTEXT_READY)
            return {};
        if (!PA_CONTEXT_IS_GOOD(state) || m_timedOut)
            return lostServer();
        pa_threaded_mainloop_wait(m_loop);
    }
}

Result<QByteArray> PulseCaptureStreams::Run::findMonitor()
{
    if (!finish(pa_context_get_server_info(m_context, &Run::onServerInfo, this)))
        return lostServer();
    const Error noMonitor{
        Tr::tr("システム音声を取り込むモニター入力が見つかりません。サウンドの設定で出力装置を確認してください。"),
        CaptureStreams::NoDevice};
    if (m_defaultSink.isEmpty())
        return noMonitor;
    // The sink names its own monitor; "<sink>.monitor" is only PulseAudio's habit.
    if (!finish(pa_context_get_sink_info_by_name(m_context, m_defaultSink.constData(), &Run::onSinkInfo, this)))
        return lostServer();
    if (m_monitor.isEmpty())
        return noMonitor;
    return m_monitor;
}

Result<void> PulseCaptureStreams::Run::openStream(Stream &stream, const char *device, const QString &mediaName)
{
    const Proplist properties = makeProplist({{PA_PROP_MEDIA_NAME, mediaName.toUtf8()},
                                              {PA_PROP_APPLICATION_NAME, applicationNameText},
                                              {PA_PROP_APPLICATION_ID, applicationIDText}});
    if (!properties)
        return setupFailed("pa_proplist_sets");
    pa_channel_map map{};
    if (!pa_channel_map_init_mono(&map))
        return setupFailed("pa_channel_map_init_mono");
    stream.stream =
        pa_stream_new_with_proplist(m_context, mediaName.toUtf8().constData(), &captureFormat, &map, properties.get());
    if (!stream.stream)
        return streamFailed(contextError());
    pa_stream_set_state_callback(stream.stream, &Run::onStreamState, &stream);
    pa_stream_set_read_callback(stream.stream, &Run::onRead, &stream);

    pa_buffer_attr attributes{};
    attributes.maxlength = std::uint32_t(-1); // the server's default
    attributes.tlength = std::uint32_t(-1); // playback only
    attributes.prebuf = std::uint32_t(-1); // playback only
    attributes.minreq = std::uint32_t(-1); // playback only
    attributes.fragsize = fragmentBytes;
    if (pa_stream_connect_record(stream.stream, device, &attributes, PA_STREAM_ADJUST_LATENCY) < 0)
        return streamFailed(contextError());
    return {};
}

Result<void> PulseCaptureStreams::Run::waitUntilStreamsReady()
{
    for (;;) {
        bool ready = true;
        for (const Stream *stream : {&m_system, &m_microphone}) {
            const pa_stream_state_t state = pa_stream_get_state(stream->stream);
            if (!PA_STREAM_IS_GOOD(state)) {
                if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)))
                    return lostServer();
                return streamFailed(QStringLiteral("%1: %2").arg(stream->label, contextError()));
            }
            ready = ready && state == PA_STREAM_READY;
        }
        if (ready)
            break;
        if (m_timedOut)
            return lostServer();
        pa_threaded_mainloop_wait(m_loop);
    }
    // Without the FIX flags the server converts to what was asked; make sure it did.
    for (const Stream *stream : {&m_system, &m_microphone}) {
        const pa_sample_spec *format = pa_stream_get_sample_spec(stream->stream);
        if (!format || !pa_sample_spec_equal(format, &captureFormat))
            return streamFailed(QStringLiteral("%1: the server does not deliver 16 kHz mono float").arg(stream->label));
    }
    return {};
}

bool PulseCaptureStreams::Run::finish(pa_operation *started)
{
    if (!started)
        return false;
    const Operation operation(started);
    while (pa_operation_get_state(operation.get()) == PA_OPERATION_RUNNING) {
        if (m_timedOut || !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))) {
            // Its callback must not run after we stopped waiting for it.
            pa_operation_cancel(operation.get());
            return false;
        }
        pa_threaded_mainloop_wait(m_loop);
    }
    return pa_operation_get_state(operation.get()) == PA_OPERATION_DONE;
}

Error PulseCaptureStreams::Run::lostServer() const
{
    if (m_timedOut && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)))
        return unreachable(Tr::tr("応答がありません"));
    return unreachable(contextError());
}

QString PulseCaptureStreams::Run::contextError() const
{
    return QString::fromUtf8(pa_strerror(pa_context_errno(m_context)));
}

void PulseCaptureStreams::Run::report(Stream &stream, const QString &detail)
{
    if (!m_running || stream.reported)
        return;
    stream.reported = true;
    if (m_handlers.stopped)
        m_handlers.stopped(QStringLiteral("%1: %2").arg(stream.label, detail));
}

void PulseCaptureStreams::Run::onContextState(pa_context *, void *userdata)
{
    // A failed connection fails its streams too, and each reports its own end.
    pa_threaded_mainloop_signal(static_cast<Run *>(userdata)->m_loop, 0);
}

void PulseCaptureStreams::Run::onDeadline(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata)
{
    auto *run = static_cast<Run *>(userdata);
    run->m_timedOut = true;
    pa_threaded_mainloop_signal(run->m_loop, 0);
}

void PulseCaptureStreams::Run::onServerInfo(pa_context *, const pa_server_info *info, void *userdata)
{
    auto *run = static_cast<Run *>(userdata);
    if (info && info->default_sink_name)
        run->m_defaultSink = QByteArray(info->default_sink_name);
    pa_threaded_mainloop_signal(run->m_loop, 0);
}

void PulseCaptureStreams::Run::onSinkInfo(pa_context *, const pa_sink_info *info, int eol, void *userdata)
{
    auto *run = static_cast<Run *>(userdata);
    // eol < 0: no such sink (it went away between the two questions); the monitor stays unknown.
    if (eol == 0 && info && info->monitor_source_name)
        run->m_monitor = QByteArray(info->monitor_source_name);
    pa_threaded_mainloop_signal(run->m_loop, 0);
}

void PulseCaptureStreams::Run::onStreamState(pa_stream *s, void *userdata)
{
    auto *stream = static_cast<Stream *>(userdata);
    Run *run = stream->run;
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
        run->report(*stream, run->contextError());
    pa_threaded_mainloop_signal(run->m_loop, 0);
}

void PulseCaptureStreams::Run::onRead(pa_stream *s, size_t, void *userdata)
{
    auto *stream = static_cast<Stream *>(userdata);
    Run *run = stream->run;
    for (;;) {
        const void *data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0) {
            run->report(*stream, run->contextError());
            break;
        }
        if (bytes == 0)
            break; // nothing buffered
        // No data with a size is a hole in the stream: nothing to hand over, only to drop.
        if (data && run->m_handlers.samples) {
            const auto *first = static_cast<const float *>(data);
            run->m_handlers.samples(stream->source, std::vector<float>(first, first + bytes / sizeof(float)));
        }
        if (pa_stream_drop(s) < 0) {
            run->report(*stream, run->contextError());
            break;
        }
    }
    pa_threaded_mainloop_signal(run->m_loop, 0);
}

PulseCaptureStreams::PulseCaptureStreams(std::chrono::milliseconds timeout)
    : m_timeout(timeout)
{}

PulseCaptureStreams::~PulseCaptureStreams()
{
    stop();
}

void PulseCaptureStreams::setHandlers(Handlers handlers)
{
    m_handlers = std::move(handlers);
}

Result<void> PulseCaptureStreams::start()
{
    stop();
    m_run = std::make_unique<Run>(m_handlers, m_timeout);
    Result<void> opened = m_run->open();
    if (!opened)
        m_run.reset();
    return opened;
}

void PulseCaptureStreams::stop()
{
    m_run.reset();
}

QString PulseCaptureStreams::applicationID()
{
    return QString::fromLatin1(applicationIDText);
}

} // namespace tovra
