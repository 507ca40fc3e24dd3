// The updater's message boxes.
#include "app/shell/update_prompts.h"

#include <QPushButton>

#include <qcoro/qcorosignal.h>

#include "app/ui/l10n.h"
#include "app/updates_ui/update_texts.h"

namespace veskar {
namespace {

// A box that goes away by itself once closed; shown without blocking anything.
QMessageBox* openBox(const UpdateTexts& texts, QMessageBox::Icon icon) {
  // The box has no parent and deletes itself on closing, so callers keep it in a QPointer, which
  // then turns null.
  auto* box = new QMessageBox;
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(icon);
  // Keeps markup in a message from being interpreted; Qt would otherwise guess the format from the
  // text.
  box->setTextFormat(Qt::PlainText);
  box->setWindowTitle(texts.title);
  box->setText(texts.message);
  box->setStandardButtons(QMessageBox::Ok);
  box->open();
  return box;
}

}  // namespace

UpdatePrompts::UpdatePrompts(app::AppUpdater& updater, QObject* parent)
    : QObject(parent), updater_(updater) {
  connect(&updater_, &app::AppUpdater::answered, this, &UpdatePrompts::showAnswer);
  connect(&updater_, &app::AppUpdater::automaticInstallChanged, this,
          &UpdatePrompts::followAutomaticInstall);
}

UpdatePrompts::~UpdatePrompts() {
  // Boxes still open have no parent to delete them. For one already closed the pointer is null,
  // and deleting null does nothing.
  delete answer_.data();
  delete notice_.data();
}

QCoro::Task<bool> UpdatePrompts::askToInstall(UpdateItem item) {
  using ui::tr_direct;
  // Lives in the coroutine's frame, so it stays alive across the wait, as does the item taken by
  // value.
  QMessageBox box;
  box.setIcon(QMessageBox::Information);
  box.setTextFormat(Qt::PlainText);
  box.setWindowTitle(tr_direct(QStringLiteral("Update Available")));
  box.setText(tr_direct(QStringLiteral("VESKAR %@ is available. Install it now?"),
                        {QString::fromStdString(item.version)}));
  QPushButton* install =
      box.addButton(tr_direct(QStringLiteral("Install")), QMessageBox::AcceptRole);
  box.addButton(tr_direct(QStringLiteral("Not Now")), QMessageBox::RejectRole);
  box.open();
  // The signal comes however the box is closed, so the wait also ends when the user dismisses it
  // without pressing a button.
  co_await qCoro(&box, &QMessageBox::finished);
  // Only the Install button gives true; "Not Now" or closing the box gives false.
  co_return box.clickedButton() == install;
}

void UpdatePrompts::showAnswer() {
  const std::optional<app::UpdateAnswer>& answer = updater_.answer();
  if (!answer) return;
  // A new answer replaces one still open, so at most one is shown.
  delete answer_.data();
  const bool good = answer->kind == app::UpdateAnswer::Kind::upToDate ||
                    answer->kind == app::UpdateAnswer::Kind::installed;
  answer_ = openBox(answerTexts(*answer), good ? QMessageBox::Information : QMessageBox::Warning);
  answer_->setObjectName(QStringLiteral("updateAnswer"));
}

void UpdatePrompts::followAutomaticInstall() {
  const std::optional<std::string>& version = updater_.automaticInstall();
  // No version means there is no automatic install to announce. Closing the notice also deletes
  // it, and notice_ becomes null.
  if (!version) {
    if (notice_) notice_->close();
    return;
  }
  delete notice_.data();
  notice_ = openBox(automaticInstallTexts(*version), QMessageBox::Information);
  notice_->setObjectName(QStringLiteral("automaticInstallNotice"));
}

}  // namespace veskar
