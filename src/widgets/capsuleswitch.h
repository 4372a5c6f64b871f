#pragma once

#include "widgets/symbolicons.h"

#include <QAbstractButton>

namespace tovra {

// A two-state switch of the live view's operations bar: its symbol and label in a capsule,
// orange on a light orange fill while on, in the secondary colour while off. The help text says
// the state and what a click does. It is checkable, checked while on: a click or a toggle asked by
// assistive technology emits toggled(), after which the owner sets the state (setState).
class CapsuleSwitch final : public QAbstractButton
{
    Q_OBJECT

public:
    CapsuleSwitch(const QString &label, QWidget *parent = nullptr);

    void setState(bool on, Symbol symbol, const QString &help);
    bool isOn() const { return m_on; }
    Symbol symbol() const { return m_symbol; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_on = false;
    Symbol m_symbol = Symbol::WandAndStars;
};

} // namespace tovra
