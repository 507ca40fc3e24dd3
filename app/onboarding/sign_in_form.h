// The sign-in page's field and button: keeps the text formatted, counts its digits, and starts
// one sign-in with a complete number. A page makes a fresh one, so a reopened page is empty.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>

#include "app/onboarding/onboarding_model.h"

namespace veskar {

class SignInForm : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(veskar::OnboardingModel* model READ model WRITE setModel NOTIFY modelChanged)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(QString counter READ counter NOTIFY textChanged)
  Q_PROPERTY(bool complete READ complete NOTIFY textChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
  Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY stateChanged)

 public:
  explicit SignInForm(QObject* parent = nullptr);

  OnboardingModel* model() const { return model_; }
  void setModel(OnboardingModel* model);
  const QString& text() const { return text_; }
  // Stores the formatted form of `typed`.
  void setText(const QString& typed);
  QString counter() const;
  bool complete() const;
  bool busy() const;
  bool canSubmit() const;

  // Replaces the whole text with the formatted paste; an empty paste changes nothing.
  Q_INVOKABLE void paste(const QString& pasted);
  // The paste button: the clipboard's text, when it holds any.
  Q_INVOKABLE void pasteClipboard();
  // The button and Return: starts a sign-in with the text as typed when the number is complete
  // and no account operation runs (a second Return while one runs starts nothing).
  Q_INVOKABLE void submit();

 Q_SIGNALS:
  void modelChanged();
  void textChanged();
  void stateChanged();

 private:
  QPointer<OnboardingModel> model_;
  QString text_;
};

}  // namespace veskar
