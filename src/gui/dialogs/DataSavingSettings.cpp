/*
 * Edits RecoveryFilter in place through three groups: the deleted-file radios, an extension list,
 * and six date combos whose indexes are stored per date kind. OnInitDialog loads the current
 * filter and backs up its extensions, then takes a snapshot. Apply commits the extensions still
 * pending, and Cancel restores both the backup and the snapshot. updatingDates_ is raised while
 * code fills the combos so that those index changes are not written back.
 */
#include "gui/dialogs/DataSavingSettings.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "gui/dialogs/DialogLook.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

namespace {
QString TwoDigits(int v)
{
    // Pads to two digits: 7 becomes "07", and 12 stays "12".
    return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
}
}

DataSavingSettings::DataSavingSettings(QWidget *parent) : CDialog(parent)
{
    setFixedSize(DialogUnits(0, 0, 398, 184).size());
    MakeFrame(this, DialogUnits(6, 6, 318, 173));
    MakeFrame(this, DialogUnits(13, 106, 304, 66));
    MakeBlackBand(this, DialogUnits(6, 10, 318, 21));
    MakeBlackBand(this, DialogUnits(6, 86, 318, 19));
    MakeEtchedLine(this, DialogUnits(6, 31, 318, 1));
    MakeEtchedLine(this, DialogUnits(155, 31, 1, 56));

    include_ = Make<QRadioButton>(1060, DialogUnits(14, 45, 127, 8));
    include_->setText(QStringLiteral("Include Deleted Data Files"));
    exclude_ = Make<QRadioButton>(1061, DialogUnits(13, 57, 108, 9));
    exclude_->setText(QStringLiteral("Exclude  Deleted Data Files"));
    only_ = Make<QRadioButton>(1062, DialogUnits(13, 69, 145, 10));
    only_->setText(QStringLiteral("Recover Deleted Data Files Only"));

    edit_ = Make<QLineEdit>(1037, DialogUnits(175, 39, 94, 12));
    edit_->setMaxLength(39);
    list_ = Make<QListWidget>(1081, DialogUnits(175, 50, 94, 32));
    add_ = Make<QPushButton>(1073, DialogUnits(283, 42, 21, 16));
    add_->setText(QStringLiteral("&>>"));
    add_->setAutoDefault(false);
    remove_ = Make<QPushButton>(1074, DialogUnits(283, 61, 21, 16));
    remove_->setText(QStringLiteral("<<"));
    remove_->setAutoDefault(false);

    kind_ = Make<QComboBox>(1092, DialogUnits(28, 133, 97, 12));
    kind_->addItems({QStringLiteral("Modified Date"), QStringLiteral("Created Date"), QStringLiteral("Accessed Date")});
    // No kind is selected at first; OnInitDialog picks the first kind.
    kind_->setCurrentIndex(-1);
    fromDay_ = MakeDateCombo(1008, DialogUnits(153, 125, 39, 12), 1, 31, 2);
    fromMonth_ = MakeDateCombo(1010, DialogUnits(197, 125, 41, 12), 1, 12, 2);
    // The years run for 61 values from kFirstYear.
    fromYear_ = MakeDateCombo(1011, DialogUnits(242, 125, 47, 12), kFirstYear, 61, 4);
    toDay_ = MakeDateCombo(1006, DialogUnits(153, 154, 39, 12), 1, 31, 2);
    toMonth_ = MakeDateCombo(1007, DialogUnits(197, 154, 41, 12), 1, 12, 2);
    toYear_ = MakeDateCombo(1009, DialogUnits(242, 154, 47, 12), kFirstYear, 61, 4);

    apply_ = Make<CHoverButton>(1, DialogUnits(329, 65, 57, 16));
    apply_->setText(QStringLiteral("&Apply"));
    cancel_ = Make<CHoverButton>(2, DialogUnits(329, 99, 57, 16));
    cancel_->setText(QStringLiteral("Cancel"));

    deletedTitle_ = Make<CLabel>(1222, DialogUnits(15, 15, 107, 14));
    deletedTitle_->setText(QStringLiteral("Deleted Data"));
    extensionTitle_ = Make<CLabel>(1223, DialogUnits(177, 15, 130, 14));
    extensionTitle_->setText(QStringLiteral("Add Extensions (Ex. XLS etc...)"));
    dateTitle_ = Make<CLabel>(1224, DialogUnits(15, 90, 130, 14));
    dateTitle_->setText(QStringLiteral("Date Range Selection"));
    // These captions are plain labels and are kept in no member.
    const struct {
        int id;
        const char *text;
        int x, y;
    } texts[] = {{1064, "Day", 164, 112}, {1065, "Month", 207, 112}, {1066, "Year", 253, 112}, {1078, "Between ", 200, 141}};
    for (const auto &t : texts) {
        auto *label = Make<CLabel>(t.id, DialogUnits(t.x, t.y, 40, 9));
        label->setWordWrap(false);
        label->setText(QString::fromLatin1(t.text));
        MakeBlackOnWhite(label);
    }

    connect(include_, &QRadioButton::clicked, this, [this] { OnDeletedChoice(0); });
    connect(exclude_, &QRadioButton::clicked, this, [this] { OnDeletedChoice(1); });
    connect(only_, &QRadioButton::clicked, this, [this] { OnDeletedChoice(2); });
    // A kind change only shows that kind's stored indexes; it writes nothing.
    connect(kind_, &QComboBox::currentIndexChanged, this, [this] {
        if (!updatingDates_)
            ShowKindDates();
    });
    // A change in any one date combo writes all six indexes for the current kind.
    for (QComboBox *combo : {toDay_, toMonth_, fromYear_, toYear_, fromMonth_, fromDay_})
        connect(combo, &QComboBox::currentIndexChanged, this, [this] {
            if (!updatingDates_)
                OnDateChanged();
        });
    connect(add_, &QPushButton::clicked, this, [this] { OnAddExtension(); });
    connect(remove_, &QPushButton::clicked, this, [this] { OnRemoveExtension(); });
    connect(apply_, &QAbstractButton::clicked, this, [this] { OnOK(); });
    connect(cancel_, &QAbstractButton::clicked, this, [this] { OnCancel(); });
    OnInitDialog();
}

