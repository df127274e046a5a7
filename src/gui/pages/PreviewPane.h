// The preview area of the results page: a found file extracted into the run's private
// temporary folder and shown as a picture, as rich text or as the listing of a ZIP archive, or
// opened with its program. One preview runs at a time, on the page's preview worker.
//
// Threads: StartPreview, StopPreview and the display run on the GUI thread; the extraction and
// the decoding of the extracted file (picture, rich text, ZIP directory) run on the worker,
// which reaches the controls only through queued calls.
#pragma once
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

class QTextDocument;
class ViewDataInControls;
struct FileRecord;
struct RtfDocument;
struct ZipEntry;

enum class PreviewKind { None, Picture, RichText, Zip };

// By the last four characters of the name in any letter case: "JPEG", ".jpg", ".bmp", ".png",
// ".gif", ".tif", ".dng", ".ico" a picture, ".rtf" rich text, ".zip" an archive. Shorter names
// have none.
PreviewKind PreviewKindOf(const QString &name);

// Where a found file of that name is written: the run's temporary folder and the name made
// safe as the saving makes it.
QString PreviewTargetPath(const QString &name);

// The paragraphs and runs of a parsed rich text as the document's blocks and character formats.
void FillTextDocument(QTextDocument *document, const RtfDocument &rtf);

// The cells of one ZIP listing row: name, modified date (the DOS date and time as local time,
// "%c"), actual size, compressed size.
QStringList ZipRowCells(const ZipEntry &entry);

// Starts the preview worker for the file (nothing while one runs): openAfter 1 extracts it and
// opens it with its program, 0 extracts it and shows it when its kind has a preview.
void StartPreview(ViewDataInControls &page, FileRecord *file, int openAfter);
// The Stop button: with a preview running the worker is held while the question is open, and
// Yes cancels the extraction. Without one nothing happens.
void StopPreview(ViewDataInControls &page);

// Opens an extracted file with its program; tests replace it.
std::function<void(const QString &path)> &PreviewFileOpener();
