/*
 * Builds the shared look of the saving dialogs from plain Qt widgets: title bands, frames, etched
 * lines, colours, fonts, widths fitted to text and shortened paths. Each Make function creates a
 * child of parent at rect and returns it, so the parent owns and deletes it. QuestionPathText and
 * SetElidedLines work together when a question shows a path: the first cuts it to its part below
 * SavingDestination, and the second elides each line to the label's width.
 */
#include "gui/dialogs/DialogLook.h"
#include "gui/controls/CLabel.h"
#include "saving/Destination.h"

#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPalette>

QWidget *MakeBlackBand(QWidget *parent, const QRect &rect, int id)
{
    auto *band = new QFrame(parent);
    if (id != -1)
        band->setObjectName(QString::number(id));
    band->setGeometry(rect);
    // A QFrame does not paint its Window colour unless auto-fill is on, so without this the band
    // would stay transparent.
    band->setAutoFillBackground(true);
    QPalette pal = band->palette();
    pal.setColor(QPalette::Window, Qt::black);
    band->setPalette(pal);
    return band;
}

QWidget *MakeFrame(QWidget *parent, const QRect &rect)
{
    auto *group = new QGroupBox(parent);
    group->setGeometry(rect);
    return group;
}

QWidget *MakeEtchedLine(QWidget *parent, const QRect &rect)
{
    auto *line = new QFrame(parent);
    line->setGeometry(rect);
    // A square rect counts as wide and gets a horizontal line.
    line->setFrameShape(rect.width() >= rect.height() ? QFrame::HLine : QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

void MakeWhiteOnBand(CLabel *label)
{
    label->SetTextColor(Qt::white).SetTransparent(true);
}

void MakeBlackOnWhite(QWidget *label)
{
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, Qt::black);
    pal.setColor(QPalette::Window, Qt::white);
    label->setPalette(pal);
}

void ApplyBoldTitleFont(QWidget *label)
{
    QFont f(QStringLiteral("MS Shell Dlg"));
    f.setPixelSize(12);
    f.setWeight(QFont::Bold);
    label->setFont(f);
}

void FitWidthToText(QWidget *control)
{
    // A wrapping label reports a narrower size hint; with wrapping off, the hint is the width of a
    // single line.
    if (auto *label = qobject_cast<QLabel *>(control))
        label->setWordWrap(false);
    const int needed = control->sizeHint().width();
    if (needed <= control->width())
        return;
    int w = needed;
    if (QWidget *parent = control->parentWidget())
        w = qMin(w, qMax(control->width(), parent->width() - control->x()));
    control->resize(w, control->height());
}

QString QuestionPathText(const QString &path)
{
    const QString destination = SavingDestination;
    if (!destination.isEmpty()) {
        // The added slash keeps a sibling folder such as /out2/a from matching /out, and the size
        // check returns a path equal to the destination itself unchanged.
        const QString below = destination.endsWith(QLatin1Char('/')) ? destination : destination + QLatin1Char('/');
        if (path.startsWith(below) && path.size() > below.size())
            return path.mid(below.size());
    }
    return path;
}

void SetElidedLines(QLabel *label, const QStringList &lines)
{
    label->setWordWrap(false);
    const QFontMetrics metrics(label->font());
    QStringList shown;
    for (const QString &line : lines)
        shown << metrics.elidedText(line, Qt::ElideMiddle, qMax(1, label->width()));
    label->setText(shown.join(QLatin1Char('\n')));
    label->setToolTip(lines.join(QLatin1Char('\n')));
}
