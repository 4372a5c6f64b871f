#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace tovra::test {

// What the tests that start the built program share: its private home and test speech.

// The folder of pocketsphinx-testdata's recordings of human speech.
inline const QString speechDataFolder = QStringLiteral("/usr/share/pocketsphinx/test/data/");

// The recordings of pocketsphinx-testdata (16 kHz 16-bit mono PCM), each followed by two seconds
// of silence, as one WAV file at path. False when a recording is missing or the file cannot be written.
bool writeSpeechWAV(const QString &path, const QStringList &recordings);

// Makes the folders of a private home below root: home, data, config, cache and runtime (the
// last one the owner's only, as XDG_RUNTIME_DIR must be). False when one cannot be made.
bool makeProgramHome(const QString &root);

// The environment of a program run over the home below root: HOME and the XDG folders there, no
// system bus, none of the test-audio switches of the calling environment; then each "NAME=value"
// of entries in order.
QProcessEnvironment programEnvironment(const QString &root, const QStringList &entries);

} // namespace tovra::test
