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
    // The package manager failed, or the install step could not run.
    installFailed = 4001,
    // The install step refused the package: what it was handed failed its own verification.
    installRefused = 4002,
    // The install step found the package no newer than the installed one.
    installNotNewer = 4003,
    // The system did not authorise the install step (no administrator's consent).
    installNotAuthorized = 4004,
    // The person declined the release or dismissed the password prompt.
    cancelledByUser = 5001,
  };

  std::string domain;
  int code = 0;
  std::string reason;

  bool operator==(const UpdateError&) const = default;
};

}  // namespace veskar::app
