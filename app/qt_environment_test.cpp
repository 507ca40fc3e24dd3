// One QCoreApplication for the whole test program: the application's code runs on its main loop.
#include <gtest/gtest.h>

#include "app/testing/qt_test_environment.h"

[[maybe_unused]] static auto* const environment =
    ::testing::AddGlobalTestEnvironment(new veskar::testing::QtTestEnvironment());
