// The update engine: fetches the signed feed, downloads and verifies a newer release and hands
// it to the package manager.
#pragma once

#include <QObject>

namespace veskar::app {

class UpdateEngine : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
};

}  // namespace veskar::app
