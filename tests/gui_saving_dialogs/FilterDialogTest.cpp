/*
 * Tests DataSavingSettings, the filter dialog that edits the shared RecoveryFilter. Some choices
 * take effect in RecoveryFilter while the dialog is open: the deletion radios, the first added
 * extension, removals and dates. Later additions wait as pending until OK. Cancel or Esc puts back
 * the state from when the dialog opened. The fixture collects information notices in a list
 * instead of showing boxes. Helpers read list box 1081 and the active extension slots, type an
 * extension and press ">>" (1073), and set combo indexes. The tests cover the template, extension
 * validation and limits, apply and cancel, and date ranges per kind.
 */
#include "support/ModalHelper.h"
#include "gui/common/MessageBoxes.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "saving/Filter.h"
#include "gui/dialogs/DataSavingSettings.h"
#include "support/TestSupport.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

namespace {

class FilterDialogTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // Notices are only collected, so validation refusals can be checked without a modal box
        // blocking the click.
        UiHooks().information = [this](const QString &text) { notices << text; };
    }
    QStringList notices;
};

// Lines of list box 1081, top to bottom, which can include pending additions.
QStringList ListLines(DataSavingSettings &d)
{
    QStringList lines;
    auto *list = d.Control<QListWidget>(1081);
    for (int i = 0; i < list->count(); ++i)
        lines << list->item(i)->text();
    return lines;
}

// Text of the first ExtensionCount slots of RecoveryFilter, in slot order: the extensions in
// force, not what the list box shows.
QStringList ActiveExtensions()
{
    QStringList out;
    for (int i = 0; i < RecoveryFilter.ExtensionCount; ++i)
        out << ExtensionSlotText(RecoveryFilter.ExtensionList[i]);
    return out;
}

// Types an extension and presses ">>".
void Add(DataSavingSettings &d, const QString &text)
{
    auto *edit = d.Control<QLineEdit>(1037);
    edit->setText(text);
    QTest::mouseClick(d.Control<QPushButton>(1073), Qt::LeftButton);
}

void Select(DataSavingSettings &d, int id, int index)
{
    auto *combo = d.Control<QComboBox>(id);
    // Being in a helper, a failed ASSERT ends only this call, not the test.
    ASSERT_NE(combo, nullptr) << id;
    combo->setCurrentIndex(index);
}

}  // namespace

// Checks the template: three radios with Include checked, three white bold headers, the ">>" and
// "<<" buttons, a three-item date kind combo at index 0, date combos preset to the full span, and
// images for OK and Cancel.
TEST_F(FilterDialogTest, Template)
{
    DataSavingSettings d;
    EXPECT_EQ(d.windowTitle(), ProgramIdentity.WindowTitle);
    const struct {
        int id;
        const char *text;
    } radios[] = {{1060, "Include Deleted Data Files"},
                  {1061, "Exclude  Deleted Data Files"},
                  {1062, "Recover Deleted Data Files Only"}};
    for (const auto &r : radios) {
        auto *radio = d.Control<QRadioButton>(r.id);
        ASSERT_NE(radio, nullptr) << r.id;
        EXPECT_EQ(radio->text(), QString::fromLatin1(r.text));
    }
    EXPECT_TRUE(d.Control<QRadioButton>(1060)->isChecked());
    for (int id : {1222, 1223, 1224}) {
        auto *title = d.Control<CLabel>(id);
        ASSERT_NE(title, nullptr) << id;
        EXPECT_EQ(title->palette().color(QPalette::WindowText), QColor(Qt::white)) << id;
        EXPECT_TRUE(title->font().bold());
    }
    EXPECT_EQ(d.Control<CLabel>(1223)->text(), QStringLiteral("Add Extensions (Ex. XLS etc...)"));
    EXPECT_EQ(d.Control<QPushButton>(1073)->text(), QStringLiteral("&>>"));
    EXPECT_EQ(d.Control<QPushButton>(1074)->text(), QStringLiteral("<<"));
    auto *kind = d.Control<QComboBox>(1092);
    ASSERT_EQ(kind->count(), 3);
    EXPECT_EQ(kind->itemText(1), QStringLiteral("Created Date"));
    EXPECT_EQ(kind->currentIndex(), 0);
    // The full span: 01/01/1970 to 31/12/2030.
    EXPECT_EQ(d.Control<QComboBox>(1008)->currentText(), QStringLiteral("01"));
    EXPECT_EQ(d.Control<QComboBox>(1011)->currentText(), QStringLiteral("1970"));
    EXPECT_EQ(d.Control<QComboBox>(1006)->currentText(), QStringLiteral("31"));
    EXPECT_EQ(d.Control<QComboBox>(1007)->currentText(), QStringLiteral("12"));
    EXPECT_EQ(d.Control<QComboBox>(1009)->currentText(), QStringLiteral("2030"));
    // 1970 through 2030 inclusive is 61 years, so year index n is 1970 + n.
    EXPECT_EQ(d.Control<QComboBox>(1009)->count(), 61);
    for (int id : {1, 2}) {
        auto *b = d.Control<CHoverButton>(id);
        ASSERT_NE(b, nullptr);
        EXPECT_FALSE(b->FrameSize().isEmpty()) << id;
    }
}

