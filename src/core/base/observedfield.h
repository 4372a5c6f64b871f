#pragma once

#include <QObject>

#include <utility>

namespace tovra {

// The assignment of an observed field: the owner's `changed(field)` signal follows only when the
// new value differs from the old one. True when the field changed.
template<class Owner, class T, class Field>
bool assignObserved(Owner &owner, T &slot, T value, Field field)
{
    if (slot == value)
        return false;
    slot = std::move(value);
    Q_EMIT owner.changed(field);
    return true;
}

} // namespace tovra
