// The recovery sheet screen's model: writes the PDF file when the screen opens, removes it when
// the screen closes, and saves or prints it while it exists.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QUrl>
#include <filesystem>
#include <optional>

class QPrinter;

namespace veskar {

class RecoverySheetDocument : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString number READ number WRITE setNumber NOTIFY numberChanged)
  Q_PROPERTY(bool hasFile READ hasFile NOTIFY fileChanged)
  Q_PROPERTY(QUrl file READ file NOTIFY fileChanged)
  Q_PROPERTY(QString title READ title CONSTANT)

 public:
  explicit RecoverySheetDocument(QObject* parent = nullptr);
  ~RecoverySheetDocument() override;

  QString number() const { return number_; }
  void setNumber(const QString& number);
  bool hasFile() const { return file_.has_value(); }
  QUrl file() const;
  QString title() const;

  // Renders and writes the file (replacing any earlier one); false when that fails, and then
  // there is no file.
  Q_INVOKABLE bool write();
  // Forgets the file and removes the sheet folder.
  Q_INVOKABLE void discard();
  // Asks where to save a copy and writes it there (private to the user); false when cancelled
  // or failed.
  Q_INVOKABLE bool save();
  bool saveTo(const QString& path) const;
  // Shows the print dialog (when the program has widgets; else prints to the default printer)
  // and prints the page.
  Q_INVOKABLE bool print();
  bool printOn(QPrinter& printer) const;

 Q_SIGNALS:
  void numberChanged();
  void fileChanged();

 private:
  QString number_;
  std::optional<std::filesystem::path> file_;
};

}  // namespace veskar
