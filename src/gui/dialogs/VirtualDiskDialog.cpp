/*
 * Runs the virtual path dialog, which picks the virtual disk file to recover from and checks it
 * before accepting it. The chosen path lives in the shared VirtualFilePath; when a ".vbox" path
 * was resolved to the disk it names, VboxFilePath holds the machine file. OK reads the field,
 * probes the file and maps CheckVirtualDisk's verdict to a message. It ends the dialog only when
 * nothing is refused; otherwise it shows the message and a reason line and stays open. Cancel asks
 * whether to exit the program and does not end the dialog itself.
 */
#include "gui/dialogs/VirtualDiskDialog.h"
#include "gui/common/FileDialogs.h"
#include "gui/common/MessageBoxes.h"

#include "diskio/virtual/VboxMachineFile.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "platform/Paths.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "gui/dialogs/DialogLook.h"

#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// This message is also the mark OnOK compares against to leave the reason line empty for a blank
// path.
const QString kSpecifyPath = QStringLiteral("Please specify Virtual Path to continue further.");
const QString kInUse = QStringLiteral("This virtual file is being shared by some other Application. Please close.");
const QString kCorrupted = QStringLiteral("This virtual file is highly corrupted. Cannot recover data.");
const QString kParentNotFound = QStringLiteral("Parent virtual file not found. Plz. keep that file in the same child path.");
const QString kParentInUse = QStringLiteral("Parent virtual file is being shared by some other Application. Please close.");
const QString kParentCorrupted = QStringLiteral("Parent virtual file is highly corrupted. Cannot recover data.");
const QString kSelectValid = QStringLiteral("Please select valid file.");
const QString kChooseCorrect = QStringLiteral("Please choose correct virtual file.");

}  // namespace

// Qt's form: patterns apart by blanks, filters apart by ";;". Every file first, as extent files
// may have any name or none with a dot.
const char *const VPath::FileFilter =
    "All files (*);;Virtual Files (*.vbox *.vmdk *.vhd* *.avhd* *.vdi *.hdd *.hds *.qed *.qcow)";

std::function<QString(QWidget *, const QString &)> &VPath::FileChooser()
{
    // The default chooser has no start directory; tests replace the function behind the returned
    // reference to avoid the real file dialog.
    static std::function<QString(QWidget *, const QString &)> chooser = [](QWidget *parent, const QString &filter) {
        return ChooseOpenFile(parent, QString(), filter);
    };
    return chooser;
}

VPath::VPath(QWidget *parent) : CDialog(parent)
{
    setWindowTitle(QStringLiteral(" Virtual Path Selection"));
    setFixedSize(DialogUnits(0, 0, 345, 122).size());
    MakeBlackBand(this, DialogUnits(3, 21, 268, 16), 1261);
    MakeFrame(this, DialogUnits(4, 33, 268, 51));
    title_ = Make<CLabel>(1091, DialogUnits(7, 24, 164, 10));
    title_->setWordWrap(false);
    title_->setText(QStringLiteral("Select Virtual File Path "));
    edit_ = Make<QLineEdit>(1080, DialogUnits(11, 49, 234, 14));
    browse_ = Make<CHoverButton>(1003, DialogUnits(252, 48, 14, 16));
    browse_->setText(QStringLiteral("&Browse..."));
    ok_ = Make<CHoverButton>(1, DialogUnits(281, 37, 57, 16));
    ok_->setText(QStringLiteral("&OK"));
    cancel_ = Make<CHoverButton>(2, DialogUnits(281, 59, 57, 16));
    cancel_->setText(QStringLiteral("&Cancel"));
    reason_ = Make<CLabel>(1222, DialogUnits(7, 87, 331, 17));
    reason_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    reason_->hide();
    note_ = Make<CLabel>(1221, DialogUnits(73, 106, 199, 10));
    note_->setWordWrap(false);
    note_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    note_->setText(QStringLiteral("Please choose virtual path for data recovery"));
    connect(browse_, &QAbstractButton::clicked, this, [this] { OnBrowse(); });
    connect(ok_, &QAbstractButton::clicked, this, [this] { OnOK(); });
    connect(cancel_, &QAbstractButton::clicked, this, [this] { OnCancel(); });
    OnInitDialog();
}

void VPath::OnInitDialog()
{
    ApplyCommonLook(true);
    QFont font(QStringLiteral("Arial"));
    // The size is scaled by the vertical factor, truncated and kept at least 1: a factor of 1.5
    // gives 13 points.
    font.setPointSize(qMax(1, int(9 * VerticalFactor())));
    font.setBold(true);
    note_->setFont(font);
    MakeBlackOnWhite(note_);
    ApplyMessageLabelFont(reason_, VerticalFactor());
    MakeBlackOnWhite(reason_);
    ApplyBoldTitleFont(title_);
    MakeWhiteOnBand(title_);
    browse_->LoadBitmaps(QStringLiteral("browse.bmp"), 3);
    cancel_->LoadBitmaps(QStringLiteral("cancel.bmp"), 3);
    ok_->LoadBitmaps(QStringLiteral("ok.bmp"), 3);
    // The last machine file (or disk file) shows again and is resolved again.
    if (!VboxFilePath.isEmpty())
        VirtualFilePath = VboxFilePath;
    if (!VirtualFilePath.isEmpty())
        edit_->setText(VirtualFilePath);
    // VboxFilePath is cleared here and set again by ResolveMachineFile. The field shows the
    // machine file, while VirtualFilePath goes back to the disk it names.
    VboxFilePath.clear();
    ResolveMachineFile();
}

