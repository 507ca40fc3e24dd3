// Where the recovery sheet's file lives while its screen is open: a folder only this user can
// enter, never reached through a symlink, removed when the screen closes and at every start.
#pragma once

#include <QByteArray>
#include <filesystem>
#include <optional>

namespace veskar::recovery_sheet {

inline constexpr char kFolderName[] = "RecoverySheet";
// Not localised: the same name in every language.
inline constexpr char kFileName[] = "VESKAR recovery sheet.pdf";
// The per-user folder under the runtime directory that holds kFolderName.
inline constexpr char kRuntimeFolderName[] = "veskar";
// Prefix of the private folders made in the temporary directory when there is no runtime
// directory; every one of the user's folders so named is swept by the removal.
inline constexpr char kTempFolderPrefix[] = "veskar-sheet-";

struct Places {
  // $XDG_RUNTIME_DIR, when set to an absolute path.
  std::optional<std::filesystem::path> runtimeDir;
  // The temporary directory for the fallback.
  std::filesystem::path tempDir;
  bool operator==(const Places&) const = default;
};

// The places of this process's environment.
Places environmentPlaces();

// Removes any sheet folder left in `places` (the folder itself when it is a symlink, never
// what it points to), then writes `bytes` as kFileName (mode 0600, atomically) into a fresh
// kFolderName (0700). Returns the file's path, or nothing when a folder is not ours, is a
// link, or a step fails.
std::optional<std::filesystem::path> writeFile(const Places& places, const QByteArray& bytes);

// Removes the sheet folder with its content; errors are ignored.
void removeFiles(const Places& places);

// The same two in this process's environment.
std::optional<std::filesystem::path> writeFile(const QByteArray& bytes);
void removeRecoverySheetFiles();

}  // namespace veskar::recovery_sheet
