#pragma once

#include "core/async/task.h"
#include "core/base/messageerror.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

namespace tovra {

class AppSettings;
class LLMProviderFactory;

// A correction reply from which not one line could be read, although lines were sent: prose,
// a list in another form, a server's HTML page. It is a failed run, not a run that changed
// nothing.
class CorrectionReplyError : public MessageError
{
public:
    CorrectionReplyError();
};

// Proofreads a batch of finalized transcript lines with the correction role's language model:
// only misrecognised words are replaced by the similar-sounding right ones, guided by the user's
// glossary and the lines spoken just before. The model answers one numbered line per line.
//
// Built per run and keeps nothing between runs; the caller (the live controller) owns the time
// limit and the batch. Reads the locale, the correction backend and model from the settings on
// each run. Main thread.
class CorrectionService
{
public:
    // One line to correct: the segment's identifier and its text when the batch was taken.
    struct Item
    {
        QUuid id;
        QString text;
    };
    // Corrected text by item identifier, for the items the reply answered (a text may equal the
    // item's own).
    using Corrections = QHash<QUuid, QString>;

    // The settings and the factory outlive every run; the glossary is the user's free text, sent
    // as it is.
    CorrectionService(const AppSettings &settings, const LLMProviderFactory &factory, QString glossary);

    // One request for the whole reply, read with parse(). No items: an empty map and no request.
    // Raises the provider's error unchanged, CorrectionReplyError when the reply answers none of
    // the items, CancellationError when the calling task is cancelled.
    Task<Corrections> correct(QList<Item> items, QStringList context) const;

    // The lines of the reply of the form "[n] text", n from 1 to the number of items (a later
    // line with the same number wins); every other line is skipped.
    static Corrections parse(const QString &reply, const QList<Item> &items);

    // The request: the system text of the language, and the user text with the glossary block
    // (when the glossary has content), the context block (when there is context), the numbered
    // items and the output format.
    static QString systemText(bool english);
    static QString userText(const QString &glossary, const QStringList &context, const QList<Item> &items,
                            bool english);
    // Whether the recognition locale asks for English texts (it begins with "en", in any case).
    static bool isEnglishLocale(const QString &localeID);

private:
    const AppSettings *m_settings;
    const LLMProviderFactory *m_factory;
    QString m_glossary;
};

} // namespace tovra
