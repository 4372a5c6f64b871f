/*
 * Offers an on-device language model as a text provider, either streamed or as one reply. Both
 * ways check availability first, open a new session with the system prompt and then send the
 * user's text. The model reports a stream as snapshots of the whole text so far, which
 * SnapshotPieces turns into the pieces that are sent on.
 */
#include "applefoundationprovider.h"

#include "core/catalogue.h"
#include "core/graphemes.h"

namespace tovra {

QString FMError::errorDescription() const
{
    return Tr::tr("Apple オンデバイスモデルを利用できません: %1").arg(m_reason);
}

AppleFoundationProvider::AppleFoundationProvider(std::shared_ptr<OnDeviceLanguageModel> model)
    : m_model(std::move(model))
{}

void AppleFoundationProvider::ensureAvailable(const OnDeviceLanguageModel &model)
{
    const OnDeviceAvailability availability = model.availability(OnDeviceModelUse::Default);
    if (availability.available)
        return;
    // The same hint whatever the reason.
    throw FMError::unavailable(
        Tr::tr("%1(システム設定で Apple Intelligence を有効化してください)").arg(availability.reason));
}

std::optional<QString> AppleFoundationProvider::SnapshotPieces::next(const QString &current)
{
    std::optional<QString> piece;
    // The snapshots "Hel", "Hello", "Hello" give the pieces "Hel", "lo" and none. One that does
    // not continue the previous snapshot is passed on whole.
    if (Graphemes::hasPrefix(current, m_previous)) {
        QString added = current.mid(m_previous.size());
        if (!added.isEmpty())
            piece = std::move(added);
    } else {
        piece = current;
    }
    m_previous = current;
    return piece;
}

TextStream AppleFoundationProvider::stream(const QString &system, const QString &user) const
{
    // Captures the model and not this, so the stream does not depend on the provider staying
    // alive.
    const auto producer = [model = m_model, system, user](TextStream::Writer out) {
        return produce(model, system, user, out);
    };
    return TextStream::start(producer);
}

// The parameters are taken by value because a coroutine keeps them in its own frame; references
// could dangle once it suspends. An unavailable model throws in here, not in stream().
Task<void> AppleFoundationProvider::produce(std::shared_ptr<OnDeviceLanguageModel> model, QString system, QString user,
                                            TextStream::Writer out)
{
    ensureAvailable(*model);
    const std::unique_ptr<OnDeviceSession> session = model->makeSession(OnDeviceModelUse::Default, system);
    SnapshotPieces pieces;
    // The callback refers to pieces, which lives in this frame, as the session does, until the
    // awaited response has finished.
    auto onSnapshot = [&pieces, out](const QString &snapshot) {
        if (std::optional<QString> piece = pieces.next(snapshot))
            out.send(std::move(*piece));
    };
    co_await session->streamResponse(user, std::move(onSnapshot));
}

Task<QString> AppleFoundationProvider::complete(QString system, QString user) const
{
    // Passes a copy of the model pointer, so the task can outlive the provider.
    return completeWith(m_model, std::move(system), std::move(user));
}

Task<QString> AppleFoundationProvider::completeWith(std::shared_ptr<OnDeviceLanguageModel> model, QString system,
                                                    QString user)
{
    ensureAvailable(*model);
    const std::unique_ptr<OnDeviceSession> session = model->makeSession(OnDeviceModelUse::Default, system);
    co_return co_await session->respond(user);
}

} // namespace tovra
