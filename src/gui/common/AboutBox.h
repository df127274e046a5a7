// The about box, its link buttons and the one handler of every link of the program.
#pragma once
#include "gui/controls/CDialog.h"

#include <QPushButton>
#include <QString>
#include <QUrl>

class CHoverButton;
class CLabel;

// A flat button drawn as a link; a visited link is drawn in 0x800080.
class CURLLinkButton : public QPushButton {
    Q_OBJECT
public:
    explicit CURLLinkButton(QWidget *parent = nullptr);
    // What the link opens (its caption when empty) and the text put before it.
    QString TargetText;
    QString Prefix;
    bool Visited() const { return visited_; }
    void SetVisited(bool visited);

protected:
    // Enter on the focused link follows it when the key is released; the dialog never sees it.
    void keyPressEvent(QKeyEvent *e) override;
    void keyReleaseEvent(QKeyEvent *e) override;

private:
    bool enterPressed_ = false;
    void UpdateLook();
    bool visited_ = false;
};

// The settings of the about box and of the link handler ("<ProductKeyName>\Settings"), with
// their defaults when unset.
struct AboutSettings {
    QString website;        // "WebsiteAddress": a host name, opened as a web address
    QString salesAddress;   // "SalesAddress": the sales mail address shown
    QString supportAddress; // "SupportAddress": the support mail address shown
    QString notice;         // "NoticeLine"
    QString salesMail;      // "SalesMailAddress": opened as "mailto:" at once
    QString supportMail;    // "SupportMailAddress": opened as "mailto:" at once
};
AboutSettings ReadAboutSettings();

// The product line: the base window title with its first "&" doubled, a line break, the version.
QString AboutProductLine(const QString &baseTitle, const QString &version);

// What a link's text opens: "Contact Us" the about box, "Contents" the help page (both empty
// addresses), a mail address (the handler's two, or any text with "@" and no scheme) a
// "mailto:" address, anything else the prefix and text as a web address (a bare host name
// gets "https://").
QUrl LinkAddress(const QString &prefix, const QString &text);

// The click of a link: opens what its text names; when nothing can open it the user is told so
// in a box and the link stays unvisited.
void HandleLinkClick(CURLLinkButton *link);

class CAboutDlg : public CDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *e) override;

private:
    void OnInitDialog();
    bool initialised_ = false;
    CURLLinkButton *links_[3] = {};   // 1167 website, 1168 sales, 1170 support
    CLabel *labels_[5] = {};          // 1185, 1252, 1165, 1250, 1251
    CHoverButton *ok_ = nullptr;
};

// Runs the about box modally.
void ShowAboutBox();
