/*
 * Builds the about box and routes every link click in the program. A link button follows its
 * target on a click, or on an Enter that is pressed and released on it. HandleLinkClick turns the
 * target text into the about box, the help page or an address from LinkAddress, and marks the link
 * visited when it opened. Addresses and the notice come from ReadAboutSettings each time they are
 * needed, so a changed setting shows the next time. The dialog fills its texts once, on its first
 * show, from the program identity and the settings.
 */
#include "gui/common/AboutBox.h"
#include "gui/common/HelpPage.h"
#include "platform/Settings.h"
#include "platform/SharedState.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"

#include <QApplication>
#include <QGroupBox>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QShowEvent>

namespace {
// Control ids of links_ and labels_, index for index.
constexpr int linkIds[3] = {1167, 1168, 1170};
constexpr int labelIds[5] = {1185, 1252, 1165, 1250, 1251};

// Reads a string under the program's Settings key and trims it; an unset, empty or whitespace-only
// value yields the fallback.
QString setting(const QString &name, const QString &fallback)
{
    const QString value =
        ReadRegistryString(ProgramIdentity.ProductKeyName + QStringLiteral("\\Settings"), name).trimmed();
    return value.isEmpty() ? fallback : value;
}

// A label text as a static control draws it: "&&" shows one "&", a lone "&" marks a mnemonic.
QString MnemonicDisplayText(const QString &text)
{
    // Example: "R&&D" gives "R&D", "&Help" gives "Help", and a trailing lone "&" vanishes.
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&')) {
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&'))
                out += text[++i];
            continue;
        }
        out += text[i];
    }
    return out;
}

bool isMailAddress(const QString &text)
{
    // Exactly one "@" with a non-empty part on each side, and no whitespace, ":" or "/" anywhere,
    // so text with a scheme or a path never matches.
    static const QRegularExpression mail(QStringLiteral("^[^@\\s:/]+@[^@\\s:/]+$"));
    return mail.match(text).hasMatch();
}
}

CURLLinkButton::CURLLinkButton(QWidget *parent) : QPushButton(parent)
{
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    // Not auto-default, so the link never becomes the dialog's default button.
    setAutoDefault(false);
    UpdateLook();
    // A mouse click and a keyboard Enter both end in HandleLinkClick.
    connect(this, &QAbstractButton::clicked, this, [this] { HandleLinkClick(this); });
}

namespace {
bool isEnterKey(const QKeyEvent *e)
{
    // The keypad modifier is masked off so that the keypad's Enter counts; with any other modifier
    // the key goes on to the button as usual.
    return (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)
        && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}
}

void CURLLinkButton::keyPressEvent(QKeyEvent *e)
{
    if (isEnterKey(e)) {
        // Accepted so that the dialog does not act on this Enter too; the press only sets the
        // flag, and the link is followed on release.
        e->accept();
        enterPressed_ = true;
        return;
    }
    QPushButton::keyPressEvent(e);
}

void CURLLinkButton::keyReleaseEvent(QKeyEvent *e)
{
    if (isEnterKey(e)) {
        e->accept();
        // Only an Enter pressed here: the release of the Enter that opened the box is not one.
        if (!e->isAutoRepeat() && enterPressed_) {
            enterPressed_ = false;
            HandleLinkClick(this);
        }
        return;
    }
    QPushButton::keyReleaseEvent(e);
}

void CURLLinkButton::SetVisited(bool visited)
{
    visited_ = visited;
    UpdateLook();
}

void CURLLinkButton::UpdateLook()
{
    // A focused link shows a dotted frame, as the keyboard's place should be seen.
    setStyleSheet(QStringLiteral("QPushButton { border: 1px solid transparent; background: transparent; "
                                 "text-align: left; text-decoration: underline; color: %1; } "
                                 "QPushButton:focus { border: 1px dotted %1; }")
                      .arg(visited_ ? QStringLiteral("#800080") : QStringLiteral("#0000ff")));
}

// Settings are read afresh on each call, and each field falls back to its built-in default when
// its setting is unset or blank.
AboutSettings ReadAboutSettings()
{
    AboutSettings s;
    s.website = setting(QStringLiteral("WebsiteAddress"), QStringLiteral("www.tandrel.example"));
    s.salesAddress = setting(QStringLiteral("SalesAddress"), QStringLiteral("sales@tandrel.example"));
    s.supportAddress = setting(QStringLiteral("SupportAddress"), QStringLiteral("support@tandrel.example"));
    s.notice = setting(QStringLiteral("NoticeLine"), QStringLiteral("Copyright (C) Tandrel. All rights reserved."));
    s.salesMail = setting(QStringLiteral("SalesMailAddress"), QStringLiteral("orders@tandrel.example"));
    s.supportMail = setting(QStringLiteral("SupportMailAddress"), QStringLiteral("help@tandrel.example"));
    return s;
}

QString AboutProductLine(const QString &baseTitle, const QString &version)
{
    QString title = baseTitle;
    // Only the first "&" is doubled; MnemonicDisplayText later turns the pair back into one, so
    // that "&" shows as itself. Example: base "A&B" and version "v2" give "A&&B", a line break,
    // then "v2".
    const qsizetype amp = title.indexOf(QLatin1Char('&'));
    if (amp >= 0)
        title.insert(amp, QLatin1Char('&'));
    return title + QStringLiteral("\n") + version;
}

