// The Qt application object of a GoogleTest program, made before its first test.
#pragma once

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "app/testing/qt_test_application.h"

namespace veskar::testing {

// Registered with ::testing::AddGlobalTestEnvironment. A kind of application that needs more
// set-up does it in `before` (the application does not exist yet) and `after`.
template <typename Application = QCoreApplication>
class QtTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (QCoreApplication::instance() != nullptr) return;
    before();
    ensureApplication<Application>();
    after();
  }

 protected:
  virtual void before() {}
  virtual void after() {}
};

}  // namespace veskar::testing