// DeletedFilter 1 checks 1061 on open. Clicking 1062 and 1060 sets 2 and 0 at once. Cancel (2)
// restores 1, and OK (1) keeps the last click.
TEST_F(FilterDialogTest, DeletionChoiceTakesEffectAtOnceAndCancelUndoesIt)
{
    RecoveryFilter.DeletedFilter = 1;
    {
        DataSavingSettings d;
        d.show();
        EXPECT_TRUE(d.Control<QRadioButton>(1061)->isChecked());
        QTest::mouseClick(d.Control<QRadioButton>(1062), Qt::LeftButton);
        EXPECT_EQ(RecoveryFilter.DeletedFilter, 2);
        QTest::mouseClick(d.Control<QRadioButton>(1060), Qt::LeftButton);
        EXPECT_EQ(RecoveryFilter.DeletedFilter, 0);
        ClickId(&d, 2);
    }
    EXPECT_EQ(RecoveryFilter.DeletedFilter, 1);
    {
        DataSavingSettings d;
        d.show();
        QTest::mouseClick(d.Control<QRadioButton>(1062), Qt::LeftButton);
        ClickId(&d, 1);
    }
    EXPECT_EQ(RecoveryFilter.DeletedFilter, 2);
}

TEST_F(FilterDialogTest, RefusedExtensions)
{
    // Each case is tried after jpg is in: the refused texts each give one notice, empty text is
    // ignored without a notice, and jpg again is a duplicate.
    const struct {
        const char *text;
        const char *notice;  // null: nothing happens
    } cases[] = {
        {"jpeg2", "Extension should not exceed more than 4 characters."},
        {" ab", "Extension should not contain blank space."},
        {"a.b", "Do not include \".\" (DOT) in extension. Enter extensions like this : tmp,html,bak etc.."},
        {"a*", "Do not include \"*\" in extension. Enter extensions like this : tmp,html,bak etc.."},
        {"", nullptr},
        {"jpg", "This extension already exist. Enter different extension."},
    };
    DataSavingSettings d;
    d.show();
    Add(d, QStringLiteral("jpg"));
    ASSERT_TRUE(notices.isEmpty());
    for (const auto &c : cases) {
        notices.clear();
        Add(d, QString::fromLatin1(c.text));
        if (c.notice) {
            ASSERT_EQ(notices.size(), 1) << c.text;
            EXPECT_EQ(notices[0], QString::fromLatin1(c.notice));
        } else {
            EXPECT_TRUE(notices.isEmpty()) << c.text;
        }
        // Whatever the case, the list still holds only jpg.
        EXPECT_EQ(ListLines(d), QStringList{QStringLiteral("jpg")}) << c.text;
    }
    // jpeg has four characters and is taken.
    notices.clear();
    Add(d, QStringLiteral("jpeg"));
    EXPECT_TRUE(notices.isEmpty());
    // A new line goes to the top, so jpeg is listed above jpg.
    EXPECT_EQ(ListLines(d), (QStringList{QStringLiteral("jpeg"), QStringLiteral("jpg")}));
}

