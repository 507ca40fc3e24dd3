// Session status groups of the tunnel service (and the meta-object of its interface).
#include "app/tunnel/tunnel_service.h"

namespace veskar {

bool isSessionActive(ne::Status status) {
  return status == ne::Status::connecting || status == ne::Status::connected ||
         status == ne::Status::reasserting;
}

bool isSessionDown(ne::Status status) {
  return status == ne::Status::disconnected || status == ne::Status::invalid;
}

}  // namespace veskar