QUrl LinkAddress(const QString &prefix, const QString &text)
{
    // HandleLinkClick deals with these two texts itself, so they get an empty address.
    if (text == QLatin1String("Contact Us") || text == QLatin1String("Contents"))
        return {};
    const AboutSettings s = ReadAboutSettings();
    // The two configured mail settings become mailto addresses whatever the prefix; any other text
    // must have an empty prefix and match the mail pattern.
    if (text == s.salesMail || text == s.supportMail || (prefix.isEmpty() && isMailAddress(text))) {
        QUrl mail;
        mail.setScheme(QStringLiteral("mailto"));
        mail.setPath(text);
        return mail;
    }
    const QString whole = prefix + text;
    QUrl url(whole, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty())
        return url;
    return QUrl(QStringLiteral("https://") + whole, QUrl::StrictMode);
}

void HandleLinkClick(CURLLinkButton *link)
{
    if (!link || !link->isEnabled())
        return;
    // Override cursors stack in Qt: each branch pops the wait cursor before anything modal or
    // external opens and pushes it again after, so the final restore balances this first set.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // A non-empty TargetText takes precedence over the caption.
    const QString text = link->TargetText.isEmpty() ? link->text() : link->TargetText;
    bool opened = true;
    if (text == QLatin1String("Contact Us")) {
        QApplication::restoreOverrideCursor();
        // The about box counts as opened, so this link is always marked visited.
        ShowAboutBox();
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else if (text == QLatin1String("Contents")) {
        QApplication::restoreOverrideCursor();
        opened = OpenHelpPage();
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        const QUrl url = LinkAddress(link->Prefix, text);
        QApplication::restoreOverrideCursor();
        opened = OpenAddressOrTell(url, text);
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    // A failed open leaves the link unvisited; by then OpenAddressOrTell has already told the
    // user.
    if (opened)
        link->SetVisited(true);
    link->update();
    QApplication::restoreOverrideCursor();
}

CAboutDlg::CAboutDlg(QWidget *parent) : CDialog(parent)
{
    setWindowTitle(QStringLiteral("About Norvane"));
    // The size and all control places are in dialog units, converted by DialogUnits.
    setFixedSize(DialogUnits(0, 0, 296, 178).size());
    auto *group = Make<QGroupBox>(1151, DialogUnits(4, 44, 230, 128));
    // Lowered so that the frame sits beneath the labels and links placed inside it.
    group->lower();
    const QRect labelRects[5] = {DialogUnits(9, 54, 219, 25), DialogUnits(9, 82, 206, 8), DialogUnits(12, 94, 47, 8),
                                 DialogUnits(12, 105, 50, 8), DialogUnits(12, 115, 49, 8)};
    for (int i = 0; i < 5; ++i) {
        labels_[i] = Make<CLabel>(labelIds[i], labelRects[i]);
        labels_[i]->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    labels_[2]->setText(QStringLiteral("Website : "));
    labels_[3]->setText(QStringLiteral("Sales     : "));
    labels_[4]->setText(QStringLiteral("Support  : "));
    const QRect linkRects[3] = {DialogUnits(58, 92, 116, 11), DialogUnits(58, 103, 116, 11),
                                DialogUnits(58, 114, 122, 11)};
    for (int i = 0; i < 3; ++i)
        links_[i] = Make<CURLLinkButton>(linkIds[i], linkRects[i]);
    ok_ = Make<CHoverButton>(IDOK, DialogUnits(237, 155, 53, 16));
    ok_->setText(QStringLiteral("OK"));
    connect(ok_, &QAbstractButton::clicked, this, [this] { OnOK(); });
}

void CAboutDlg::showEvent(QShowEvent *e)
{
    // OnInitDialog runs on the first show only; later shows keep the texts already set.
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
    }
    CDialog::showEvent(e);
}

void CAboutDlg::OnInitDialog()
{
    ApplyCommonLook(true);
    ok_->LoadBitmaps(QStringLiteral("ok.bmp"), 3);
    // Plain text, so the product line is never read as rich text.
    labels_[0]->setTextFormat(Qt::PlainText);
    // The "&" is doubled, then collapsed again, so an "&" in the title shows as itself instead of
    // marking a mnemonic.
    labels_[0]->setText(MnemonicDisplayText(AboutProductLine(ProgramIdentity.BaseWindowTitle, ProgramIdentity.VersionText)));
    // The settings are read when the box is shown, so a box opened after a change shows the new
    // addresses.
    const AboutSettings s = ReadAboutSettings();
    links_[0]->setText(s.website);
    links_[1]->setText(s.salesAddress);
    links_[2]->setText(s.supportAddress);
    labels_[1]->setText(s.notice);
    for (CLabel *label : labels_)
        label->SetFontBold(true).SetTransparent(true);
    // Enter closes the box: the focus starts on OK, not on a link.
    ok_->setFocus(Qt::OtherFocusReason);
}

void ShowAboutBox()
{
    // Blocks until the box closes; the box is destroyed on return.
    CAboutDlg box;
    box.DoModal();
}
