// The process-wide app-active signal.
#include "app/runtime/app_activity.h"

namespace veskar::app {

AppActivity& AppActivity::instance() {
  static AppActivity* activity = new AppActivity();  // lives as long as the process
  return *activity;
}

}  // namespace veskar::app
