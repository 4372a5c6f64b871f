/*
 * Answers with the platform's on-device language model, as a stream or as one reply. Both ways
 * first check that the model is available, then open a new session with the system text, so
 * nothing carries over between calls. Streaming receives snapshots of the whole answer so far and
 * turns them into pieces; the one-shot way awaits the session's full reply instead. The
 * registration's readiness check gives the same wording as the error raised here.
 */
#include "llm/ondeviceprovider.h"

#include "llm/localbackends.h"
#include "llm/providerregistry.h"

#include "core/text/catalogue.h"
#include "core/text/graphemes.h"

namespace tovra {

QString OnDeviceModelError::errorDescription() const
{
    return Tr::tr("オンデバイスモデルを利用できません: %1").arg(m_reason);
}

OnDeviceProvider::OnDeviceProvider(std::shared_ptr<OnDeviceLanguageModel> model)
    : m_model(std::move(model))
{}

void OnDeviceProvider::ensureAvailable(const OnDeviceLanguageModel &model)
{
    const OnDeviceAvailability availability = model.availability(OnDeviceModelUse::Default);
    if (availability.available)
        return;
    // The model layer's reason already says what to use instead.
    throw OnDeviceModelError::unavailable(availability.reason);
}

// Returns what the snapshot adds to the one before: after "Hel", "Hello" gives "lo", and a second
// "Hello" gives nothing. A snapshot that does not continue the previous one, such as "Yes" after
// "Hello", is returned whole.
std::optional<QString> OnDeviceProvider::SnapshotPieces::next(const QString &current)
{
    std::optional<QString> piece;
    if (Graphemes::hasPrefix(current, m_previous)) {
        QString added = current.mid(m_previous.size());
        if (!added.isEmpty())
            piece = std::move(added);
    } else {
        piece = current;
    }
    // Stored in every case, so after a rewritten answer the next comparison starts from the new
    // text.
    m_previous = current;
    return piece;
}

TextStream OnDeviceProvider::stream(const QString &system, const QString &user) const
{
    const auto producer = [model = m_model, system, user](TextStream::Writer out) {
        return produce(model, system, user, out);
    };
    return TextStream::start(producer);
}

Task<void> OnDeviceProvider::produce(std::shared_ptr<OnDeviceLanguageModel> model, QString system, QString user,
                                     TextStream::Writer out)
{
    // Runs inside the producer's task, so the error reaches the reader through the stream, before
    // any text.
    ensureAvailable(*model);
    const std::unique_ptr<OnDeviceSession> session = model->makeSession(OnDeviceModelUse::Default, system);
    SnapshotPieces pieces;
    // Captures `pieces` by reference; it lives in this coroutine's frame, which lasts until the
    // awaited response ends.
    auto onSnapshot = [&pieces, out](const QString &snapshot) {
        if (std::optional<QString> piece = pieces.next(snapshot))
            out.send(std::move(*piece));
    };
    co_await session->streamResponse(user, std::move(onSnapshot));
}

Task<QString> OnDeviceProvider::complete(QString system, QString user) const
{
    return completeWith(m_model, std::move(system), std::move(user));
}

Task<QString> OnDeviceProvider::completeWith(std::shared_ptr<OnDeviceLanguageModel> model, QString system, QString user)
{
    // The shared pointer parameter keeps the model alive while the reply is awaited.
    ensureAvailable(*model);
    const std::unique_ptr<OnDeviceSession> session = model->makeSession(OnDeviceModelUse::Default, system);
    co_return co_await session->respond(user);
}

namespace {

const BackendProvider::Registration onDeviceRegistration{
    u"appleOnDevice",
    {
        .make = [](const ProviderParts &p) { return p.local->onDeviceProvider(); },
        .unavailable = [](const Readiness &r) -> std::optional<QString> {
            const OnDeviceAvailability availability = r.local->onDeviceAvailability();
            if (availability.available)
                return std::nullopt;
            // The error is built only for its text and not thrown.
            return OnDeviceModelError::unavailable(availability.reason).errorDescription();
        },
    },
};

} // namespace

} // namespace tovra
