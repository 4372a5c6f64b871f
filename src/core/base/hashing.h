#pragma once

#include <QHashFunctions>
#include <QList>

#include <optional>

namespace tovra {

// Combines one value into a running hash (boost-style mixing on Qt's qHash of the value).
template<class T>
void hashCombine(size_t &seed, const T &value)
{
    using ::qHash;
    seed ^= qHash(value, 0) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// An optional contributes a present/absent marker before its value, so that absent and a
// present default value hash apart.
template<class T>
void hashCombine(size_t &seed, const std::optional<T> &value)
{
    hashCombine(seed, value.has_value());
    if (value)
        hashCombine(seed, *value);
}

template<class T>
void hashCombine(size_t &seed, const QList<T> &values)
{
    hashCombine(seed, values.size());
    for (const T &v : values)
        hashCombine(seed, v);
}

} // namespace tovra
