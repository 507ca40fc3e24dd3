// Picked apps checked against fixture packages: desktop entries and executables that pass, and
// the ones that yield nothing.
#include "app/split/split_tunnel_app_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/flow/code_signing.h"
#include "platform/flow/testing/flow_fixture.h"
#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

// Runs splitTunnelAppChecked over a table of picked paths against fixture packages. The
// executables live in a sealed folder, while the desktop files sit in an ordinary temporary one,
// since the integrity check is made on the executable. The package database and process table are
// built from the temporary folder too. Without a sealed folder the test is skipped.
TEST(SplitTunnelAppBundle, DesktopEntriesAndExecutables) {
  flow::testing::SealedDir sealed;
  if (sealed.path().empty())
    GTEST_SKIP() << "needs root and a root-only /run for a sealed fixture folder";
  testing::TempDir tmp;
  const auto app = sealed.write("bin/viewer", "viewer\n");
  const auto spaced = sealed.write("opt/My Viewer/viewer", "spaced viewer\n");
  const auto core = sealed.write("bin/core", "core\n");
  // This file is listed in viewer-pkg like the accepted ones, so its refusal comes from the
  // group-writable mode set below.
  const auto writable = sealed.write("bin/writable", "writable\n");
  ::chmod(writable.c_str(), 0775);
  // No package is given this file, which is why both it and the desktop entry that runs it are
  // refused.
  const auto loose = sealed.write("bin/loose", "loose\n");
  std::filesystem::create_symlink(app, tmp / "viewer-link");
  flow::testing::DpkgFixture dpkg(tmp / "dpkg");
  dpkg.add({.name = "viewer-pkg", .files = {app, spaced, writable}});
  // The essential package plays the base system: its file is accepted with no teamID.
  dpkg.add({.name = "base-files-ish", .essential = true, .files = {core}});

  // Called inside the table below, so each desktop file is written while the rows are being built,
  // before the checks start.
  auto desktop = [&](const std::string& name, const std::string& body) {
    const auto path = tmp / name;
    std::ofstream(path) << body;
    return path.string();
  };
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Viewer\n";

  struct Row {
    std::string path;
    std::optional<SplitTunnelApp> expected;
  };
  // "My Viewer.desktop" runs a program that other rows accept, so what is refused there is the
  // identifier with a space.
  const Row rows[] = {
      {app.string(), SplitTunnelApp{"viewer", "viewer-pkg", app.string()}},
      {(tmp / "viewer-link").string(), SplitTunnelApp{"viewer", "viewer-pkg", app.string()}},
      {core.string(), SplitTunnelApp{"core", std::nullopt, core.string()}},
      {desktop("org.example.Viewer.desktop", entry + "Exec=" + app.string() + " %U\n"),
       SplitTunnelApp{"org.example.Viewer", "viewer-pkg", app.string()}},
      {desktop("spaced.desktop", entry + "Exec=\"" + spaced.string() + "\" --new\n"),
       SplitTunnelApp{"spaced", "viewer-pkg", spaced.string()}},
      {writable.string(), std::nullopt},
      {loose.string(), std::nullopt},
      {desktop("loose.desktop", entry + "Exec=" + loose.string() + "\n"), std::nullopt},
      {desktop("noexec.desktop", entry), std::nullopt},
      {desktop("action.desktop", entry + "[Desktop Action new]\nExec=" + app.string() + "\n"),
       std::nullopt},
      {desktop("My Viewer.desktop", entry + "Exec=" + app.string() + "\n"), std::nullopt},
      {(tmp / "missing").string(), std::nullopt},
  };

  flow::ProcessTable processes(tmp / "proc");
  flow::PackageDatabase packages(dpkg.dir());
  flow::CodeSigning signing(processes, packages);
  for (const Row& row : rows) {
    EXPECT_EQ(splitTunnelAppChecked(row.path, signing), row.expected) << row.path;
  }
}

}  // namespace
}  // namespace veskar
