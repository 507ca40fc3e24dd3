// The polkitd double's calls on its mock interface.
#include "platform/testing/polkit_double.h"

#include <systemd/sd-bus.h>

#include "platform/testing/wait.h"

namespace veskar::testing {
namespace {

// Steers a mocked polkit authority over a private bus and reads back what it was asked. The
// constructor waits until the mock answers; after that a test sets the allowed actions or a hang,
// lets the code under test ask, and calls questions to decode the recorded calls. The calls to the
// mock block until it replies or the call fails.
constexpr const char* kPolkit = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

}  // namespace

PolkitDouble::PolkitDouble() : system_({"polkitd"}), bus_(system_.bus()) {
  // The probe is a real call with an empty list, so success also leaves nothing allowed. Without a
  // bus, ready_ stays false.
  if (bus_) ready_ = wait_for([this] { return allow({}); });
}

bool PolkitDouble::allow(std::vector<std::string> actions) {
  std::vector<char*> strv;
  for (auto& a : actions) strv.push_back(a.data());
  // sd-bus expects a null-terminated array; with no actions the terminator alone sends an empty
  // list. The pointers refer to the strings in actions, which outlive the call.
  strv.push_back(nullptr);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, kPolkit, kPolkitPath, kMock, "SetAllowed");
  if (r >= 0) r = sd_bus_message_append_strv(m, strv.data());
  if (r >= 0) r = sd_bus_call(bus_, m, 0, nullptr, nullptr);
  // Unref accepts null, which covers a message that could not be created.
  sd_bus_message_unref(m);
  return r >= 0;
}

bool PolkitDouble::hang(bool on) {
  return sd_bus_call_method(bus_, kPolkit, kPolkitPath, kMock, "SimulateHang", nullptr, nullptr,
                            "b", on ? 1 : 0) >= 0;
}

std::vector<PolkitDouble::Question> PolkitDouble::questions() {
  std::vector<Question> out;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus_, kPolkit, kPolkitPath, kMock, "GetMethodCalls", nullptr, &reply, "s",
                         "CheckAuthorization") < 0) {
    return out;
  }
  sd_bus_message_enter_container(reply, 'a', "(tav)");
  // Entering returns 0 at the end of the array and a negative value on error, and both end the
  // loop. Reads inside must follow the message's order exactly, as each one moves a shared cursor.
  while (sd_bus_message_enter_container(reply, 'r', "tav") > 0) {
    Question q;
    std::uint64_t when = 0;
    // Read to move past the timestamp, which Question does not keep.
    sd_bus_message_read(reply, "t", &when);
    sd_bus_message_enter_container(reply, 'a', "v");
    sd_bus_message_enter_container(reply, 'v', "(sa{sv})");
    sd_bus_message_enter_container(reply, 'r', "sa{sv}");
    const char* kind = nullptr;
    sd_bus_message_read(reply, "s", &kind);
    q.kind = kind ? kind : "";
    sd_bus_message_enter_container(reply, 'a', "{sv}");
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(reply, "s", &key);
      char type = 0;
      const char* contents = nullptr;
      // For a variant, contents is the signature of the value inside, needed both to enter it and
      // to choose how to read it.
      sd_bus_message_peek_type(reply, &type, &contents);
      sd_bus_message_enter_container(reply, 'v', contents);
      std::int64_t value = -1;
      if (contents[0] == 'u') {
        std::uint32_t v = 0;
        sd_bus_message_read(reply, "u", &v);
        value = v;
      } else if (contents[0] == 't') {
        std::uint64_t v = 0;
        sd_bus_message_read(reply, "t", &v);
        value = static_cast<std::int64_t>(v);
      } else if (contents[0] == 'i') {
        std::int32_t v = 0;
        sd_bus_message_read(reply, "i", &v);
        value = v;
      } else {
        // A value of another type is stepped over so that the variant can be exited, and it is
        // recorded as -1.
        sd_bus_message_skip(reply, contents);
      }
      // The type is part of the key: a pid of 1234 sent as u is stored as "pid:u" with 1234.
      q.details[std::string(key) + ":" + contents] = value;
      sd_bus_message_exit_container(reply);  // variant
      sd_bus_message_exit_container(reply);  // entry
    }
    sd_bus_message_exit_container(reply);  // details
    sd_bus_message_exit_container(reply);  // subject
    sd_bus_message_exit_container(reply);  // variant
    const char* action = nullptr;
    sd_bus_message_enter_container(reply, 'v', "s");
    sd_bus_message_read(reply, "s", &action);
    sd_bus_message_exit_container(reply);
    q.action = action ? action : "";
    // Must be skipped to bring the cursor to the flags.
    sd_bus_message_skip(reply, "v");  // details
    sd_bus_message_enter_container(reply, 'v', "u");
    sd_bus_message_read(reply, "u", &q.flags);
    sd_bus_message_exit_container(reply);
    sd_bus_message_skip(reply, "v");       // cancellation id
    sd_bus_message_exit_container(reply);  // args
    sd_bus_message_exit_container(reply);  // call
    out.push_back(std::move(q));
  }
  // Released last, because the strings read above point into the message until they are copied
  // into q.
  sd_bus_message_unref(reply);
  return out;
}

}  // namespace veskar::testing
