// The navigation stack of a window as named routes with parameters, driven from C++; the QML
// VNavigationStack follows it.
#pragma once

#include <QList>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace veskar::ui {

class Router : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QStringList routes READ routes NOTIFY changed)
  Q_PROPERTY(QString current READ current NOTIFY changed)
  Q_PROPERTY(int depth READ depth NOTIFY changed)

 public:
  struct Entry {
    QString name;
    QVariantMap params;
    bool operator==(const Entry&) const = default;
  };

  explicit Router(QObject* parent = nullptr) : QObject(parent) {}

  const QList<Entry>& entries() const { return entries_; }
  QStringList routes() const;  // bottom first
  QString current() const { return entries_.isEmpty() ? QString() : entries_.last().name; }
  int depth() const { return static_cast<int>(entries_.size()); }
  Q_INVOKABLE QVariantMap paramsAt(int index) const;

  Q_INVOKABLE void push(const QString& name, const QVariantMap& params = {});
  // Pops the top route; the root stays. False when only the root (or nothing) is left.
  Q_INVOKABLE bool pop();
  // Replaces the top route (pushes when the stack is empty).
  Q_INVOKABLE void replace(const QString& name, const QVariantMap& params = {});
  // Leaves only `name` on the stack.
  Q_INVOKABLE void reset(const QString& name, const QVariantMap& params = {});

 Q_SIGNALS:
  void pushed(const QString& name, const QVariantMap& params);
  void popped();
  void replaced(const QString& name, const QVariantMap& params);
  void wasReset(const QString& name, const QVariantMap& params);
  void changed();

 private:
  QList<Entry> entries_;
};

}  // namespace veskar::ui
