#pragma once

#include <QString>
#include <QStringView>

namespace tovra::EngineNames {

// The engine names stored in sessions and segments ("engine"). Their text stays as it is written
// on disk, whatever engine of this system produced the lines; the engines take their names from
// here, and what is shown is displayName().
inline constexpr QStringView system = u"SpeechAnalyzer"; // the system speech engine (PocketSphinx)
inline constexpr QStringView whisper = u"WhisperKit"; // the Whisper engine
inline constexpr QStringView speakersSuffix = u"+Nemotron3"; // after the name when speakers are told apart

// The name to show for a stored engine name: the engine that runs here ("PocketSphinx",
// "Whisper"), with the speaker separation named after it; a name not listed above as it is.
QString displayName(const QString &stored);

} // namespace tovra::EngineNames