QComboBox *DataSavingSettings::MakeDateCombo(int id, const QRect &rect, int first, int count, int width)
{
    auto *combo = Make<QComboBox>(id, rect);
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);
    // The items run from first to first + count - 1. For example, first 1, count 31 and width 2
    // give "01" to "31".
    for (int i = 0; i < count; ++i)
        combo->addItem(width == 2 ? TwoDigits(first + i) : QString::number(first + i));
    // Only selections are read: a typed text that names an item selects it, any other text
    // leaves the date as it was.
    connect(combo->lineEdit(), &QLineEdit::editingFinished, combo, [combo] {
        // The match is exact, so typing "7" in a day combo finds nothing next to "07", and the
        // text goes back.
        const int found = combo->findText(combo->currentText(), Qt::MatchExactly);
        if (found >= 0)
            combo->setCurrentIndex(found);
        else
            combo->setEditText(combo->itemText(combo->currentIndex()));
    });
    return combo;
}

void DataSavingSettings::OnInitDialog()
{
    ApplyCommonLook();
    apply_->LoadBitmaps(QStringLiteral("apply.bmp"), 3);
    cancel_->LoadBitmaps(QStringLiteral("cancel.bmp"), 3);
    for (CLabel *title : {deletedTitle_, extensionTitle_, dateTitle_}) {
        ApplyBoldTitleFont(title);
        MakeWhiteOnBand(title);
        FitWidthToText(title);
    }
    for (QRadioButton *r : {include_, exclude_, only_}) {
        MakeBlackOnWhite(r);
        FitWidthToText(r);
    }

    const int deleted = RecoveryFilter.DeletedFilter;
    include_->setChecked(deleted == 0);
    exclude_->setChecked(deleted == 1);
    only_->setChecked(deleted == 2);
    // Auto-exclusion is lifted while each radio is unchecked, because an auto-exclusive button
    // keeps its checked state otherwise.
    if (deleted != 0 && deleted != 1 && deleted != 2) {
        // None of the three: all clear.
        for (QRadioButton *r : {include_, exclude_, only_}) {
            r->setAutoExclusive(false);
            r->setChecked(false);
            r->setAutoExclusive(true);
        }
    }

    pendingCount_ = 0;
    // The list shows only the committed extensions, taken from the slots BackUpExtensions reports.
    // With none committed, backupCount_ keeps its value.
    if (RecoveryFilter.ExtensionCount > 0) {
        backupCount_ = BackUpExtensions();
        for (int i = 0; i < backupCount_; ++i)
            list_->insertItem(i, ExtensionSlotText(RecoveryFilter.ExtensionList[i]));
    }

    // The kind is set with the guard raised, and the combos are then filled by one explicit call.
    // That call also covers a kind that was already selected.
    updatingDates_ = true;
    if (kind_->currentIndex() < 0)
        kind_->setCurrentIndex(0);
    updatingDates_ = false;
    ShowKindDates();
    // The snapshot is taken after loading, so Cancel returns to exactly this state.
    snapshot_ = TakeRecoveryFilterSnapshot();
}

