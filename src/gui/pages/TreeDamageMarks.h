// The results tree's folders on a map's bad areas: each folder's own entries measured on a
// thread of their own when its item shows (the tree's first level, then each level as it is
// expanded); a folder with such bytes gets the list's damaged icon and says how many in its
// tooltip.
#pragma once
#include "saving/UnreadableMeasurer.h"

#include <QObject>
#include <functional>
#include <memory>

class QTreeWidget;
class QTreeWidgetItem;

class TreeDamageMarks : public QObject {
public:
    TreeDamageMarks(QTreeWidget *tree, std::function<uint64_t(const MeasuredRecord &)> measure);
    ~TreeDamageMarks() override;
    // Asks for the folders of item's children, and of theirs where they are expanded.
    void AskShown(QTreeWidgetItem *item);
    // Before the record lists go: drops what is queued and waits for the folder being measured.
    void Forget();

private:
    void Measured(const FolderRecord *folder, uint64_t bytes, uint64_t generation);
    void StartMeasurer();

    QTreeWidget *tree_;
    std::function<uint64_t(const MeasuredRecord &)> measure_;
    std::unique_ptr<UnreadableMeasurer> measurer_;
    uint64_t generation_ = 0;
};
