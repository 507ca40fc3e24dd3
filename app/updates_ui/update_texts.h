// The texts of the update answers and of the automatic install's notice, from the table "Direct".
#pragma once

#include <QString>
#include <string>

#include "app/updates/update_answer.h"

namespace veskar {

struct UpdateTexts {
  QString title;
  QString message;
  bool operator==(const UpdateTexts&) const = default;
};

UpdateTexts answerTexts(const app::UpdateAnswer& answer);
// Shown before the password prompt of an install nobody was asked about.
UpdateTexts automaticInstallTexts(const std::string& version);

}  // namespace veskar