DateKind DataSavingSettings::SelectedKind() const
{
    const int k = kind_->currentIndex();
    // An index of -1 or 0 means the modified date.
    return k == 1 ? DateCreated : (k == 2 ? DateAccessed : DateModified);
}

void DataSavingSettings::ShowKindDates()
{
    const int32_t(&idx)[6] = RecoveryFilter.DateComboIndexes[SelectedKind()];
    updatingDates_ = true;
    auto set = [](QComboBox *combo, int index) {
        // A stored index outside the combo leaves it with no item selected.
        combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
    };
    set(toDay_, idx[ComboToDay]);
    set(toMonth_, idx[ComboToMonth]);
    set(toYear_, idx[ComboToYear]);
    set(fromDay_, idx[ComboFromDay]);
    set(fromMonth_, idx[ComboFromMonth]);
    set(fromYear_, idx[ComboFromYear]);
    updatingDates_ = false;
}

void DataSavingSettings::OnDateChanged()
{
    int32_t idx[6];
    // A combo with nothing selected stores -1.
    idx[ComboToYear] = toYear_->currentIndex();
    idx[ComboToMonth] = toMonth_->currentIndex();
    idx[ComboToDay] = toDay_->currentIndex();
    idx[ComboFromYear] = fromYear_->currentIndex();
    idx[ComboFromMonth] = fromMonth_->currentIndex();
    idx[ComboFromDay] = fromDay_->currentIndex();
    SetDateComboSelections(SelectedKind(), idx);
}

void DataSavingSettings::OnDeletedChoice(int value)
{
    RecoveryFilter.DeletedFilter = value;
}

void DataSavingSettings::OnAddExtension()
{
    // The cap counts committed slots and pending additions together.
    if (RecoveryFilter.ExtensionCount + pendingCount_ >= kExtensionSlots) {
        ShowInformation(QStringLiteral("Cannot add more extensions."));
        return;
    }
    // The tests run in order: length over 4, a leading blank, empty (ignored without a message), a
    // dot, a star, then a duplicate. Example: "jpeg2" fails on length, and "tmp" passes.
    const QString text = edit_->text().left(39);
    if (text.size() > 4) {
        ShowInformation(QStringLiteral("Extension should not exceed more than 4 characters."));
        return;
    }
    if (!text.isEmpty() && text.at(0) == QLatin1Char(' ')) {
        ShowInformation(QStringLiteral("Extension should not contain blank space."));
        return;
    }
    if (text.isEmpty())
        return;
    if (text.contains(QLatin1Char('.'))) {
        ShowInformation(QStringLiteral("Do not include \".\" (DOT) in extension. Enter extensions like this : "
                                       "tmp,html,bak etc.."));
        return;
    }
    if (text.contains(QLatin1Char('*'))) {
        ShowInformation(QStringLiteral("Do not include \"*\" in extension. Enter extensions like this : "
                                       "tmp,html,bak etc.."));
        return;
    }
    // The comparison is case-sensitive, so "XLS" and "xls" may both be added.
    for (int i = 0; i < list_->count(); ++i) {
        if (list_->item(i)->text() == text) {
            ShowInformation(QStringLiteral("This extension already exist. Enter different extension."));
            return;
        }
    }
    // The newest extension goes to the top, and AddExtension counts it as pending.
    list_->insertItem(0, text);
    AddExtension(text, &pendingCount_);
    edit_->clear();
    edit_->setFocus();
    if (list_->count() > 0) {
        remove_->setEnabled(true);
        list_->setCurrentRow(0);
    }
}

void DataSavingSettings::OnRemoveExtension()
{
    if (list_->count() == 0) {
        remove_->setEnabled(false);
        return;
    }
    const int row = list_->currentRow();
    QListWidgetItem *item = row >= 0 ? list_->item(row) : nullptr;
    // A row must be both current and selected before it is removed.
    if (!item || !item->isSelected())
        return;
    RemoveExtension(item->text(), &pendingCount_);
    // takeItem hands over the item, so it is deleted here.
    delete list_->takeItem(row);
    if (list_->count() > 0)
        list_->setCurrentRow(0);
}

void DataSavingSettings::OnOK()
{
    // Pending extensions are committed, and the count is reset so nothing is committed twice.
    ApplyPendingExtensions(pendingCount_);
    pendingCount_ = 0;
    EndDialog(IDOK);
}

void DataSavingSettings::OnCancel()
{
    // The extensions are restored from the backup first, then the rest of the filter from the
    // snapshot.
    RestoreExtensions(backupCount_);
    RestoreRecoveryFilterSnapshot(snapshot_);
    pendingCount_ = 0;
    EndDialog(IDCANCEL);
}
