#pragma once

#include "shell/sidebarrow.h"

#include <QAbstractListModel>
#include <QList>

#include <functional>

namespace tovra {

// The rows of the sidebar's list (SessionListView), each read out by screen readers as a plain
// text, with the height each row was laid out at. Main thread.
class SessionListModel final : public QAbstractListModel
{
public:
    using QAbstractListModel::QAbstractListModel;
    // The view changes a range of rows itself (SessionListView::replaceRows).
    using QAbstractListModel::beginInsertRows;
    using QAbstractListModel::beginRemoveRows;
    using QAbstractListModel::endInsertRows;
    using QAbstractListModel::endRemoveRows;

    QList<SidebarRow> rows;
    // Each row's height once laid out (-1: not yet); forgotten when the fonts or the width change.
    QList<int> heights;

    void reset(QList<SidebarRow> next)
    {
        beginResetModel();
        rows = std::move(next);
        heights.fill(-1, rows.size());
        endResetModel();
    }

    void forgetHeights() { heights.fill(-1, rows.size()); }

    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : int(rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= rows.size())
            return {};
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return accessibleText(rows.at(index.row()));
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }
    std::function<QString(const SidebarRow &)> accessibleText;
};

} // namespace tovra