TEST_F(FilterDialogTest, ExtensionsJoinOnApplyAndCancelRestores)
{
    {
        DataSavingSettings d;
        d.show();
        Add(d, QStringLiteral("jpg"));
        // The first one takes effect at once; JPG is accepted because the list box respects case.
        EXPECT_EQ(ActiveExtensions(), QStringList{QStringLiteral("jpg")});
        Add(d, QStringLiteral("JPG"));
        // The second addition is held as pending; the field is cleared and the new line, row 0, is
        // selected.
        EXPECT_EQ(d.PendingCount(), 1);
        EXPECT_EQ(ActiveExtensions(), QStringList{QStringLiteral("jpg")});
        EXPECT_EQ(d.Control<QLineEdit>(1037)->text(), QString());
        EXPECT_EQ(d.Control<QListWidget>(1081)->currentRow(), 0);
        ClickId(&d, 1);
    }
    // OK appends the pending JPG after jpg.
    EXPECT_EQ(ActiveExtensions(), (QStringList{QStringLiteral("jpg"), QStringLiteral("JPG")}));
    // Jpg matches neither slot exactly, so the extension test passes it without regard to case.
    EXPECT_TRUE(PassesExtensionFilter(u"IMG.Jpg"));
    {
        // Reopened, the list shows them; an addition cancelled leaves the list as it was.
        DataSavingSettings d;
        d.show();
        EXPECT_EQ(ListLines(d), (QStringList{QStringLiteral("jpg"), QStringLiteral("JPG")}));
        // The saved copy made on open holds both extensions; it is what Cancel restores.
        EXPECT_EQ(d.BackupCount(), 2);
        Add(d, QStringLiteral("png"));
        ClickId(&d, 2);
    }
    EXPECT_EQ(ActiveExtensions(), (QStringList{QStringLiteral("jpg"), QStringLiteral("JPG")}));
    {
        // A removal cancelled comes back too.
        DataSavingSettings d;
        d.show();
        d.Control<QListWidget>(1081)->setCurrentRow(0);
        QTest::mouseClick(d.Control<QPushButton>(1074), Qt::LeftButton);
        // A removal takes effect in RecoveryFilter at once; Esc then brings jpg back.
        EXPECT_EQ(ActiveExtensions(), QStringList{QStringLiteral("JPG")});
        QTest::keyClick(&d, Qt::Key_Escape);
    }
    EXPECT_EQ(ActiveExtensions(), (QStringList{QStringLiteral("jpg"), QStringLiteral("JPG")}));
}

TEST_F(FilterDialogTest, RemovingAPendingExtension)
{
    // One extension, doc, is in force before the dialog opens.
    RecoveryFilter.ExtensionCount = 1;
    SetExtensionSlot(RecoveryFilter.ExtensionList[0], u"doc");
    DataSavingSettings d;
    d.show();
    Add(d, QStringLiteral("xls"));
    ASSERT_EQ(d.PendingCount(), 1);
    // The new line is at the top and selected.
    EXPECT_EQ(d.Control<QListWidget>(1081)->currentItem()->text(), QStringLiteral("xls"));
    QTest::mouseClick(d.Control<QPushButton>(1074), Qt::LeftButton);
    // Removing the pending line drops it from both the pending count and the list, leaving doc.
    EXPECT_EQ(d.PendingCount(), 0);
    EXPECT_EQ(ListLines(d), QStringList{QStringLiteral("doc")});
    ClickId(&d, 1);
    EXPECT_EQ(ActiveExtensions(), QStringList{QStringLiteral("doc")});
    // With an empty list "<<" disables itself.
    DataSavingSettings e;
    e.show();
    e.Control<QListWidget>(1081)->setCurrentRow(0);
    // Removing row 0 empties the filter; a second "<<" on the empty list disables the button.
    QTest::mouseClick(e.Control<QPushButton>(1074), Qt::LeftButton);
    EXPECT_EQ(RecoveryFilter.ExtensionCount, 0);
    QTest::mouseClick(e.Control<QPushButton>(1074), Qt::LeftButton);
    EXPECT_FALSE(e.Control<QPushButton>(1074)->isEnabled());
    ClickId(&e, 1);
}

TEST_F(FilterDialogTest, NoMoreThanAHundredExtensions)
{
    // All 100 slots are filled directly; a 101st addition is refused with one notice and the list
    // stays at 100 lines.
    for (int i = 0; i < 100; ++i)
        SetExtensionSlot(RecoveryFilter.ExtensionList[i], QString::number(i));
    RecoveryFilter.ExtensionCount = 100;
    DataSavingSettings d;
    d.show();
    Add(d, QStringLiteral("new"));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0], QStringLiteral("Cannot add more extensions."));
    EXPECT_EQ(d.Control<QListWidget>(1081)->count(), 100);
}

