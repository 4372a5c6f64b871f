// The lexicon of a language model's words: what it keeps of the dictionary, that it is made once
// and made again when a model file changes, and that whatever else lies at its place in the cache
// is never read.

#include "core/base/regularfile.h"
#include "platform/speechlexicon.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace tovra;

namespace {

// A language model of unigrams in the ARPA format: <s>, </s> and the words.
QByteArray arpaModel(const QList<QByteArray> &words)
{
    // The count includes the two sentence marks, so four words give "ngram 1=6".
    QByteArray text = "\\data\\\nngram 1=" + QByteArray::number(words.size() + 2) + "\n\n\\1-grams:\n";
    text += "-0.7 </s>\n-99 <s>\n";
    for (const QByteArray &word : words)
        text += "-0.7 " + word + '\n';
    return text + "\n\\end\\\n";
}

// Holds one case each of what the tests tell apart: a comment, an empty line, a second
// pronunciation marked "(2)", words outside the model, and "tenth", which a match by prefix would
// wrongly take for "ten".
const QByteArray dictionary = "## a comment\n"
                              "back B AE K\n"
                              "forward F AO R W ER D\n"
                              "\n"
                              "go G OW\n"
                              "meters M IY T ER Z\n"
                              "forward(2) F AO R W ER D Z\n"
                              "ten T EH N\n"
                              "tenth T EH N TH\n";

bool write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as failure. The file is closed when the function returns, so a later
    // open reads the whole contents.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The lexicon's lines after its header.
QByteArray body(const SpeechLexicon &lexicon)
{
    // Failures come back as texts that equal no expected body, so the caller's QCOMPARE fails and
    // prints the reason.
    QFile file(lexicon.path());
    if (!file.open(QIODevice::ReadOnly))
        return "unreadable";
    const QByteArray text = file.readAll();
    if (!text.startsWith("## tovra-lexicon 1 "))
        return "no header";
    // Without a line end, indexOf() gives -1 and the whole text is returned, header included,
    // which again matches no expected body.
    return text.mid(text.indexOf('\n') + 1);
}

} // namespace

class TestSpeechLexicon : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void keepsTheModelsWords();
    void madeAgainWhenAModelFileChanges_data();
    void madeAgainWhenAModelFileChanges();
    void neverReadsWhatElseIsThere_data();
    void neverReadsWhatElseIsThere();
    void withoutAPlaceItIsNothing();

private:
    // Replaced by init() before each test function and data row, which deletes the directory of
    // the one before, so no lexicon carries over.
    std::unique_ptr<QTemporaryDir> m_dir;
    SpeechLexicon::Sources m_sources;
    QString m_folder;
    QString m_path;
};

void TestSpeechLexicon::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_sources = {m_dir->filePath(QStringLiteral("model.lm")), m_dir->filePath(QStringLiteral("words.dict"))};
    // "Forward" differs in case from the dictionary and "unknown" is not in it: the first must be
    // found, the second leaves no line.
    QVERIFY(write(m_sources.languageModel, arpaModel({"go", "Forward", "ten", "unknown"})));
    QVERIFY(write(m_sources.dictionary, dictionary));
    // Only named here, not created: making the folder and its parents is left to
    // SpeechLexicon::open().
    m_folder = m_dir->filePath(QStringLiteral("cache/Tovra/speech"));
    m_path = m_folder + QStringLiteral("/words.dict");
}

