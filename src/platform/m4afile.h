#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace tovra {

// Writes 16 kHz mono float audio as AAC (about 32 kbit/s) in an MPEG-4 audio file (.m4a), with
// FFmpeg. The file is fragmented (an empty index up front, then a fragment about every second,
// each flushed to disk), so a recording cut off by a crash, a kill or a power loss stays
// playable up to its last fragment: no index written at the end is needed to read it.
//
// Not thread-safe: one thread at a time (the recorder serialises its callers). Writing blocks on
// the disk for the few kilobytes of each fragment.
//
// A fragmented file carries no edit list, so its audio starts with the encoder's priming (1024
// samples, 64 ms) and ends on a whole encoder frame: a recording reads back about 0.1 s longer
// than what was written. Positions in the file (segment offsets) are measured in the same file,
// so they stay consistent.
class M4aWriter
{
public:
    static constexpr int sampleRate = 16000;

    M4aWriter();
    ~M4aWriter(); // finishes an open file
    M4aWriter(const M4aWriter &) = delete;
    M4aWriter &operator=(const M4aWriter &) = delete;

    // Creates the file (the folder must exist; an existing file is replaced). False, with
    // errorString(), when it cannot be created or the encoder is missing.
    bool open(const QString &path);
    bool isOpen() const;

    // Encodes the samples (any count; they are re-chunked to the encoder's frame size). False
    // when encoding or writing failed; the file then stays as far as it got.
    bool write(const float *samples, std::size_t frames);

    // Encodes what is left, completes and closes the file. False when that failed.
    bool finish();

    QString errorString() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Reads an audio file as mono float samples at the requested rate (resampled as needed, channels
// averaged into the mono mix). Only what we write is read: MPEG-4 audio (.m4a and its kin) and
// WAV (the test feed), from a regular file opened without following a symbolic link; a FIFO, a
// device, a link or a file of another format (a playlist or concat script that would pull in
// other files) is refused at open(), with the reason in errorString(). Nothing the file names is
// ever opened. Not thread-safe; blocks on the disk.
class AudioFileReader
{
public:
    AudioFileReader();
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader &) = delete;
    AudioFileReader &operator=(const AudioFileReader &) = delete;

    // Opens the file's best audio stream. False when the file cannot be read or has no audio.
    bool open(const QString &path, int outputRate = 16000);
    // The sample rate of the file's own audio stream.
    int sourceRate() const;
    // Appends up to maxFrames decoded samples to out; false at the end of the audio or on an
    // error (errorString() tells which).
    bool read(std::vector<float> &out, std::size_t maxFrames);
    bool atEnd() const;
    QString errorString() const;

    // The whole audio of a file; nothing when it cannot be read.
    static std::optional<std::vector<float>> readAll(const QString &path, int outputRate = 16000);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// What a file's container says of its audio.
struct AudioFileProbe
{
    bool readable = false; // the file opened as a media file
    bool hasAudio = false; // it holds an audio stream
    double durationSeconds = 0; // 0 when unknown
    QString error; // why it is not readable
};

// Opens the file's container (as AudioFileReader does, with the same limits) and reads its
// duration; when the container does not state one (a fragmented file whose recording was cut
// off), the duration is measured from its packets.
AudioFileProbe probeAudioFile(const QString &path);

} // namespace tovra
