// The sign-in page's form.
#include "app/onboarding/sign_in_form.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "app/onboarding/sign_in_rules.h"

namespace veskar {

// Keeps one formatted text and works out the counter and completeness from it on each read. Text
// changes and the model's accountChanged both raise stateChanged, which makes bindings read busy
// and canSubmit again. The model sits in a QPointer, so a destroyed model reads as null.
SignInForm::SignInForm(QObject* parent) : QObject(parent) {
  connect(this, &SignInForm::textChanged, this, &SignInForm::stateChanged);
}

void SignInForm::setModel(OnboardingModel* model) {
  if (model_ == model) return;
  // Without this the old model's account changes would still raise stateChanged here.
  if (model_) disconnect(model_, nullptr, this, nullptr);
  model_ = model;
  if (model_) connect(model_, &OnboardingModel::accountChanged, this, &SignInForm::stateChanged);
  Q_EMIT modelChanged();
  Q_EMIT stateChanged();
}

void SignInForm::setText(const QString& typed) {
  QString next = sign_in_rules::formatted(typed);
  // With "1234" kept, typing "1234a" formats back to "1234", so only the signal is sent.
  if (next == text_) {
    // The field may still show the raw keystroke: tell it to read the kept text again.
    if (typed != text_) Q_EMIT textChanged();
    return;
  }
  text_ = std::move(next);
  Q_EMIT textChanged();
}

QString SignInForm::counter() const {
  return sign_in_rules::counter(text_);
}

bool SignInForm::complete() const {
  return sign_in_rules::complete(text_);
}

bool SignInForm::busy() const {
  return model_ && model_->busy();
}

bool SignInForm::canSubmit() const {
  return model_ && complete() && !busy();
}

void SignInForm::paste(const QString& pasted) {
  if (pasted.isEmpty()) return;
  setText(pasted);
}

void SignInForm::pasteClipboard() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  if (data && data->hasText()) paste(data->text());
}

void SignInForm::submit() {
  // Also guards the call below, since canSubmit() is false without a model.
  if (!canSubmit()) return;
  model_->signIn(text_);
}

}  // namespace veskar
