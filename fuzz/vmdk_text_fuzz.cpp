// The text descriptor of a virtual disk: the file reads as its lines parse, every field as the
// key=value reader's line walk reads it from the rewritten lines, the extents within their
// bound; and an extent line made of well-formed parts reads back with each part as written.
#include "core/text_ascii.h"
#include "core/text_loader.h"
#include "core/vmdk_header.h"
#include "support/fuzz_support.h"

using namespace tolbrin;
using tolbrin::fuzz::Input;

namespace {

using Lines = std::vector<std::string>;

// The bound the reader puts on extent numbers.
constexpr int kMaxExtentNumber = 100000;

std::string S(const Lines& l, const std::string& key) {
  return TiniReader::ReadString(l, key);
}
int I(const Lines& l, const std::string& key) {
  return TiniReader::ReadInteger(l, key);
}

// Extents read by the line walk (each key a walk over every line): the first ones and the last.
constexpr int kWalkedExtents = 16;

// The descriptor as the line walk reads it; extents between those walked are taken from `got`.
TvmdkDiskDescriptor Walked(Lines l, const TvmdkDiskDescriptor& got) {
  TiniReader::RemoveSpacesAroundEqualSign(l);
  TvmdkHeader::RewriteExtentLines(l);
  TvmdkDiskDescriptor d;
  d.FileExists = true;
  d.version = I(l, "version");
  d.encoding = S(l, "encoding");
  d.CID = S(l, "CID");
  d.ParentCID = S(l, "parentCID");
  d.isNativeSnapshot = TiniReader::ReadBoolean(l, "isNativeSnapshot");
  d.createType = TvmdkHeader::CreateTypeFromText(LowerCase(Trim(S(l, "createType"))));
  const int last = TiniReader::FindLastIDListNumber("extent", l, kMaxExtentNumber, "fuzz");
  for (int k = 0; k <= last; ++k) {
    if (k >= kWalkedExtents && k != last && static_cast<size_t>(k) < got.Extent.size()) {
      d.Extent.push_back(got.Extent[static_cast<size_t>(k)]);
      continue;
    }
    TDiskExtent e;
    e.accessType = TvmdkHeader::AccessFromText(TiniReader::findIDListForName("extent", l, "mode", k));
    e.size = TiniReader::findIDListForName("extent", l, "sectorSize", k);
    e.formatType =
        TvmdkHeader::FormatFromText(TiniReader::findIDListForName("extent", l, "formatType", k));
    e.fileName = TiniReader::findIDListForName("extent", l, "fileName", k);
    e.offset = TiniReader::findIDListForName("extent", l, "offset", k);
    d.Extent.push_back(e);
  }
  d.ddb.virtualHWVersion = I(l, "ddb.virtualHWVersion");
  d.ddb.adapterType = S(l, "ddb.adapterType");
  d.ddb.geometry.cylinders = I(l, "ddb.geometry.cylinders");
  d.ddb.geometry.heads = I(l, "ddb.geometry.heads");
  d.ddb.geometry.sectors = I(l, "ddb.geometry.sectors");
  d.ddb.geometry.biosCylinders = I(l, "ddb.geometry.biosCylinders");
  d.ddb.geometry.biosHeads = I(l, "ddb.geometry.biosHeads");
  d.ddb.geometry.biosSectors = I(l, "ddb.geometry.biosSectors");
  d.ddb.longContentID = S(l, "ddb.longContentID");
  d.ddb.uuid = S(l, "ddb.uuid");
  d.ddb.deletable = TiniReader::ReadBoolean(l, "ddb.deletable", true);
  d.ddb.thinProvisioned = I(l, "ddb.thinProvisioned");
  d.parentFileNameHint = S(l, "parentFileNameHint");
  return d;
}

bool HasAny(const std::string& s, std::string_view chars) {
  return s.find_first_of(chars) != std::string::npos;
}
bool HasBlank(const std::string& s) {
  for (char c : s)
    if (IsBlankAscii(c)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ResetGlobals();
  Input in(data, size);
  static const char* const kModes[] = {"RW", "RDONLY", "NOACCESS"};
  const std::string mode = kModes[in.Byte() % 3];
  const std::string sectors = in.Field();
  const std::string type = in.Field();
  const std::string name = in.Field();
  const std::string offset = in.Field();
  const std::string bytes = in.Rest();

  const Lines lines = SplitLines(DecodeText(bytes));
  const TvmdkDiskDescriptor d = TvmdkHeader::ParseDescriptor(lines);
  FUZZ_CHECK(d.Extent.size() <= kMaxExtentNumber + 1, "extents beyond the bound");
  FUZZ_CHECK(d == Walked(lines, d), "a field differs from the line walk");
  // A text file reads as its lines parse (sparse magics and large files take other paths).
  if (bytes.compare(0, 4, "KDMV") != 0 && bytes.compare(0, 4, "COWD") != 0) {
    const std::string path = fuzz::WriteFile("vm/disk one.vmdk", bytes);
    FUZZ_CHECK(TvmdkHeader::Read(path) == d, "the file reads other than its lines");
  }

  // An extent line of well-formed parts, ahead of the rest, is extent 0 with those parts.
  const bool well_formed = !sectors.empty() && !type.empty() && !HasBlank(sectors) &&
                           !HasBlank(type) && !HasAny(sectors + type, "\"=") &&
                           !HasAny(name, "\"=") && !HasAny(offset, "=") && Trim(offset) == offset;
  if (well_formed) {
    Lines with = lines;
    with.insert(with.begin(), mode + " " + sectors + " " + type + " \"" + name + "\"" +
                                  (offset.empty() ? "" : " " + offset));
    const TvmdkDiskDescriptor e = TvmdkHeader::ParseDescriptor(with);
    FUZZ_CHECK(!e.Extent.empty(), "extent line not read: " + with[0]);
    const TDiskExtent want{TvmdkHeader::AccessFromText(mode), sectors,
                           TvmdkHeader::FormatFromText(type), name, offset};
    FUZZ_CHECK(e.Extent[0] == want, "extent line read back otherwise: " + with[0]);
  }
  return 0;
}
