/*
 * Reads a virtual disk descriptor into a TvmdkDiskDescriptor. Read checks what kind of thing the
 * path is, then looks at the first four bytes. "KDMV" leads to the descriptor embedded in the
 * extent, read through a RangeReader over the open stream. "COWD" gives FileExists alone. Any
 * other file small enough is loaded as text lines. Both descriptor forms end in ParseDescriptor,
 * which evens out the spacing around "=", turns extent lines into numbered extentN.* keys, and
 * then reads every field from one key index. ReadSparseExtent runs the same embedded path over
 * bytes already in memory.
 */
#include "core/vmdk_header.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include "core/dialogs.h"
#include "core/text_ascii.h"
#include "core/text_loader.h"

namespace tolbrin {

namespace {

namespace fs = std::filesystem;

// VMware writes a handful of extents; a crafted key number beyond this is ignored (logged).
constexpr int kMaxExtentNumber = 100000;
constexpr std::uint64_t kSector = 512;

std::uint32_t Le32(std::string_view b, size_t at) {
  std::uint32_t v = 0;
  // Little-endian: the bytes 01 02 00 00 give 0x0201 = 513. The caller must supply at + 4 bytes;
  // the checks in ReadEmbedded ensure a full 512-byte header before calling this.
  for (size_t i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

bool AllZero(std::string_view b) {
  for (char c : b)
    if (c != 0) return false;
  return true;
}

// Reads `length` bytes at `position`; fewer when the file ends before.
using RangeReader = std::function<std::string(std::uint64_t position, std::uint64_t length)>;

// The embedded descriptor of a "KDMV" extent; FileExists alone when there is none to read.
TvmdkDiskDescriptor ReadEmbedded(std::uint64_t file_size, const RangeReader& read_at) {
  TvmdkDiskDescriptor d;
  d.FileExists = true;
  // A header shorter than one sector, such as a truncated file, gives FileExists alone.
  const std::string header = read_at(0, kSector);
  if (header.size() < kSector) return d;
  // Zero in all eight bytes: a sparse extent without a descriptor (later files of a split disk).
  if (AllZero(std::string_view(header).substr(28, 8))) return d;
  // Both header fields count sectors. A value of 1 at 28 gives byte 512, and a value of 20 at 36
  // gives 10240 bytes.
  const std::uint64_t position = std::uint64_t{Le32(header, 28)} * kSector;
  const std::uint64_t length = std::uint64_t{Le32(header, 36)} * kSector;
  // A damaged header must not make us allocate or read gigabytes: what lies outside the file
  // or beyond any real descriptor's size is treated as a short read.
  if (length > kMaxEmbeddedDescriptorBytes || position > file_size ||
      length > file_size - position)
    return d;
  const std::string bytes = read_at(position, length);
  // A read that comes back short is treated the same as having no descriptor.
  if (bytes.size() < length) return d;

  // The descriptor is the text before the area's zero padding. Lines end at LF, and a last
  // line without one (its key followed directly by the padding) is a line too.
  const std::string_view text = std::string_view(bytes).substr(0, bytes.find('\0'));
  std::vector<std::string> lines;
  size_t start = 0;
  // Each pass takes the text from start up to the LF; the LF itself is dropped, and a CR before it
  // stays in the line.
  for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', start)) {
    lines.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  // The test start < size keeps text that ends in LF from adding an empty last line.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return TvmdkHeader::ParseDescriptor(std::move(lines));
}

bool IsAccessWord(std::string_view line, std::string_view word) {
  // The word must be followed by a blank: "RW 2048" qualifies, but "RW" on its own or "RWX 1" does
  // not.
  return line.size() > word.size() && line.substr(0, word.size()) == word &&
         IsBlankAscii(line[word.size()]);
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlankAscii(s[i])) ++i;
  return i;
}

std::string NextWord(std::string_view s, size_t& i) {
  // At the end of the line this returns "" and leaves i at s.size(), so later calls also return
  // "".
  i = SkipBlanks(s, i);
  size_t b = i;
  while (i < s.size() && !IsBlankAscii(s[i])) ++i;
  return std::string(s.substr(b, i - b));
}

// A value in double quotes that reads back as it was (a quote inside is doubled).
std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    out += c;
    // a"b comes out as "a""b".
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

}  // namespace

void TvmdkHeader::RewriteExtentLines(std::vector<std::string>& slIni) {
  std::vector<std::string> out;
  out.reserve(slIni.size());
  int n = 0;
  for (const auto& raw : slIni) {
    // Every line is trimmed, including the ones that are kept unchanged.
    std::string line = Trim(raw);
    // Only lines starting with an access word are rewritten; key=value lines and comments pass
    // through.
    if (!IsAccessWord(line, "RW") && !IsAccessWord(line, "RDONLY") &&
        !IsAccessWord(line, "NOACCESS")) {
      out.push_back(std::move(line));
      continue;
    }
    std::string_view l = line;
    size_t i = 0;
    const std::string mode = NextWord(l, i);
    const std::string size = NextWord(l, i);
    const std::string type = NextWord(l, i);
    std::string file_name, offset;
    i = SkipBlanks(l, i);
    if (i < l.size() && l[i] == '"') {
      size_t close = l.find('"', i + 1);
      // With no closing quote, the name runs to the end of the line and there is no offset.
      if (close == std::string_view::npos) close = l.size();
      file_name = std::string(l.substr(i + 1, close - i - 1));
      if (close < l.size()) offset = std::string(TrimView(l.substr(close + 1)));
    } else {
      // Without quotes the name runs to the end of the line.
      file_name = std::string(TrimView(l.substr(i)));
    }
    // Extents are numbered from 0 in the order they appear, the same numbering ParseDescriptor's
    // loop reads. For example, RW 2048 FLAT "x.vmdk" 0 becomes extent0.mode="RW",
    // extent0.sectorSize="2048", extent0.formatType="FLAT", extent0.fileName="x.vmdk",
    // extent0.offset="0".
    const std::string p = "extent" + std::to_string(n++) + ".";
    out.push_back(p + "mode=" + Quoted(mode));
    out.push_back(p + "sectorSize=" + Quoted(size));
    out.push_back(p + "formatType=" + Quoted(type));
    out.push_back(p + "fileName=" + Quoted(file_name));
    // No offset key is written when the line had none.
    if (!offset.empty()) out.push_back(p + "offset=" + Quoted(offset));
  }
  slIni = std::move(out);
}

TAccessMode TvmdkHeader::AccessFromText(const std::string& text) {
  // Matching ignores case. Any other text gives wmUnknown, unlike the field's default, which is
  // wmReadOnly.
  const std::string t = UpperCase(text);
  if (t == "RW") return TAccessMode::wmReadWrite;
  if (t == "RDONLY") return TAccessMode::wmReadOnly;
  if (t == "NOACCESS") return TAccessMode::wmNoAccess;
  return TAccessMode::wmUnknown;
}

TformatType TvmdkHeader::FormatFromText(const std::string& text) {
  const std::string t = UpperCase(text);
  if (t == "FLAT") return TformatType::ftFlat;
  if (t == "SPARSE") return TformatType::ftSparse;
  if (t == "ZERO") return TformatType::ftZero;
  if (t == "VMFS") return TformatType::ftVmfs;
  if (t == "VMFSSPARSE") return TformatType::ftVmfsSparse;
  if (t == "VMFSRDM") return TformatType::ftVmfsRDM;
  if (t == "VMFSRAW") return TformatType::ftVmfsRAW;
  if (t == "V2I") return TformatType::ftV2I;
  return TformatType::ftUnknown;
}

TDiskCreateType TvmdkHeader::CreateTypeFromText(const std::string& text) {
  using T = TDiskCreateType;
  struct Row {
    const char* text;
    T type;
  };
  static constexpr Row kRows[] = {
      {"monolithicsparse", T::dtmonolithicSparse},
      {"monolithicflat", T::dtmonolithicFlat},
      {"twogbmaxextentsparse", T::dt2GbMaxExtentSparse},
      {"2gbmaxextentsparse", T::dt2GbMaxExtentSparse},
      {"twogbmaxextentflat", T::dt2GbMaxExtentFlat},
      {"2gbmaxextentflat", T::dt2GbMaxExtentFlat},
      {"fulldevice", T::dtfullDevice},
      {"partitioneddevice", T::dtpartitionedDevice},
      {"custom", T::dtcustom},
      {"streamoptimized", T::dtstreamOptimized},
      {"vmfs", T::dtvmfs},
      {"vmfssparse", T::dtvmfsSparse},
      {"vmfsraw", T::dtvmfsRaw},
      {"vmfspassthroughrawdevicemap", T::dtvmfsPassthroughRawDeviceMap},
      {"vmfsrawdevicemap", T::dtvmfsRawDeviceMap},
      {"vmfsrdm", T::dtvmfsRDM},
      {"vmfsrdmp", T::dtvmfsRDMP},
      {"vmfspreallocated", T::dtvmfsPreallocated},
      {"vmfseagerzeroedthick", T::dtvmfsEagerZeroedThick},
      {"vmfsthin", T::dtvmfsThin},
      {"vmfssesparse", T::dtvmfsSeSparse},
      {"vmfsthick", T::dtvmfsThick},
  };
  // The comparison is exact, so the caller must lowercase and trim first, as ParseDescriptor does;
  // both the "two" and the "2" spellings map to the same type.
  for (const auto& row : kRows)
    if (text == row.text) return row.type;
  return T::dtUnknown;
}

TvmdkDiskDescriptor TvmdkHeader::ParseDescriptor(std::vector<std::string> slIni) {
  // Order matters: spaces are removed first and extent lines rewritten second, so the index built
  // next sees the extentN.* keys.
  RemoveSpacesAroundEqualSign(slIni);
  RewriteExtentLines(slIni);
  const TiniKeyIndex ini(slIni);
  TvmdkDiskDescriptor d;
  d.FileExists = true;
  d.version = ini.Int("version");
  d.encoding = ini.Str("encoding");
  d.CID = ini.Str("CID");
  d.ParentCID = ini.Str("parentCID");
  d.isNativeSnapshot = ini.Bool("isNativeSnapshot");
  // Trimmed and lowercased here, because CreateTypeFromText compares exactly.
  d.createType = CreateTypeFromText(LowerCase(Trim(ini.Str("createType"))));

  // The extentN keys are searched in the rewritten lines, with numbers above kMaxExtentNumber
  // ignored. When last is below 0, the loop adds no extent.
  const int last = FindLastIDListNumber("extent", slIni, kMaxExtentNumber, "a disk descriptor");
  d.Extent.reserve(static_cast<size_t>(last + 1));
  for (int k = 0; k <= last; ++k) {
    TDiskExtent e;
    e.accessType = AccessFromText(ini.IDItem("extent", k, "mode"));
    e.size = ini.IDItem("extent", k, "sectorSize");
    e.formatType = FormatFromText(ini.IDItem("extent", k, "formatType"));
    e.fileName = ini.IDItem("extent", k, "fileName");
    e.offset = ini.IDItem("extent", k, "offset");
    d.Extent.push_back(std::move(e));
  }

  d.ddb.virtualHWVersion = ini.Int("ddb.virtualHWVersion");
  d.ddb.adapterType = ini.Str("ddb.adapterType");
  d.ddb.geometry.cylinders = ini.Int("ddb.geometry.cylinders");
  d.ddb.geometry.heads = ini.Int("ddb.geometry.heads");
  d.ddb.geometry.sectors = ini.Int("ddb.geometry.sectors");
  d.ddb.geometry.biosCylinders = ini.Int("ddb.geometry.bioscylinders");
  d.ddb.geometry.biosHeads = ini.Int("ddb.geometry.biosheads");
  d.ddb.geometry.biosSectors = ini.Int("ddb.geometry.biossectors");
  d.ddb.longContentID = ini.Str("ddb.longContentID");
  d.ddb.uuid = ini.Str("ddb.uuid");
  d.ddb.deletable = ini.Bool("ddb.deletable", true);
  d.ddb.thinProvisioned = ini.Int("ddb.thinProvisioned");
  d.parentFileNameHint = ini.Str("parentFileNameHint");
  return d;
}

TvmdkDiskDescriptor TvmdkHeader::ReadSparseExtent(std::string_view file) {
  return ReadEmbedded(file.size(), [file](std::uint64_t position, std::uint64_t length) {
    // A position past the end gives "", and substr clamps the length, so a short file reads short
    // just as the stream reader does.
    if (position >= file.size()) return std::string();
    return std::string(file.substr(position, length));
  });
}

TvmdkDiskDescriptor TvmdkHeader::Read(const std::string& sFileName) {
  // A folder or nothing at the path is a missing file; a pipe or device is not read (it
  // could block), it raises as a file that can't be read.
  std::error_code ec;
  // status follows links, so a link to a regular file is read, and a link to nothing counts as
  // missing.
  const fs::file_status st = fs::status(sFileName, ec);
  // not_found is checked before ec, so a missing path returns an empty descriptor instead of
  // throwing.
  if (st.type() == fs::file_type::not_found || st.type() == fs::file_type::directory)
    return {};
  if (ec) throw std::system_error(ec, "Unable to read " + sFileName);
  if (st.type() != fs::file_type::regular)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "Unable to read " + sFileName + ": not a regular file");

