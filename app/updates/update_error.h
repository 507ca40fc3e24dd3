// The errors an update cycle ends with: a domain and a code, as the feed fail-over reads them.
#pragma once

#include <string>

namespace veskar::app {

struct UpdateError {
  // The update engine's own errors.
  static constexpr const char* engineDomain = "veskar.update";
  // Transport failures (connect, TLS, HTTP status, redirect refused), whatever the code.
  static constexpr const char* networkDomain = "veskar.update.network";

  enum Code : int {
    // The feed could not be fetched, parsed or verified.
    feedUnavailable = 1002,
    // The artifact could not be downloaded.
    downloadFailed = 2001,
    // The downloaded artifact's length, hash or signature differs from the feed's.
    artifactMismatch = 3001,
    installFailed = 4001,
    cancelledByUser = 5001,
  };

  std::string domain;
  int code = 0;
  std::string reason;

  bool operator==(const UpdateError&) const = default;
};

}  // namespace veskar::app
