// The transports a lab client races: one entry per kind, in the core's order (WireGuard,
// HTTP/3, HTTP/2). Only kinds the relay's endpoints list take part in a race.
#pragma once

#include "core/transport.h"

namespace veskar::lab {

TransportFactory lab_transport_factory();

}  // namespace veskar::lab