  std::ifstream in(sFileName, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Unable to open " + sFileName);
  const auto fail = [&] {
    throw std::system_error(std::make_error_code(std::errc::io_error),
                            "Unable to read " + sFileName);
  };
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) fail();
  const auto file_size = static_cast<std::uint64_t>(end);
  // Reads at most up to the end of the file, so the buffer is never larger than the file's
  // remaining bytes.
  const RangeReader read_at = [&](std::uint64_t position, std::uint64_t length) {
    std::string buf;
    if (position >= file_size) return buf;
    buf.resize(static_cast<size_t>(std::min(length, file_size - position)));
    // Clears the eof and fail flags left by an earlier short read, so this seek and read can
    // succeed.
    in.clear();
    in.seekg(static_cast<std::streamoff>(position));
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // Only bad means a read error. Reaching end of file sets just eof or fail, and gcount then
    // trims buf to the bytes read.
    if (in.bad()) fail();
    buf.resize(static_cast<size_t>(in.gcount()));
    return buf;
  };

  // A file shorter than four bytes gives fewer bytes here, matches neither magic, and goes on to
  // the text path.
  const std::string magic = read_at(0, 4);
  if (magic == "KDMV") return ReadEmbedded(file_size, read_at);
  if (magic == "COWD") {
    TvmdkDiskDescriptor d;
    d.FileExists = true;
    return d;
  }
  // The division is whole KiB: 205823 bytes gives 200 and is read as text, while 205824 bytes
  // gives 201 and shows the message.
  if (file_size / 1024 > kMaxTextDescriptorKiB) {
    Dialogs().ConfirmOK("Virtual Disk File " + sFileName +
                        " is in an unknown format. Please contact support and email the support "
                        "bundle to resolve this.");
    TvmdkDiskDescriptor d;
    d.FileExists = true;
    return d;
  }
  // Closed here because LoadTextLines opens the file again by name.
  in.close();
  auto lines = LoadTextLines(sFileName);
  // An empty result means the file disappeared between the checks above and this load, so it is
  // reported as missing.
  if (!lines) return {};  // gone meanwhile
  return ParseDescriptor(std::move(*lines));
}

}  // namespace tolbrin