void VPath::ResolveMachineFile()
{
    if (!IsVboxMachineFile(VirtualFilePath))
        return;
    VboxFilePath = VirtualFilePath;
    const QString disk = ReadVboxDiskLocation(VirtualFilePath);
    // When no location is read, VirtualFilePath stays the ".vbox" path while VboxFilePath still
    // records it.
    if (!disk.isEmpty())
        VirtualFilePath = disk;
}

void VPath::OnBrowse()
{
    const QString path = FileChooser()(this, QString::fromLatin1(FileFilter));
    if (!path.isEmpty())
        edit_->setText(path);
}

QString VPath::FieldPath() const
{
    // A pasted path may bring blanks around it; a name that really has them is kept.
    const QString text = edit_->text();
    // A text such as "  a.vdi " that names no file becomes "a.vdi"; a text that exists as typed is
    // used unchanged.
    return text.isEmpty() || QFileInfo::exists(text) ? text : text.trimmed();
}

void VPath::Probe()
{
    // Cleared first, so a machine file from an earlier try does not survive a new path.
    VboxFilePath.clear();
    VirtualFilePath = FieldPath();
    probedKind_ = 0;
    // For an empty field, the probe result and the format kind are left as they were.
    if (VirtualFilePath.isEmpty())
        return;
    ResolveMachineFile();
    const VirtualDiskProbe probe = ProbeVirtualDisk(VirtualFilePath);
    VirtualPathOpenResult = probe.result;
    probedKind_ = probe.kind;
    // An unrecognised file keeps the previous kind, and that kind is what Check passes on.
    if (probe.kind != 0)
        SourceSelection.VirtualDiskKind = probe.kind;
}

QString VPath::UnreadableReason() const
{
    // Without waiting: a FIFO with no writer is answered at once.
    const int fd = ::open(QFile::encodeName(VirtualFilePath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The file is opened only to test it and is closed at once; success means there is no reason
    // to give.
    if (fd >= 0) {
        ::close(fd);
        return QString();
    }
    // errno is read right after the failed open, before any other call can change it.
    const QString why = QString::fromLocal8Bit(std::strerror(errno));
    return QStringLiteral("The virtual disk file %1 cannot be read: %2.").arg(VirtualFilePath, why);
}

QString VPath::Check()
{
    if (VirtualFilePath.isEmpty())
        return kSpecifyPath;
    // The probe's open result and the stored kind go in with the path. Accepted maps to an empty
    // refusal, and each other verdict maps to its message.
    switch (CheckVirtualDisk(VirtualFilePath, SourceSelection.VirtualDiskKind, VirtualPathOpenResult)) {
    case VirtualCheck::Accepted: return QString();
    case VirtualCheck::InUse: return kInUse;
    case VirtualCheck::Corrupted: return kCorrupted;
    case VirtualCheck::ParentNotFound: return kParentNotFound;
    case VirtualCheck::ParentInUse: return kParentInUse;
    case VirtualCheck::ParentCorrupted: return kParentCorrupted;
    case VirtualCheck::NotValid: return kSelectValid;
    case VirtualCheck::WrongType: return kChooseCorrect;
    }
    return QString();
}

void VPath::ShowReason(const QString &reason)
{
    reason_->setWordWrap(true);
    reason_->setText(reason);
    reason_->setToolTip(reason);
    // An empty reason hides the line instead of leaving a blank gap.
    reason_->setVisible(!reason.isEmpty());
}

void VPath::OnOK()
{
    // The field's text is the file checked and opened, whether typed, pasted or browsed.
    Probe();
    const QString refusal = Check();
    // The reader's own words for a file it refused, beside the message; for a file that
    // cannot be read at all, why.
    QString reason;
    if (!refusal.isEmpty() && refusal != kSpecifyPath) {
        reason = UnreadableReason();
        // The reader's Refusal is asked for only when the file opens and a probe recognised its
        // format; an unreadable file gets the open error instead.
        if (reason.isEmpty() && probedKind_ != 0)
            reason = VirtualDiskReaderFor(SourceSelection.VirtualDiskKind).Refusal();
    }
    ShowReason(reason);
    if (!refusal.isEmpty()) {
        // The dialog stays open for another path.
        ShowInformation(refusal);
        return;
    }
    EndDialog(IDOK);
}

void VPath::OnCancel()
{
    // Any answer other than 1 leaves the dialog open and changes nothing.
    if (AskQuestion(QStringLiteral("Do you want to exit.")) == 1)
        TerminateApplication();
}
