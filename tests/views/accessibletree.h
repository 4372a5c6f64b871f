#pragma once

#include "accessibilitywalk.h"

#include <QAccessible>
#include <QList>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <algorithm>

namespace tovra::test {

// What a screen reader can read of an object and of everything under it (the shared walk's).
inline QStringList accessibleTexts(QObject *root)
{
    return accessibleTexts(QAccessible::queryAccessibleInterface(root));
}

// Whether one of the texts matches the whole pattern.
inline bool anyMatches(const QStringList &texts, const QString &pattern)
{
    const QRegularExpression whole(QRegularExpression::anchoredPattern(pattern));
    return std::any_of(texts.begin(), texts.end(), [&](const QString &text) { return whole.match(text).hasMatch(); });
}

// While one lives, accessibility is on for the process, as when a screen reader runs, and the
// events the program tells come here instead of going to the platform's bridge. Kept: those of
// items without an object of their own (the rows of a painted list) and the changes of lists'
// models.
class AccessibleEvents
{
public:
    struct Told
    {
        QAccessible::Event type = QAccessible::InvalidEvent;
        QAccessible::Role role = QAccessible::NoRole;
        QString name;
        int change = -1; // a model change: its QAccessibleTableModelChangeEvent::ModelChangeType
        int first = -1;
        int last = -1;
    };

    AccessibleEvents()
        : m_previous(QAccessible::installUpdateHandler(&record))
    {
        current() = this;
        platform()->setActive(true);
    }
    ~AccessibleEvents()
    {
        platform()->setActive(false);
        QAccessible::installUpdateHandler(m_previous);
        current() = nullptr;
    }
    AccessibleEvents(const AccessibleEvents &) = delete;
    AccessibleEvents &operator=(const AccessibleEvents &) = delete;

    QList<Told> told;

    QList<Told> of(QAccessible::Event type) const
    {
        QList<Told> found;
        for (const Told &t : told)
            if (t.type == type)
                found.append(t);
        return found;
    }

private:
    static AccessibleEvents *&current()
    {
        static AccessibleEvents *instance = nullptr;
        return instance;
    }
    static QPlatformAccessibility *platform() { return QGuiApplicationPrivate::platformIntegration()->accessibility(); }
    static void record(QAccessibleEvent *event)
    {
        AccessibleEvents *self = current();
        if (!self || (event->object() && event->type() != QAccessible::TableModelChanged))
            return;
        Told t;
        t.type = event->type();
        if (QAccessibleInterface *iface = event->accessibleInterface()) {
            t.role = iface->role();
            t.name = iface->text(QAccessible::Name);
        }
        if (event->type() == QAccessible::TableModelChanged) {
            const auto *change = static_cast<QAccessibleTableModelChangeEvent *>(event);
            t.change = int(change->modelChangeType());
            t.first = change->firstRow();
            t.last = change->lastRow();
        }
        self->told.append(t);
    }

    QAccessible::UpdateHandler m_previous;
};

} // namespace tovra::test
