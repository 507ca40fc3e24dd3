// Resolvers through systemd-resolved's link settings (org.freedesktop.resolve1.Manager), so that
// the tunnel's servers answer for its match domains and the machine's own file stays untouched.
#include <systemd/sd-bus.h>

#include <sys/socket.h>

#include <cerrno>

#include "platform/net/dns_configurator.h"
#include "platform/system_bus.h"

namespace veskar::net {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

using Bus = BusHandle;
using Message = BusMessage;

// Opened afresh for each set(), clear() and availability check, so no connection is kept between
// calls. The bus error arrives as a negative errno and is turned positive for net_error.
Result<Bus, NetError> connect(const std::string& address) {
  auto bus = open_system_bus(address);
  if (!bus) return err(net_error(domain::kDns, -bus.error(), "connect to the bus"));
  return std::move(bus).value();
}

// sd-bus returns -errno, so rc is negated. The D-Bus name, null when the failure carried none, is
// copied into the text, which lets callers free the error afterwards.
NetError call_error(int rc, const sd_bus_error& error, const char* method) {
  std::string what = std::string(method) + (error.name ? std::string(" (") + error.name + ")" : "");
  return net_error(domain::kDns, -rc, what);
}

class ResolvedDns : public DnsConfigurator {
 public:
  explicit ResolvedDns(std::string address) : address_(std::move(address)) {}

  // Three calls in a fixed order, each replacing what the link had for that setting, so a repeated
  // set() does not pile up. The first failure returns at once; calls already made stay in force
  // until clear().
  Result<void, NetError> set(unsigned ifindex, const DnsSettings& dns) override {
    auto bus = connect(address_);
    if (!bus) return err(bus.error());
    sd_bus* b = bus->get();

    // SetLinkDNS(i ifindex, a(iay) addresses)
    sd_bus_message* raw = nullptr;
    // rc carries the first failure through the building steps: once negative, the later appends
    // are skipped and one check before the call reports it.
    int rc = sd_bus_message_new_method_call(b, &raw, kService, kPath, kManager, "SetLinkDNS");
    Message m(raw);
    if (rc >= 0) rc = sd_bus_message_append(m.get(), "i", static_cast<int>(ifindex));
    if (rc >= 0) rc = sd_bus_message_open_container(m.get(), 'a', "(iay)");
    for (const auto& server : dns.servers) {
      auto address = IpAddress::parse(server);
      // The rc test matters too: the next line assigns rc unconditionally and would overwrite an
      // earlier failure.
      if (!address || rc < 0) continue;  // a host name cannot be a link's server
      rc = sd_bus_message_open_container(m.get(), 'r', "iay");
      if (rc >= 0) rc = sd_bus_message_append(m.get(), "i", address->is_v4() ? AF_INET : AF_INET6);
      if (rc >= 0) {
        auto bytes = address->bytes();
        rc = sd_bus_message_append_array(m.get(), 'y', bytes.data(), bytes.size());
      }
      if (rc >= 0) rc = sd_bus_message_close_container(m.get());
    }
    if (rc >= 0) rc = sd_bus_message_close_container(m.get());
    if (rc < 0) return err(net_error(domain::kDns, -rc, "SetLinkDNS message"));
    if (auto r = call(b, m.get(), "SetLinkDNS"); !r) return r;

    // SetLinkDomains(i ifindex, a(sb) domains): match domains route only; "" means all (".").
    raw = nullptr;
    // raw was cleared first; if creation failed with the old pointer still in it, d would take the
    // message m already holds.
    rc = sd_bus_message_new_method_call(b, &raw, kService, kPath, kManager, "SetLinkDomains");
    Message d(raw);
    bool everything = false;
    if (rc >= 0) rc = sd_bus_message_append(d.get(), "i", static_cast<int>(ifindex));
    if (rc >= 0) rc = sd_bus_message_open_container(d.get(), 'a', "(sb)");
    for (const auto& domain : dns.match_domains) {
      if (rc < 0) break;
      // Sticky across the loop: {"corp.example", ""} sends "corp.example" and ".", and leaves this
      // true.
      everything = everything || domain.empty();
      // The trailing 1 is the route-only flag; sd-bus takes a boolean as an int.
      rc = sd_bus_message_append(d.get(), "(sb)", domain.empty() ? "." : domain.c_str(), 1);
    }
    if (rc >= 0) rc = sd_bus_message_close_container(d.get());
    if (rc < 0) return err(net_error(domain::kDns, -rc, "SetLinkDomains message"));
    if (auto r = call(b, d.get(), "SetLinkDomains"); !r) return r;

    // The link is the default route for lookups exactly when it answers for every domain.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Sent when false as well, so that a narrower set() withdraws the default route an earlier one
    // gave the link.
    rc = sd_bus_call_method(b, kService, kPath, kManager, "SetLinkDefaultRoute", &error, nullptr,
                            "ib", static_cast<int>(ifindex), everything ? 1 : 0);
    if (rc < 0) {
      auto e = call_error(rc, error, "SetLinkDefaultRoute");
      sd_bus_error_free(&error);
      return err(std::move(e));
    }
    return {};
  }

  // RevertLink drops all of the link's settings together, so nothing from set() has to be
  // remembered here.
  Result<void, NetError> clear(unsigned ifindex) override {
    auto bus = connect(address_);
    if (!bus) return err(bus.error());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int rc = sd_bus_call_method(bus->get(), kService, kPath, kManager, "RevertLink", &error,
                                nullptr, "i", static_cast<int>(ifindex));
    if (rc < 0) {
      // A link resolved no longer knows has nothing to revert.
      bool unknown =
          error.name && std::string_view(error.name).find("NoSuchLink") != std::string_view::npos;
      // Both the name test above and this text read the error's strings, so they come before the
      // free.
      auto e = call_error(rc, error, "RevertLink");
      sd_bus_error_free(&error);
      if (unknown) return {};
      return err(std::move(e));
    }
    return {};
  }

 private:
  // Sends a finished message and waits for the answer; the reply's content is not asked for, only
  // whether the call succeeded.
  static Result<void, NetError> call(sd_bus* bus, sd_bus_message* m, const char* method) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int rc = sd_bus_call(bus, m, 0, &error, nullptr);
    if (rc < 0) {
      auto e = call_error(rc, error, method);
      sd_bus_error_free(&error);
      return err(std::move(e));
    }
    return {};
  }

  std::string address_;
};

}  // namespace

// Asks the bus itself who owns the name, which does not start the service. A bus that cannot be
// reached counts as not available.
bool resolved_available(const std::string& address) {
  auto bus = connect(address);
  if (!bus) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int rc =
      sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", kService);
  Message owned(reply);
  sd_bus_error_free(&error);
  int has = 0;
  // rc is tested first because reply stays null when the call failed.
  if (rc < 0 || sd_bus_message_read(reply, "b", &has) < 0) return false;
  return has != 0;
}

// Nothing is contacted here; a bus failure first shows in set() or clear().
std::unique_ptr<DnsConfigurator> make_resolved_dns(std::string address) {
  return std::make_unique<ResolvedDns>(std::move(address));
}

}  // namespace veskar::net
