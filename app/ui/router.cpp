// Stack operations of the router, each announced once.
#include "app/ui/router.h"

namespace veskar::ui {

QStringList Router::routes() const {
  QStringList out;
  for (const Entry& e : entries_) out << e.name;
  return out;
}

QVariantMap Router::paramsAt(int index) const {
  // An index outside the stack gives an empty map.
  if (index < 0 || index >= entries_.size()) return {};
  return entries_[index].params;
}

void Router::push(const QString& name, const QVariantMap& params) {
  entries_.append({name, params});
  // The stack is already updated when signals go out, and the specific one precedes changed().
  Q_EMIT pushed(name, params);
  Q_EMIT changed();
}

bool Router::pop() {
  if (entries_.size() <= 1) return false;
  entries_.removeLast();
  Q_EMIT popped();
  Q_EMIT changed();
  return true;
}

void Router::replace(const QString& name, const QVariantMap& params) {
  if (entries_.isEmpty()) {
    // On an empty stack there is no last entry to assign; push() announces this as pushed(), and
    // returning avoids a second changed().
    push(name, params);
    return;
  }
  entries_.last() = {name, params};
  Q_EMIT replaced(name, params);
  Q_EMIT changed();
}

// Signals even when the stack ends up the same.
void Router::reset(const QString& name, const QVariantMap& params) {
  entries_ = {{name, params}};
  Q_EMIT wasReset(name, params);
  Q_EMIT changed();
}

}  // namespace veskar::ui