void TestSpeechLexicon::keepsTheModelsWords()
{
    QString error;
    const auto lexicon = SpeechLexicon::open(m_sources, m_folder, &error);
    QVERIFY2(lexicon, qPrintable(error));
    // The language model's words with every pronunciation, in the dictionary's order; a word of
    // the model spelt in another case is the same word.
    QCOMPARE(body(*lexicon),
             QByteArray("forward F AO R W ER D\n"
                        "go G OW\n"
                        "forward(2) F AO R W ER D Z\n"
                        "ten T EH N\n"));
    struct stat status
    {
    };
    // lstat() does not follow links, so the mode is that of the entry itself. The mask drops the
    // file type and leaves the permission bits, which must give access to the owner alone, in the
    // parent folder too.
    QCOMPARE(::lstat(QFile::encodeName(m_folder).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, 0700u);
    QCOMPARE(::lstat(QFile::encodeName(m_dir->filePath(QStringLiteral("cache/Tovra"))).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, 0700u);

    // Opened again, the lexicon is the one made before.
    const auto made = FileStamp::ofPath(m_path);
    QVERIFY(made);
    const auto again = SpeechLexicon::open(m_sources, m_folder);
    QVERIFY(again);
    // Equal bodies alone would not show this, as a lexicon made anew from the same sources has the
    // same lines. The unchanged stamp does.
    QCOMPARE(FileStamp::ofPath(m_path), made);
    QCOMPARE(body(*again), body(*lexicon));
}

void TestSpeechLexicon::madeAgainWhenAModelFileChanges_data()
{
    QTest::addColumn<bool>("model");
    QTest::addColumn<QByteArray>("expected");
    // The new model lists "tenth" before "back", yet the lines follow the dictionary, where "back"
    // comes first.
    QTest::newRow("the language model") << true << QByteArray("back B AE K\ntenth T EH N TH\n");
    // The model still has "go", "Forward", "ten" and "unknown". "forward" is gone from the new
    // dictionary, and "meters" is in it but not in the model, so two lines remain.
    QTest::newRow("the dictionary") << false << QByteArray("go G OW\nten T EH N\n");
}

void TestSpeechLexicon::madeAgainWhenAModelFileChanges()
{
    QFETCH(bool, model);
    QFETCH(QByteArray, expected);
    // Makes a lexicon from the first sources, so that the second open() finds an outdated one in
    // its place.
    QVERIFY(SpeechLexicon::open(m_sources, m_folder));
    if (model)
        QVERIFY(write(m_sources.languageModel, arpaModel({"tenth", "back"})));
    else
        QVERIFY(write(m_sources.dictionary, "go G OW\nten T EH N\nmeters M IY T ER Z\n"));
    const auto lexicon = SpeechLexicon::open(m_sources, m_folder);
    QVERIFY(lexicon);
    QCOMPARE(body(*lexicon), expected);
}

void TestSpeechLexicon::neverReadsWhatElseIsThere_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("a link to another file") << "link";
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("a file larger than a dictionary may be") << "large";
    QTest::newRow("a lexicon of other files") << "stale";
    QTest::newRow("a file cut short") << "short";
}

void TestSpeechLexicon::neverReadsWhatElseIsThere()
{
    QFETCH(QString, what);
    QVERIFY(SpeechLexicon::open(m_sources, m_folder));
    QByteArray made;
    {
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        made = file.readAll();
    }
    // The place must be empty first: symlink() and mkfifo() fail on an existing name.
    QVERIFY(QFile::remove(m_path));
    const QString elsewhere = m_dir->filePath(QStringLiteral("other.dict"));
    // Carries the genuine header, so the header gives no ground to refuse the link or the large
    // file. The word "planted" is in neither source and would show up in the body if this were
    // read.
    const QByteArray planted = made.left(made.indexOf('\n') + 1) + "planted P L AE N T IH D\n";
    const QByteArray native = QFile::encodeName(m_path);
    if (what == u"link") {
        QVERIFY(write(elsewhere, planted));
        QCOMPARE(::symlink(QFile::encodeName(elsewhere).constData(), native.constData()), 0);
    } else if (what == u"fifo") {
        // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test
        // instead of failing it.
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    } else if (what == u"large") {
        QVERIFY(write(m_path, planted));
        // Extends the file with zero bytes to one byte over the cap, the smallest size that must
        // be refused.
        QCOMPARE(::truncate(native.constData(), SpeechLexicon::sizeCap + 1), 0);
    } else if (what == u"stale") {
        // Well formed, but the header names other sources, so only a comparison with the present
        // ones can rule it out.
        QVERIFY(write(m_path, "## tovra-lexicon 1 /elsewhere 1 2 3 4\nplanted P L AE N T IH D\n"));
    } else {
        // Ten bytes end inside the header, at "## tovra-l", before any line end.
        QVERIFY(write(m_path, made.left(10)));
    }

    const auto lexicon = SpeechLexicon::open(m_sources, m_folder);
    QVERIFY(lexicon);
    QCOMPARE(body(*lexicon), made.mid(made.indexOf('\n') + 1));
    // body() opens through links, so matching lines alone would not prove that the link itself was
    // replaced.
    const Result<RegularFile> file = RegularFile::open(m_path);
    QVERIFY2(file, "the lexicon was put in place of what was there");
    if (what == u"link") {
        QFile target(elsewhere);
        QVERIFY(target.open(QIODevice::ReadOnly));
        // Had the lexicon been written through the link, the other file would now hold it instead
        // of the planted lines.
        QCOMPARE(target.readAll(), planted);
    }
}

void TestSpeechLexicon::withoutAPlaceItIsNothing()
{
    QString error;
    // A file where the folder would be.
    QVERIFY(write(m_dir->filePath(QStringLiteral("blocked")), "x"));
    // "blocked" is a regular file, so no folder can be made beneath it, and the error has to name
    // the obstacle.
    QVERIFY(!SpeechLexicon::open(m_sources, m_dir->filePath(QStringLiteral("blocked/speech")), &error));
    QVERIFY(error.contains(QStringLiteral("blocked")));
    // A folder where the lexicon would be.
    QVERIFY(QDir().mkpath(m_path));
    // mkpath() has made a directory with the lexicon's own name, which a file cannot replace.
    QVERIFY(!SpeechLexicon::open(m_sources, m_folder, &error));
    QVERIFY(!error.isEmpty());
    // A model file that is not there.
    QVERIFY(QDir().rmdir(m_path));
    // With the directory removed the place is usable again, so the missing language model is the
    // only cause left for the failure.
    QVERIFY(QFile::remove(m_sources.languageModel));
    QVERIFY(!SpeechLexicon::open(m_sources, m_folder, &error));
    QVERIFY(error.contains(m_sources.languageModel));
}

QTEST_GUILESS_MAIN(TestSpeechLexicon)
#include "tst_speechlexicon.moc"
