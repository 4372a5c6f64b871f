/*
 * Keeps the table that links a backend's raw value to the functions that make and check its
 * provider. Static Registration objects fill it during loading, and of() then searches it by raw
 * value; two helpers serve the entries of hosted backends.
 */
#include "llm/providerregistry.h"

#include "core/text/catalogue.h"

#include <vector>

namespace tovra {

namespace {

struct Registered
{
    QString raw;
    BackendProvider provider;
};

// Filled while the library is loaded, before anything reads it; read-only from then on.
std::vector<Registered> &registry()
{
    // Built on first use, so a registration in another source file can run first, whatever the
    // order of static initialisation.
    static std::vector<Registered> providers;
    return providers;
}

} // namespace

BackendProvider::Registration::Registration(const char16_t *raw, BackendProvider provider)
{
    registry().push_back({QString::fromUtf16(raw), provider});
}

const BackendProvider &BackendProvider::of(AIBackend backend)
{
    const QString raw = rawValue(backend);
    // Were a raw value registered twice, the earlier entry would win.
    for (const Registered &each : registry()) {
        if (each.raw == raw)
            return each.provider;
    }
    Q_ASSERT_X(false, "BackendProvider::of", "a backend without a provider");
    static const BackendProvider none;
    return none;
}

QStringList BackendProvider::registered()
{
    QStringList raws;
    for (const Registered &each : registry())
        raws << each.raw;
    return raws;
}

std::optional<QString> hostedReadiness(const Readiness &r)
{
    if (r.keyStored && !r.model.trimmed().isEmpty())
        return std::nullopt;
    return Tr::tr("%1 の API キーかモデルが設定されていません").arg(r.backend.label());
}

QString onHost(QString host, const char16_t *path)
{
    while (host.endsWith(u'/'))
        host.chop(1);
    return host + QString::fromUtf16(path);
}

} // namespace tovra
