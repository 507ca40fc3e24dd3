// The printout of the recovery sheet: the written file's page, scaled to fit the paper.
#pragma once

#include <QString>
#include <filesystem>

#include "app/recovery/recovery_sheet_page.h"

class QPrinter;

namespace veskar::recovery_sheet {

// Prints the page of `number` on `printer` under the sheet title, provided `file` (the written
// sheet) is still there to print; false when it is not or the printer cannot start.
bool printSheet(const std::filesystem::path& file, QPrinter& printer, const QString& number,
                const PageText& text, Qt::LayoutDirection direction);

}  // namespace veskar::recovery_sheet
