// A text for the user as models keep it: its key in the table "Localizable" and the values of its
// placeholders, shown in the application's language only where it is shown.
#pragma once

#include <QString>
#include <QVariantList>

namespace veskar {

struct UserText {
  QString key;
  QVariantList args;

  UserText() = default;
  // A text without placeholders is its key.
  UserText(QString key) : key(std::move(key)) {}  // NOLINT(google-explicit-constructor)
  UserText(const char16_t* key) : key(QString::fromUtf16(key)) {}  // NOLINT
  UserText(const char* key) : key(QString::fromUtf8(key)) {}       // NOLINT
  UserText(QString key, QVariantList args) : key(std::move(key)), args(std::move(args)) {}

  bool operator==(const UserText&) const = default;
  bool isEmpty() const { return key.isEmpty(); }

  // In the application's language.
  QString shown() const;
};

}  // namespace veskar
