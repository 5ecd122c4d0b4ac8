// Shell links (".lnk" files): our own reader and writer of the published binary format, so
// every program can read a link without the Windows shell.
#pragma once

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolbrin {

enum class THKModifier { hkShift, hkCtrl, hkAlt, hkExt };
using THKModifiers = std::set<THKModifier>;

// The hot-key word: modifier bits (hkShift 0x01, hkCtrl 0x02, hkAlt 0x04, hkExt 0x08) in the
// high byte, the virtual-key code in the low byte.
std::uint16_t HotKeyWord(std::uint16_t key, const THKModifiers& modifiers);
THKModifiers HotKeyModifiersOf(std::uint16_t word);

// What a link file carries for us. Text is UTF-8.
struct TShellLinkData {
  std::string Target;  // network (UNC) form when the link has one
  std::string Arguments;
  std::string Description;
  std::string WorkingDirectory;
  std::string IconFile;
  std::int32_t IconIndex = 0;
  std::int32_t RunWindow = 0;
  std::uint16_t HotKey = 0;  // the whole hot-key word
};

// A link that breaks the format (truncated, sizes or offsets beyond the file, wrong header).
class TShellLinkFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Link files are small; a larger file is refused before it is read.
inline constexpr std::uint64_t kMaxShellLinkBytes = 1024 * 1024;

// Parses the bytes of a link file. Every size and offset is checked against the bytes before it
// is used. Throws TShellLinkFormatError.
TShellLinkData ParseShellLink(std::string_view bytes);
// The bytes of a link file. Throws TShellLinkFormatError for a text too long for the format.
std::string BuildShellLink(const TShellLinkData& data);

// One link: properties, where its file is, and opening and saving it.
class TWinShortcut {
 public:
  TWinShortcut() = default;

  // Loads the link file at the full path and fills the properties. A missing or unreadable
  // file, or one that is no link, throws std::system_error naming the path; the properties
  // then keep their values.
  void OpenShortcut();
  // Writes the properties into the link file (replaced whole). Throws std::system_error.
  void SaveShortcut();

  // ShortcutPath when set, otherwise the special folder's path; then ShortcutFileName.
  std::string GetFullShortcutPath() const;
  // The special folder's path with a trailing '/'. An identifier without a folder throws
  // std::system_error.
  std::string GetSpecialFolderPath() const;

  const std::string& Arguments() const { return FArguments; }
  void SetArguments(const std::string& v) { FArguments = v; }
  const std::string& Description() const { return FDescription; }
  void SetDescription(const std::string& v) { FDescription = v; }
  std::uint16_t HotKey() const { return FHotkey; }
  void SetHotKey(std::uint16_t v) { FHotkey = v; }
  const THKModifiers& HotKeyModifiers() const { return FHotKeyModifiers; }
  void SetHotKeyModifiers(const THKModifiers& v) { FHotKeyModifiers = v; }
  const std::string& IconFile() const { return FIconFile; }
  void SetIconFile(const std::string& v) { FIconFile = v; }
  int IconIndex() const { return FIconIndex; }
  void SetIconIndex(int v) { FIconIndex = v; }
  const std::string& ShortcutFileName() const { return FShortcutFileName; }
  // Appends ".LNK" unless the name's extension is ".lnk" in any letter case.
  void SetShortcutFileName(const std::string& v);
  const std::string& ShortcutPath() const { return FShortcutPath; }
  // Appends '/' unless the value ends with one ("" becomes "/").
  void SetShortcutPath(const std::string& v);
  int RunWindow() const { return FRunWindow; }
  void SetRunWindow(int v) { FRunWindow = v; }
  int SpecialFolder() const { return FSpecialFolder; }
  // Also clears ShortcutPath, so the link is looked up in the special folder.
  void SetSpecialFolder(int v);
  const std::string& Target() const { return FTarget; }
  void SetTarget(const std::string& v) { FTarget = v; }
  const std::string& WorkingDirectory() const { return FWorkingDirectory; }
  void SetWorkingDirectory(const std::string& v) { FWorkingDirectory = v; }

 private:
  std::string FArguments;
  std::string FDescription;
  std::uint16_t FHotkey = 0;
  THKModifiers FHotKeyModifiers;
  std::string FIconFile;
  int FIconIndex = 0;
  std::string FShortcutFileName;
  std::string FShortcutPath;
  int FRunWindow = 0;
  int FSpecialFolder = 0;
  std::string FTarget;
  std::string FWorkingDirectory;
};

}  // namespace tolbrin
