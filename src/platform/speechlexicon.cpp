#include "platform/speechlexicon.h"

#include "core/base/atomicfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include <memory>
#include <string>
#include <unordered_set>

#include <unistd.h>

namespace tovra {

namespace {

// The start of a lexicon's first line; PocketSphinx skips lines that begin with "##".
const QByteArray headerStart = QByteArrayLiteral("## tovra-lexicon 1");

struct LogMathFree
{
    void operator()(logmath_t *lmath) const { logmath_free(lmath); }
};

struct NgramModelFree
{
    void operator()(ngram_model_t *model) const { ngram_model_free(model); }
};

std::string asciiLower(const char *text, std::size_t length)
{
    std::string out(text, length);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

// The header that names the sources as they are now: each file's real path (a link followed, as
// PocketSphinx follows it) and its stamp. Nothing when a source cannot be opened.
std::optional<QByteArray> headerFor(const SpeechLexicon::Sources &sources, QString *error)
{
    QByteArray header = headerStart;
    for (const QString &source : {sources.languageModel, sources.dictionary}) {
        const QString real = QFileInfo(source).canonicalFilePath();
        const Result<RegularFile> file = RegularFile::open(real.isEmpty() ? source : real);
        if (!file) {
            *error = source + QStringLiteral(": ") + file.error().message;
            return std::nullopt;
        }
        const FileStamp &stamp = file.value().stamp();
        header += ' ' + QFile::encodeName(real).toPercentEncoding() + ' ' + QByteArray::number(stamp.size) + ' '
            + QByteArray::number(stamp.modifiedNs) + ' ' + QByteArray::number(stamp.inode) + ' '
            + QByteArray::number(stamp.changedNs);
    }
    return header + '\n';
}

// The words of the language model, in lower case.
std::optional<std::unordered_set<std::string>> vocabulary(const QString &path)
{
    // The log base of PocketSphinx's default (-logbase); the words do not depend on it.
    const std::unique_ptr<logmath_t, LogMathFree> lmath(logmath_init(1.0001, 0, 0));
    if (!lmath)
        return std::nullopt;
    const std::unique_ptr<ngram_model_t, NgramModelFree> model(
        ngram_model_read(nullptr, QFile::encodeName(path).constData(), NGRAM_AUTO, lmath.get()));
    if (!model)
        return std::nullopt;
    const std::int32_t count =
        ngram_model_get_size(model.get()) > 0 ? std::int32_t(ngram_model_get_counts(model.get())[0]) : 0;
    std::unordered_set<std::string> words;
    words.reserve(std::size_t(count));
    for (std::int32_t wid = 0; wid < count; ++wid) {
        if (const char *word = ngram_word(model.get(), wid))
            words.insert(asciiLower(word, qstrlen(word)));
    }
    return words;
}

// The word a dictionary line is for: its first field, an alternative's number ("word(2)") taken
// off, as PocketSphinx reads it. Empty for a blank line or a comment.
std::string baseWord(const QByteArray &line)
{
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith("##") || trimmed.startsWith(";;"))
        return {};
    qsizetype end = 0;
    while (end < trimmed.size() && trimmed.at(end) != ' ' && trimmed.at(end) != '\t')
        ++end;
    QByteArray word = trimmed.left(end);
    const qsizetype paren = word.lastIndexOf('(');
    if (paren > 0 && word.endsWith(')'))
        word.truncate(paren);
    return asciiLower(word.constData(), std::size_t(word.size()));
}

// The dictionary's lines for the language model's words, in the dictionary's order, after the
// header.
std::optional<QByteArray> lexiconText(const QByteArray &header, const SpeechLexicon::Sources &sources, QString *error)
{
    const auto words = vocabulary(sources.languageModel);
    if (!words || words->empty()) {
        *error = sources.languageModel + QStringLiteral(": the language model could not be read");
        return std::nullopt;
    }
    const Result<QByteArray> dictionary =
        RegularFile::readAll(QFileInfo(sources.dictionary).canonicalFilePath(), SpeechLexicon::sizeCap);
    if (!dictionary) {
        *error = sources.dictionary + QStringLiteral(": ") + dictionary.error().message;
        return std::nullopt;
    }
    QByteArray text = header;
    text.reserve(dictionary.value().size());
    bool any = false;
    for (const QByteArray &line : dictionary.value().split('\n')) {
        const std::string word = baseWord(line);
        if (word.empty() || !words->contains(word))
            continue;
        text += line;
        text += '\n';
        any = true;
    }
    if (!any) {
        *error = sources.dictionary + QStringLiteral(": no word of the language model");
        return std::nullopt;
    }
    return text;
}

// The lexicon at path if it is a regular file of at most the cap, reached without a link, made
// from the sources the header names.
std::optional<RegularFile> currentLexicon(const QString &path, const QByteArray &header)
{
    Result<RegularFile> file = RegularFile::open(path);
    if (!file || file.value().size() > SpeechLexicon::sizeCap || file.value().size() < header.size())
        return std::nullopt;
    QByteArray start(header.size(), '\0');
    if (::pread(file.value().descriptor(), start.data(), std::size_t(start.size()), 0) != start.size()
        || start != header)
        return std::nullopt;
    return std::move(file).value();
}

} // namespace

QString SpeechLexicon::standardFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Tovra/speech");
}

std::optional<SpeechLexicon> SpeechLexicon::open(const Sources &sources, const QString &folder, QString *error)
{
    QString reason;
    const auto finish = [&](std::optional<SpeechLexicon> lexicon) {
        if (error)
            *error = reason;
        return lexicon;
    };
    const std::optional<QByteArray> header = headerFor(sources, &reason);
    if (!header)
        return finish(std::nullopt);
    if (folder.isEmpty() || !AtomicFile::makePrivateFolder(folder)) {
        reason = folder + QStringLiteral(": no private folder for the lexicon");
        return finish(std::nullopt);
    }
    const QString path = QDir(folder).filePath(QFileInfo(sources.dictionary).fileName());
    if (std::optional<RegularFile> file = currentLexicon(path, *header))
        return finish(SpeechLexicon(std::move(*file)));
    const std::optional<QByteArray> text = lexiconText(*header, sources, &reason);
    if (!text)
        return finish(std::nullopt);
    if (const Result<void> written = AtomicFile::write(path, *text); !written) {
        reason = path + QStringLiteral(": ") + written.error().message;
        return finish(std::nullopt);
    }
    std::optional<RegularFile> file = currentLexicon(path, *header);
    if (!file) {
        reason = path + QStringLiteral(": the lexicon written could not be read back");
        return finish(std::nullopt);
    }
    return finish(SpeechLexicon(std::move(*file)));
}

QString SpeechLexicon::path() const
{
    return QStringLiteral("/proc/self/fd/%1").arg(m_file.descriptor());
}

} // namespace tovra
