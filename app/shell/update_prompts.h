// The updater's own windows: the offer of a newer release, the notice shown before the password
// prompt of an automatic install, and the answer at the end of a cycle (up to date, installed,
// or why not). Main thread.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include "app/updates/app_updater.h"
#include "trust/update_feed.h"

namespace veskar {

class UpdatePrompts final : public QObject {
  Q_OBJECT
 public:
  explicit UpdatePrompts(app::AppUpdater& updater, QObject* parent = nullptr);
  ~UpdatePrompts() override;

  // Asks whether to install `item` now; true: install.
  static QCoro::Task<bool> askToInstall(UpdateItem item);

  // The open answer or notice, for tests and the walkthrough; null when none is shown.
  QMessageBox* answerBox() const { return answer_.data(); }
  QMessageBox* noticeBox() const { return notice_.data(); }

 private:
  void showAnswer();
  void followAutomaticInstall();

  app::AppUpdater& updater_;
  QPointer<QMessageBox> answer_;
  QPointer<QMessageBox> notice_;
};

}  // namespace veskar
