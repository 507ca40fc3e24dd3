// Recovery sheet file life cycle for its screen.
#include "app/recovery/recovery_sheet_document.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QPrintDialog>
#include <QPrinter>
#include <QSaveFile>

#include "app/recovery/recovery_sheet_files.h"
#include "app/recovery/recovery_sheet_page.h"
#include "app/recovery/recovery_sheet_pdf.h"
#include "app/recovery/recovery_sheet_print.h"

namespace veskar {

// Holds an account number and the path of the PDF made from it. The number has to be set before
// write(), and write() has to succeed before saving or printing can do anything but return false.
// save() and print() deal with the dialogs and pass the work to saveTo() and printOn(), which can
// also be called directly. discard() and the destructor remove the sheet files again.
RecoverySheetDocument::RecoverySheetDocument(QObject* parent) : QObject(parent) {}

RecoverySheetDocument::~RecoverySheetDocument() {
  // An object that holds no file skips the removal.
  if (file_) recovery_sheet::removeRecoverySheetFiles();
}

void RecoverySheetDocument::setNumber(const QString& number) {
  if (number == number_) return;
  number_ = number;
  Q_EMIT numberChanged();
}

QUrl RecoverySheetDocument::file() const {
  return file_ ? QUrl::fromLocalFile(QString::fromStdString(file_->string())) : QUrl();
}

QString RecoverySheetDocument::title() const {
  return recovery_sheet::title();
}

bool RecoverySheetDocument::write() {
  const bool had = file_.has_value();
  file_.reset();
  const std::optional<QByteArray> bytes = recovery_sheet::renderPdf(number_);
  if (bytes) {
    file_ = recovery_sheet::writeFile(*bytes);
  } else {
    // Nothing is written on this branch, so an earlier sheet has to be removed here.
    recovery_sheet::removeRecoverySheetFiles();
  }
  // Tells listeners about a file that was made, replaced or lost; silent only when there was none
  // before and there is none now.
  if (had || file_) Q_EMIT fileChanged();
  return file_.has_value();
}

void RecoverySheetDocument::discard() {
  const bool had = file_.has_value();
  file_.reset();
  recovery_sheet::removeRecoverySheetFiles();
  if (had) Q_EMIT fileChanged();
}

bool RecoverySheetDocument::save() {
  // QFileDialog is a widget and needs a QApplication; under a plain QGuiApplication the cast gives
  // null and nothing is saved.
  if (!file_ || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return false;
  const QString path =
      QFileDialog::getSaveFileName(nullptr, title(), QString::fromLatin1(recovery_sheet::kFileName),
                                   QStringLiteral("PDF (*.pdf)"));
  // An empty path means the dialog was cancelled.
  return !path.isEmpty() && saveTo(path);
}

bool RecoverySheetDocument::saveTo(const QString& path) const {
  if (!file_) return false;
  QFile source(QString::fromStdString(file_->string()));
  if (!source.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = source.readAll();
  // The copy holds the account's only credential: only its owner may read it.
  QSaveFile target(path);
  if (!target.open(QIODevice::WriteOnly)) return false;
  // Set before the bytes are written, so the number is not put into a file with wider permissions
  // first.
  target.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  // QSaveFile replaces the target only in commit(). A short write skips that call and leaves any
  // file already at the path as it was.
  return target.write(bytes) == bytes.size() && target.commit();
}

bool RecoverySheetDocument::print() {
  if (!file_) return false;
  QPrinter printer(QPrinter::HighResolution);
  printer.setDocName(title());
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
    QPrintDialog dialog(&printer);
    dialog.setWindowTitle(title());
    if (dialog.exec() != QDialog::Accepted) return false;
  }
  return printOn(printer);
}

bool RecoverySheetDocument::printOn(QPrinter& printer) const {
  if (!file_) return false;
  return recovery_sheet::printSheet(*file_, printer, number_, recovery_sheet::currentText(),
                                    recovery_sheet::currentDirection());
}

}  // namespace veskar
