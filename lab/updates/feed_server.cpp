// The lab feed server: one request per connection, enough for an updater that makes a few
// requests a cycle.
#include "lab/updates/feed_server.h"

#include "lab/pki.h"
#include "lab/tls_server.h"

namespace veskar::lab {

// Sets up a throw-away CA, a server certificate and an HTTPS listener in turn, giving up at the
// first error, and then answers requests from a table of paths. The listener's handler keeps a
// plain pointer to the server object, which stays valid because the object lives on the heap and
// does not move with its unique_ptr. One mutex guards both the table and the request log, so
// entries can be replaced while requests are being answered.
Result<std::unique_ptr<FeedServer>, std::string> FeedServer::start(std::uint16_t port) {
  auto ca = TestCa::create("VESKAR lab update CA");
  if (!ca) return err(ca.error());
  auto identity = ca->issue_server({"localhost"}, {"127.0.0.1"});
  if (!identity) return err(identity.error());
  auto creds = ServerCredentials::create(*identity);
  if (!creds) return err(creds.error());

  std::unique_ptr<FeedServer> service(new FeedServer());
  service->ca_pem_ = ca->cert_pem();
  auto listener = HttpsListener::start(
      {.address = "127.0.0.1", .port = port, .credentials = std::move(creds).value()},
      [s = service.get()](const HttpRequest& request) { return s->answer(request); });
  if (!listener) return err(listener.error());
  service->listener_ = std::move(listener).value();
  return service;
}

HttpResponse FeedServer::answer(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  // Drops the query: "/feed.json?x=1" is looked up and logged as "/feed.json". Without a '?' the
  // whole target is kept.
  const std::string path = request.target.substr(0, request.target.find('?'));
  // Logged before the checks, so requests answered with 405 or 404 are recorded too.
  requests_.push_back(path);
  if (request.method != "GET") return error_response(405, "method_not_allowed");
  auto it = routes_.find(path);
  if (it == routes_.end()) return error_response(404, "not_found");
  return it->second;
}

std::string FeedServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port());
}

void FeedServer::serve(const std::string& path, HttpResponse response) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

void FeedServer::serve_bytes(const std::string& path, std::string body,
                             const std::string& content_type) {
  serve(path, HttpResponse{200, std::move(body), {}, content_type});
}

std::vector<std::string> FeedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace veskar::lab
