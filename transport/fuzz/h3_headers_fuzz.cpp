// Fuzzes header handling: a field section through our QPACK decoder, then the request and
// response checks. A section that decodes and passes the request check must survive a round
// trip through our encoder unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/h3/headers.h"
#include "transport/h3/qpack.h"

using namespace veskar::h3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QpackDecoder decoder;
  auto fields = decoder.decode(0, {data, size});
  if (!fields) return 0;
  (void)parse_response(*fields);
  auto request = parse_request(*fields);
  if (!request) return 0;
  QpackEncoder encoder;
  auto encoded = encoder.encode(0, request_fields(*request));
  if (!encoded) std::abort();
  QpackDecoder again;
  auto back = again.decode(0, *encoded);
  if (!back || parse_request(*back).value() != *request) std::abort();
  return 0;
}
