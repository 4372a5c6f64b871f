#pragma once

#include "core/records/transcriptsession.h"

#include <QString>

class QWidget;

namespace tovra {

class FileChooser;

// The Markdown export of a session: the proposed file name, the save dialog and the write.
namespace SessionExport {

// The proposed name for a title: the title may come from someone else's invitation, so every
// "/" and "\" becomes "-", control characters (line breaks, tabs, the C1 range and the format
// characters that reorder text) are dropped, leading dots and blanks are dropped (no hidden file,
// no "..") and the rest is cut to 120 characters; an empty result gives "session". Then ".md".
QString fileNameFor(const QString &title);

enum class Outcome { Written, Cancelled, Failed };

struct Result
{
    Outcome outcome = Outcome::Cancelled;
    QString path;
    QString message; // the user-visible outcome of a write or a failure; empty when cancelled
};

// Asks the chooser for a path proposing fileNameFor(session.title) and writes
// SessionPersistence::markdown(session) there as UTF-8, whole (AtomicFile).
Result run(FileChooser &chooser, QWidget *parent, const TranscriptSession &session);

} // namespace SessionExport

} // namespace tovra
