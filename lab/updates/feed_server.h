// A lab HTTPS server for update feeds and artifacts: answers GETs from a table of paths that
// tests may change at any time, with a certificate from a throw-away CA.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lab/account/http_message.h"
#include "lab/https_listener.h"
#include "platform/result.h"

namespace veskar::lab {

class FeedServer {
 public:
  // Listens on 127.0.0.1 (any free port when 0), certificate for "localhost" and the address.
  static Result<std::unique_ptr<FeedServer>, std::string> start(std::uint16_t port = 0);
  ~FeedServer() = default;  // closes every connection and joins its threads (the listener)

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  std::uint16_t port() const { return listener_->port(); }
  const std::string& ca_pem() const { return ca_pem_; }

  // What a GET of `path` answers from now on; unknown paths answer 404.
  void serve(const std::string& path, HttpResponse response);
  void serve_bytes(const std::string& path, std::string body,
                   const std::string& content_type = "application/octet-stream");
  // The paths requested so far, in order.
  std::vector<std::string> requests() const;

 private:
  FeedServer() = default;
  HttpResponse answer(const HttpRequest& request);

  std::string ca_pem_;
  mutable std::mutex mutex_;
  std::map<std::string, HttpResponse> routes_;
  std::vector<std::string> requests_;
  std::unique_ptr<HttpsListener> listener_;  // last: its threads use the rest
};

}  // namespace veskar::lab
