// Reader of a virtual disk's descriptor: the small text file a .vmx names for a disk, or the
// descriptor embedded in a hosted sparse extent. Reads only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ini_reader.h"

namespace tolbrin {

enum class TAccessMode : std::uint8_t { wmReadOnly, wmReadWrite, wmNoAccess, wmUnknown };
enum class TformatType : std::uint8_t {
  ftFlat,
  ftSparse,
  ftZero,
  ftVmfs,
  ftVmfsSparse,
  ftVmfsRDM,
  ftVmfsRAW,
  ftV2I,
  ftUnknown
};
enum class TDiskCreateType : std::uint8_t {
  dtmonolithicSparse,
  dtmonolithicFlat,
  dt2GbMaxExtentSparse,
  dt2GbMaxExtentFlat,
  dtfullDevice,
  dtpartitionedDevice,
  dtcustom,
  dtstreamOptimized,
  dtvmfs,
  dtvmfsSparse,
  dtvmfsRaw,
  dtvmfsPassthroughRawDeviceMap,
  dtvmfsRawDeviceMap,
  dtvmfsRDM,
  dtvmfsRDMP,
  dtvmfsPreallocated,
  dtvmfsEagerZeroedThick,
  dtvmfsThin,
  dtvmfsSeSparse,
  dtvmfsThick,
  dtUnknown
};

struct TDiskExtent {
  TAccessMode accessType = TAccessMode::wmReadOnly;
  std::string size;  // sectors, as written
  TformatType formatType = TformatType::ftFlat;
  std::string fileName;  // as written, without its quotes
  std::string offset;    // as written; "" when the line has none
  bool operator==(const TDiskExtent&) const = default;
};
using TDiskExtents = std::vector<TDiskExtent>;

struct TDiskGeometry {
  std::int32_t cylinders = 0;
  std::int32_t heads = 0;
  std::int32_t sectors = 0;
  std::int32_t biosSectors = 0;
  std::int32_t biosHeads = 0;
  std::int32_t biosCylinders = 0;
  bool operator==(const TDiskGeometry&) const = default;
};

struct TDiskDataBase {
  std::int32_t virtualHWVersion = 0;
  std::string adapterType;
  TDiskGeometry geometry;
  std::string uuid;
  std::string longContentID;
  bool deletable = false;
  std::int32_t thinProvisioned = 0;
  bool operator==(const TDiskDataBase&) const = default;
};

struct TvmdkDiskDescriptor {
  bool FileExists = false;
  std::int32_t version = 0;
  std::string CID;
  std::string ParentCID;
  TDiskExtents Extent;
  TDiskCreateType createType = TDiskCreateType::dtmonolithicSparse;
  TDiskDataBase ddb;
  std::string parentFileNameHint;
  std::string encoding;  // the descriptor's own key, not applied to the text
  bool isNativeSnapshot = false;

  void Clear() { *this = TvmdkDiskDescriptor{}; }
  bool operator==(const TvmdkDiskDescriptor&) const = default;
};

// Files of 200 whole KiB or less without a sparse magic are text descriptors.
inline constexpr std::uint64_t kMaxTextDescriptorKiB = 200;
// An embedded descriptor is a few KiB; a header claiming more is damaged and is not read.
inline constexpr std::uint64_t kMaxEmbeddedDescriptorBytes = 1024 * 1024;

class TvmdkHeader : public TiniReader {
 public:
  TvmdkHeader() = delete;

  // A missing file (or a folder of that name) gives FileExists false. An existing file that
  // can't be opened or read throws std::system_error. A large file of unknown kind shows the
  // unknown-format message through the dialogs and gives FileExists true, nothing else.
  static TvmdkDiskDescriptor Read(const std::string& sFileName);

  // The parts of Read that work on bytes and lines already in memory.
  // A sparse extent's first bytes and the file behind them: `file` is the whole file (or at
  // least everything up to the end of the embedded descriptor).
  static TvmdkDiskDescriptor ReadSparseExtent(std::string_view file);
  // The lines of a descriptor (text file or embedded), parsed; FileExists is set.
  static TvmdkDiskDescriptor ParseDescriptor(std::vector<std::string> slIni);
  // Extent lines ("RW 2048 FLAT "x.vmdk" 0") rewritten in place into extentN.* key lines.
  static void RewriteExtentLines(std::vector<std::string>& slIni);

  static TDiskCreateType CreateTypeFromText(const std::string& text);
  static TAccessMode AccessFromText(const std::string& text);
  static TformatType FormatFromText(const std::string& text);
};

}  // namespace tolbrin
