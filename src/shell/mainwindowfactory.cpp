/*
 * Builds a parentless widget stacking a status label with an update screen, and ties each to its
 * source by a signal plus one first call.
 */
#include "shell/mainwindowfactory.h"

#include "session/transcriptstore.h"
#include "shell/appstate.h"
#include "shell/versiongate.h"

#include <QLabel>
#include <QStackedLayout>

namespace tovra {

QWidget *makeMainWindow(AppState &state)
{
    auto *window = new QWidget;
    auto *stack = new QStackedLayout(window);
    // Both pages stay shown at once in this mode, so cover has to hide the update screen as well
    // as order the two.
    stack->setStackingMode(QStackedLayout::StackAll);
    auto *status = new QLabel(window);
    status->setObjectName(QStringLiteral("statusLine"));
    status->setTextFormat(Qt::PlainText);
    status->setAlignment(Qt::AlignCenter);
    // The callback holds state by reference, so state must outlive the window.
    auto *obsolete =
        new UpdateRequiredView(state.versionGate(), state.urlOpener(), [&state] { state.requestUpdateCheck(); });
    obsolete->setObjectName(QStringLiteral("updateRequired"));
    stack->addWidget(status);
    stack->addWidget(obsolete);
    TranscriptStore &store = state.store();
    const auto showStatus = [status, &store] { status->setText(store.statusMessage()); };
    QObject::connect(&store, &TranscriptStore::changed, status, [showStatus](TranscriptStore::Field field) {
        if (field == TranscriptStore::Field::StatusMessage)
            showStatus();
    });
    // The signal reports only later changes, so the message already there is put in here.
    showStatus();
    VersionGate &gate = state.versionGate();
    const auto cover = [obsolete, status, &gate] {
        obsolete->setVisible(gate.isObsolete());
        if (gate.isObsolete())
            obsolete->raise();
        else
            status->raise();
    };
    QObject::connect(&gate, &VersionGate::isObsoleteChanged, obsolete, cover);
    cover();
    return window;
}

} // namespace tovra