TEST_F(FilterDialogTest, DateRangesPerKind)
{
    {
        DataSavingSettings d;
        d.show();
        // Created: 01/03/2020 to 31/03/2020.
        Select(d, 1092, 1);
        // Month index 2 is "03" and year index 50 is 1970 + 50 = 2020; from day stays 01 and to
        // day stays 31 from the defaults.
        Select(d, 1010, 2);   // from month 03
        Select(d, 1011, 50);  // from year 2020
        Select(d, 1007, 2);   // to month 03
        Select(d, 1009, 50);  // to year 2020
        // The six-int range of the Created kind, read through a reference, so it shows each change
        // at once.
        const int32_t(&r)[6] = RecoveryFilter.DateFilterRanges[DateCreated];
        EXPECT_EQ(r[FromDay], 1);
        EXPECT_EQ(r[FromMonth], 3);
        EXPECT_EQ(r[FromYear], 2020);
        EXPECT_EQ(r[ToDay], 31);
        EXPECT_EQ(r[ToMonth], 3);
        EXPECT_EQ(r[ToYear], 2020);
        // Modified, the kind at index 0, stays inactive, because the Created choices are kept per
        // kind.
        EXPECT_FALSE(DateRangeActive(RecoveryFilter.DateFilterRanges[DateModified]));
        // Modified shows its own dates, the full span.
        Select(d, 1092, 0);
        EXPECT_EQ(d.Control<QComboBox>(1011)->currentText(), QStringLiteral("1970"));
        EXPECT_EQ(d.Control<QComboBox>(1009)->currentText(), QStringLiteral("2030"));
        // Back on Created its dates are there again.
        Select(d, 1092, 1);
        EXPECT_EQ(d.Control<QComboBox>(1010)->currentText(), QStringLiteral("03"));
        // A typed text that names an item selects it; any other leaves the date as it was.
        auto *fromDay = d.Control<QComboBox>(1008);
        // Setting text and emitting editingFinished mimics typing in the editable combo: 15 names
        // an item and is taken, 45 names none and is ignored.
        fromDay->lineEdit()->setText(QStringLiteral("15"));
        Q_EMIT fromDay->lineEdit()->editingFinished();
        EXPECT_EQ(RecoveryFilter.DateFilterRanges[DateCreated][FromDay], 15);
        fromDay->lineEdit()->setText(QStringLiteral("45"));
        Q_EMIT fromDay->lineEdit()->editingFinished();
        EXPECT_EQ(RecoveryFilter.DateFilterRanges[DateCreated][FromDay], 15);
        EXPECT_EQ(fromDay->currentText(), QStringLiteral("15"));
        ClickId(&d, 1);
    }
    // Full span counts as inactive; this narrower Created range counts as active.
    EXPECT_TRUE(DateRangeActive(RecoveryFilter.DateFilterRanges[DateCreated]));
    {
        // The dialog reopens on the kept dates (a January "to" month stays January).
        DataSavingSettings d;
        d.show();
        Select(d, 1092, 1);
        EXPECT_EQ(d.Control<QComboBox>(1007)->currentText(), QStringLiteral("03"));
        // Index 0 of the to-month combo is January, stored as 1.
        Select(d, 1007, 0);
        EXPECT_EQ(RecoveryFilter.DateFilterRanges[DateCreated][ToMonth], 1);
        ClickId(&d, 1);
    }
    {
        DataSavingSettings d;
        d.show();
        Select(d, 1092, 1);
        EXPECT_EQ(d.Control<QComboBox>(1007)->currentText(), QStringLiteral("01"));
        // Back to the full span: the range is off. Cancel brings the range back.
        Select(d, 1008, 0);
        Select(d, 1010, 0);
        Select(d, 1011, 0);
        Select(d, 1006, 30);
        Select(d, 1007, 11);
        Select(d, 1009, 60);
        EXPECT_FALSE(DateRangeActive(RecoveryFilter.DateFilterRanges[DateCreated]));
        ClickId(&d, 2);
    }
    // Cancel put back the range saved on open: from day 15, to month 1.
    EXPECT_TRUE(DateRangeActive(RecoveryFilter.DateFilterRanges[DateCreated]));
    EXPECT_EQ(RecoveryFilter.DateFilterRanges[DateCreated][FromDay], 15);
    EXPECT_EQ(RecoveryFilter.DateFilterRanges[DateCreated][ToMonth], 1);
}

TEST_F(FilterDialogTest, RefusalsAppearInTheInformationBox)
{
    // The real information box, answered from the event loop.
    UiHooks().information = [](const QString &text) {
        // A real ViewMsgBox run modally inside the hook, so the ">>" click returns only after
        // AnswerModal has closed it.
        ViewMsgBox box;
        box.MessageText = text;
        box.DoModal();
    };
    DataSavingSettings d;
    d.show();
    QString shown;
    AnswerModal<ViewMsgBox>([&](ViewMsgBox *box) {
        shown = box->MessageText;
        ClickId(box, 1);
    });
    Add(d, QStringLiteral("jpeg2"));
    EXPECT_EQ(shown, QStringLiteral("Extension should not exceed more than 4 characters."));
    // The refused text never reached the list.
    EXPECT_EQ(d.Control<QListWidget>(1081)->count(), 0);
}
