// The recovery sheet as a one-page A4 PDF with only a title in its document information, and the
// in-place blanking of the dates and producer name a PDF writer adds.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "app/recovery/recovery_sheet_page.h"

namespace veskar::recovery_sheet {

// The page as the PDF writer makes it, metadata and all; nothing when the writer cannot draw.
std::optional<QByteArray> drawPdf(const QString& number, const PageText& text,
                                  Qt::LayoutDirection direction);

// The page as PDF bytes (metadata already blanked), or nothing when the writer cannot draw.
std::optional<QByteArray> renderPdf(const QString& number, const PageText& text,
                                    Qt::LayoutDirection direction);
// The same in the application's language and its writing direction.
std::optional<QByteArray> renderPdf(const QString& number);

// Overwrites the values of CreationDate, ModDate and Producer in the document information with
// spaces of the same length, so every byte offset of the file stays valid. Never fails: bytes
// it cannot handle come back unchanged.
QByteArray stripPdfMetadata(const QByteArray& pdf);

}  // namespace veskar::recovery_sheet
