/*
 * Connects the results tree to an UnreadableMeasurer. Folder items that come into view are queued
 * for measuring, and each nonzero result is posted back to the GUI thread to mark the matching
 * item. A generation number, raised by Forget, separates the current measurer's results from those
 * of a dropped one.
 */
#include "gui/pages/TreeDamageMarks.h"
#include "engine/Records.h"
#include "gui/pages/ColoredListCtrl.h"
#include "gui/pages/FolderTreeCtrl.h"
#include "platform/GuiCall.h"

#include <QPointer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

TreeDamageMarks::TreeDamageMarks(QTreeWidget *tree, std::function<uint64_t(const MeasuredRecord &)> measure)
    : tree_(tree), measure_(std::move(measure))
{
    StartMeasurer();
    connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem *item) { AskShown(item); });
}

TreeDamageMarks::~TreeDamageMarks()
{
    measurer_.reset();
}

void TreeDamageMarks::StartMeasurer()
{
    const QPointer<TreeDamageMarks> self(this);
    // Each measurer captures the generation current when it starts, so after Forget raises
    // generation_, Measured ignores any late result from the old measurer.
    const uint64_t generation = generation_;
    measurer_ = std::make_unique<UnreadableMeasurer>(
        [self, generation](const MeasuredRecord &record, uint64_t bytes) {
            // A folder with no bytes on unreadable sectors posts nothing and keeps its normal
            // icon.
            if (!bytes)
                return;
            PostToGui([self, folder = record.folder, bytes, generation] {
                if (self)
                    self->Measured(folder, bytes, generation);
            });
        },
        measure_);
}

void TreeDamageMarks::AskShown(QTreeWidgetItem *item)
{
    if (!item)
        return;
    for (int i = 0; i < item->childCount(); ++i) {
        QTreeWidgetItem *child = item->child(i);
        const QVariant id = child->data(0, FolderIdRole);
        // Children without a folder id, or whose id and key find no record, are not asked for, but
        // the recursion still enters them when they are expanded.
        if (id.isValid())
            if (const FolderRecord *folder = FindFolder(id.toUInt(), int16_t(child->data(0, FolderKeyRole).toInt())))
                measurer_->Ask(MeasuredRecord{nullptr, folder});
        if (child->isExpanded())
            AskShown(child);
    }
}

void TreeDamageMarks::Forget()
{
    measurer_->Forget();
    ++generation_;
    StartMeasurer();
}

void TreeDamageMarks::Measured(const FolderRecord *folder, uint64_t bytes, uint64_t generation)
{
    // Drops results that belong to a measurer replaced by Forget.
    if (generation != generation_)
        return;
    // Scans the whole tree and matches on both folder id and partition key; only the first
    // matching item is marked.
    for (QTreeWidgetItemIterator it(tree_); *it; ++it) {
        QTreeWidgetItem *item = *it;
        const QVariant id = item->data(0, FolderIdRole);
        if (!id.isValid() || id.toUInt() != folder->Id() || int16_t(item->data(0, FolderKeyRole).toInt()) != folder->PartitionKey())
            continue;
        item->setIcon(0, ResultsListModel::DamagedIcon());
        item->setToolTip(0, item->text(0) + QStringLiteral("\n%1 bytes on sectors that could not be read").arg(bytes));
        return;
    }
}
