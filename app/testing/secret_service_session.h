// A private Secret Service for one test process: its own D-Bus session bus and a
// gnome-keyring-daemon whose login collection is created and unlocked with a test password.
// The process's session-bus address points at it from start() on.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "platform/testing/temp_dir.h"

extern char** environ;

namespace veskar::testing {

class SecretServiceSession {
 public:
  static constexpr const char* password = "veskar-test-password";

  ~SecretServiceSession() {
    stop(keyring_);
    stop(bus_);
  }

  // False (with `why`) when the bus or the keyring daemon could not be started.
  bool start(std::string* why) {
    const auto root = dir_.path();
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    const std::string address = "unix:path=" + (root / "bus").string();
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    if (bus_ <= 0 || !waitFor([&] { return std::filesystem::exists(root / "bus"); })) {
      *why = "dbus-daemon did not start";
      return false;
    }
    int input[2];
    // Close-on-exec, so the daemon sees the end of the password.
    if (::pipe2(input, O_CLOEXEC) != 0) return false;
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                     input[0]);
    ::close(input[0]);
    const std::string text = password;
    [[maybe_unused]] auto written = ::write(input[1], text.data(), text.size());
    ::close(input[1]);
    if (keyring_ <= 0 || !waitFor([&] { return nameOwned("org.freedesktop.secrets"); })) {
      *why = "gnome-keyring-daemon did not take the Secret Service name";
      return false;
    }
    return true;
  }

  // Locks the default collection, as the desktop does when the screen locks.
  bool lockDefaultCollection() {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    if (service == nullptr) return false;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    bool locked = false;
    if (collection != nullptr) {
      GList* objects = g_list_append(nullptr, collection);
      locked = secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr) == 1;
      g_list_free(objects);
      g_object_unref(collection);
    }
    g_object_unref(service);
    return locked;
  }

  // Ends the keyring daemon: the Secret Service disappears from the bus.
  void stopKeyring() { stop(keyring_); }

 private:
  static pid_t spawn(const std::vector<std::string>& argv, int stdinFd = -1) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  template <class F>
  static bool waitFor(F ready) {
    for (int i = 0; i < 200; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Asked over a connection of its own, so the shared session connection is made only later.
  static bool nameOwned(const char* name) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        1000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    g_object_unref(connection);
    return owned != FALSE;
  }

  TempDir dir_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

}  // namespace veskar::testing
