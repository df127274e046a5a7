// The file dialogs the window opens show whole sizes in their Size column at 1024x768.
#include "gui/dialogs/VirtualDiskDialog.h"
#include "support/WindowShot.h"
#include "support/ModalHelper.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QStyleOptionViewItem>
#include <QTreeView>
#include <unistd.h>

namespace {

class FileDialogColumnsTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // The dialog keeps its state in Qt's settings: the test's own, not the user's.
        savedConfig_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(TempPath(QStringLiteral("config"))));
    }
    void TearDown() override
    {
        qputenv("XDG_CONFIG_HOME", savedConfig_);
        StateTest::TearDown();
    }

    QByteArray savedConfig_;

    // Files whose sizes read widest in each unit, sparse.
    QString MakeFolder()
    {
        const QString folder = TempPath(QStringLiteral("sizes"));
        EXPECT_TRUE(QDir().mkpath(folder));
        const qint64 sizes[] = {1023, 1023 * 1024 + 1000, (1023LL << 20) + (1000LL << 10), (1023LL << 30) + (1000LL << 20)};
        int n = 0;
        for (qint64 size : sizes) {
            QFile f(folder + QStringLiteral("/file%1.vhd").arg(n++));
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            EXPECT_EQ(::ftruncate(f.handle(), size), 0);
        }
        return folder;
    }

    // The Size column of a shown dialog, over folder: its whole texts fit the column, the column
    // lies inside the view, the dialog inside a 1024x768 screen.
    void CheckSizes(QFileDialog *dialog, const QString &folder)
    {
        dialog->setDirectory(folder);
        auto *model = dialog->findChild<QFileSystemModel *>();
        auto *view = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
        ASSERT_NE(model, nullptr);
        ASSERT_NE(view, nullptr);
        const QModelIndex root = model->index(folder);
        ASSERT_TRUE(WaitUntil([&] { return model->rowCount(root) >= 4; }));
        QApplication::processEvents();
        EXPECT_TRUE(view->isVisible());
        EXPECT_LE(dialog->frameGeometry().width(), 1024);
        EXPECT_LE(dialog->frameGeometry().height(), 768);
        const QHeaderView *header = view->header();
        EXPECT_FALSE(header->isSectionHidden(1));
        // The width the view's delegate asks for each size shown.
        QStyleOptionViewItem option;
        option.initFrom(view->viewport());
        option.font = view->font();
        option.fontMetrics = view->fontMetrics();
        int widest = 0;
        for (int row = 0; row < model->rowCount(root); ++row)
            widest = qMax(widest, view->itemDelegate()->sizeHint(option, model->index(row, 1, root)).width());
        EXPECT_GT(widest, 0);
        EXPECT_GE(header->sectionSize(1), widest) << qPrintable(model->data(model->index(3, 1, root)).toString());
        EXPECT_LE(header->sectionViewportPosition(1) + header->sectionSize(1), view->viewport()->width());
        SaveWindowShot(dialog, QStringLiteral("file-dialog"));
    }
};

TEST_F(FileDialogColumnsTest, TheVirtualDiskBrowseShowsWholeSizes)
{
    const QString folder = MakeFolder();
    VPath dialog;
    dialog.show();
    bool checked = false;
    AnswerModal<QFileDialog>([&](QFileDialog *files) {
        CheckSizes(files, folder);
        checked = true;
        files->reject();
    });
    ClickId(&dialog, 1003);
    EXPECT_TRUE(checked);
}

} // namespace
