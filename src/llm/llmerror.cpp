#include "llm/llmerror.h"

namespace tovra {

QString withoutSecret(QString text, const QString &secret)
{
    const QString trimmed = secret.trimmed();
    if (!secret.isEmpty())
        text.replace(secret, QStringLiteral("***"));
    if (!trimmed.isEmpty() && trimmed != secret)
        text.replace(trimmed, QStringLiteral("***"));
    return text;
}

} // namespace tovra
