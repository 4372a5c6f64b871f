#pragma once

#include <QList>
#include <QString>

namespace tovra::test {

// Texts as stored and queries that must find them (or must not) whatever the letter case, for
// every search of the application: the history list and the timeline's steps.
struct FoldingCase
{
    const char *name;
    QString stored;
    QString query;
    qsizetype at; // where the query is found in the stored text; -1: nowhere
    qsizetype length; // its length there, in code units
};

inline QList<FoldingCase> foldingCases()
{
    return {
        {"dotted capital I, as stored", QStringLiteral("İstanbul の支店"), QStringLiteral("İstanbul"), 0, 8},
        {"dotted capital I, upper-case query", QStringLiteral("支店は İstanbul"), QStringLiteral("İSTANBUL"), 4, 8},
        {"Greek upper-case query, final sigma in the text", QStringLiteral("ο λόγος του"), QStringLiteral("ΛΌΓΟΣ"), 2,
         5},
        {"Greek final sigma in the query", QStringLiteral("ΛΌΓΟΣ ΚΑΙ ΠΡΑΞΗ"), QStringLiteral("λόγος"), 0, 5},
        {"Greek without the word", QStringLiteral("ο λόγος του"), QStringLiteral("ΛΌΓΙΑ"), -1, 0},
        {"capital sharp s in the text", QStringLiteral("STRAẞE 5"), QStringLiteral("straße"), 0, 6},
        {"capital sharp s in the query", QStringLiteral("Hauptstraße"), QStringLiteral("STRAẞE"), 5, 6},
        {"full-width capitals in the text", QStringLiteral("ＴＯＶＲＡ の会議"), QStringLiteral("ｔｏｖｒａ"), 0, 5},
        {"full-width capitals in the query", QStringLiteral("会議ｔｏｖｒａ"), QStringLiteral("Ｔｏｖｒａ"), 2, 5},
    };
}

} // namespace tovra::test
