#pragma once

#include "core/base/regularfile.h"

#include <QString>

#include <optional>

namespace tovra {

// PocketSphinx's pronouncing dictionary cut down to the words its language model knows. The
// n-gram search leaves every other word of the dictionary out of its search tree, so the cut
// dictionary gives the same words, scores and times as the whole one; the decoder then holds
// less (Debian's en-us model: 79,420 of CMUdict's 134,723 entries are for the language model's
// 72,547 words, 13 MB less, and it loads 60 ms sooner).
//
// A lexicon is made once from the two model files and kept in a private folder of the user's
// cache (standardFolder(), mode 0700), written whole (AtomicFile). Its first line, a comment for
// PocketSphinx, names the two files with their stamps (FileStamp); a lexicon whose line does not
// match the files as they are now (a new model package), that is not a regular file, is reached
// through a link, or is larger than a dictionary may be, is made again.
//
// Blocking: making one reads the language model (some 0.1 s and 30 MB, given back at once);
// any thread.
class SpeechLexicon
{
public:
    struct Sources
    {
        QString languageModel;
        QString dictionary;
    };

    // The largest dictionary read (Debian's is 3.3 MB).
    static constexpr qint64 sizeCap = 64 * 1024 * 1024;

    // <cache>/Tovra/speech.
    static QString standardFolder();

    // The lexicon of sources in folder, made first when it is missing or out of date; nothing,
    // with the reason in error, when it can neither be read nor made (the whole dictionary serves
    // then).
    static std::optional<SpeechLexicon> open(const Sources &sources, const QString &folder, QString *error = nullptr);

    // A name under which the file that was checked is read again, whatever is put at its path
    // meanwhile (its descriptor's entry in /proc/self/fd); valid while this object lives.
    QString path() const;

private:
    explicit SpeechLexicon(RegularFile file)
        : m_file(std::move(file))
    {}

    RegularFile m_file;
};

} // namespace tovra
