/*
 * Turns a stored engine name into the one shown, by cutting off the speaker suffix and comparing
 * the rest with the known names.
 */
#include "core/records/enginenames.h"

#include "core/text/catalogue.h"

namespace tovra::EngineNames {

QString displayName(const QString &stored)
{
    QStringView inner(stored);
    const bool speakers = inner.endsWith(speakersSuffix);
    if (speakers)
        inner.chop(speakersSuffix.size());
    if (inner == system)
        return speakers ? Tr::tr("PocketSphinx + 話者分離") : QStringLiteral("PocketSphinx");
    if (inner == whisper)
        return speakers ? Tr::tr("Whisper + 話者分離") : Tr::tr("Whisper");
    // Returns the whole stored text, including a suffix cut off for the comparison.
    return stored;
}

} // namespace tovra::EngineNames
