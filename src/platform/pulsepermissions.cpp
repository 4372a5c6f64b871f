/*
 * Turns what the sound server reports into a yes or no for each kind of capture. A request awaits
 * the query on a pool thread, passes the resulting state to a static judging method, and logs a
 * refusal before returning the answer. The judging methods work from the state alone, so they give
 * the same verdict for the same state.
 */
#include "platform/pulsepermissions.h"

#include "core/text/catalogue.h"
#include "core/text/debuglog.h"

namespace tovra {

namespace {

PermissionAnswer granted()
{
    return PermissionAnswer{true, QString()};
}

PermissionAnswer refused(const QString &reason)
{
    return PermissionAnswer{false, reason};
}

// Why the server could not be asked, in words for the user.
QString unreachableReason(const PulseServerState &state)
{
    // Only a timeout gets words of its own here, because errorText is empty then; other failures
    // show errorText as it is, untranslated.
    const QString detail =
        state.failure == PulseConnection::Failure::TimedOut ? Tr::tr("応答がありません") : state.errorText;
    return Tr::tr("サウンドサーバー(PulseAudio / PipeWire)に接続できません: %1").arg(detail);
}

// The server's answer, asked on a thread of the pool; the task resumes on the main thread.
Task<PulseServerState> queryServer(std::chrono::milliseconds timeout)
{
    // The timeout is copied into the closure, so the pool thread reads nothing of the
    // PulsePermissions object.
    auto query = [timeout] { return PulseServerProbe::query(timeout); };
    co_return co_await runInPool(std::move(query));
}

void logRefusal(const QString &what, const PermissionAnswer &answer)
{
    if (!answer.granted)
        DebugLog::log(QStringLiteral("Permissions: %1 不可: %2").arg(what, answer.reason));
}

} // namespace

PulsePermissions::PulsePermissions(std::chrono::milliseconds timeout)
    : m_timeout(timeout)
{}

PermissionAnswer PulsePermissions::microphoneAnswer(const PulseServerState &state)
{
    // This check must come first: a failed state has no sources, so the next one would report a
    // missing microphone when the server was unreachable.
    if (!state.answered())
        return refused(unreachableReason(state));
    if (!state.microphone())
        return refused(Tr::tr("マイク(既定の入力)が見つかりません。サウンドの設定で入力装置を選んでください。"));
    return granted();
}

PermissionAnswer PulsePermissions::systemAudioAnswer(const PulseServerState &state)
{
    if (!state.answered())
        return refused(unreachableReason(state));
    if (!state.outputMonitor())
        return refused(
            Tr::tr("システム音声を取り込むモニター入力が見つかりません。サウンドの設定で出力装置を確認してください。"));
    return granted();
}

Task<PermissionAnswer> PulsePermissions::requestMicrophone()
{
    const PermissionAnswer answer = microphoneAnswer(co_await queryServer(m_timeout));
    logRefusal(QStringLiteral("マイク"), answer);
    co_return answer;
}

Task<PermissionAnswer> PulsePermissions::requestScreenRecording()
{
    const PermissionAnswer answer = systemAudioAnswer(co_await queryServer(m_timeout));
    logRefusal(QStringLiteral("システム音声"), answer);
    co_return answer;
}

} // namespace tovra
