/*
 * Checks TvmdkHeader::Read, which turns a .vmdk file into a TvmdkDiskDescriptor, and
 * ReadSparseExtent, which does the same from a sparse extent's bytes already in memory. A file
 * starting with the KDMV magic is taken as a sparse extent whose header gives the embedded
 * descriptor's offset and length in sectors. A file with neither magic and at most 200 KiB is read
 * as a text descriptor. A missing path or a folder gives the all-default result, a file that
 * cannot be opened throws std::system_error, and a present file with no readable descriptor
 * reports FileExists with every other field at its default.
 */
#include "core/vmdk_header.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/startup_globals.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin;
using CT = TDiskCreateType;

namespace {

// Stores v little-endian, low byte first, in the eight bytes starting at `at`; b must already be
// long enough.
void PutLe64(std::string& b, size_t at, std::uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A hosted sparse extent's header with the descriptor at `offset` sectors, `size` sectors long.
std::string SparseHeader(std::uint64_t offset, std::uint64_t size) {
  // One 512-byte sector: magic in bytes 0–3, version in byte 4, descriptor offset at byte 28 and
  // length at byte 36, both in sectors. SparseHeader(1, 20) thus places a 10240-byte descriptor
  // right after the header sector.
  std::string h(512, '\0');
  h.replace(0, 4, "KDMV");
  h[4] = 1;  // version
  PutLe64(h, 28, offset);
  PutLe64(h, 36, size);
  return h;
}

// A complete text descriptor for a monolithicFlat disk with one FLAT extent and four DDB keys;
// several tests read it as is, alter it or embed it in a sparse file.
const char* kFlatDescriptor =
    "# Disk DescriptorFile\n"
    "version=1\n"
    "encoding=\"UTF-8\"\n"
    "CID=fffffffe\n"
    "parentCID=ffffffff\n"
    "createType=\"monolithicFlat\"\n"
    "\n"
    "# Extent description\n"
    "RW 41943040 FLAT \"disk-flat.vmdk\" 0\n"
    "\n"
    "# The Disk Data Base\n"
    "#DDB\n"
    "ddb.adapterType = \"lsilogic\"\n"
    "ddb.geometry.biosCylinders = \"1024\"\n"
    "ddb.geometry.cylinders = \"2610\"\n"
    "ddb.virtualHWVersion = \"21\"\n";

// Sends the log to logs/TolbrinService.log before each test, which the extent-key test reads back.
class VmdkHeader : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    LogAsService();
  }
};

// Quoted values lose their quotes, the extent's size and offset stay strings, and numeric DDB
// values become integers. ddb.deletable is absent yet reads true, so true is its default.
TEST_F(VmdkHeader, MonolithicFlatTextDescriptor) {
  auto d = TvmdkHeader::Read(WriteFile("vm/disk.vmdk", kFlatDescriptor));
  EXPECT_TRUE(d.FileExists);
  EXPECT_EQ(d.version, 1);
  EXPECT_EQ(d.encoding, "UTF-8");
  EXPECT_EQ(d.CID, "fffffffe");
  EXPECT_EQ(d.ParentCID, "ffffffff");
  EXPECT_EQ(d.createType, CT::dtmonolithicFlat);
  ASSERT_EQ(d.Extent.size(), 1u);
  EXPECT_EQ(d.Extent[0], (TDiskExtent{TAccessMode::wmReadWrite, "41943040", TformatType::ftFlat,
                                      "disk-flat.vmdk", "0"}));
  EXPECT_EQ(d.ddb.adapterType, "lsilogic");
  EXPECT_TRUE(d.ddb.deletable);  // missing key
  EXPECT_EQ(d.ddb.geometry.biosCylinders, 1024);
  EXPECT_EQ(d.ddb.geometry.cylinders, 2610);
  EXPECT_EQ(d.ddb.virtualHWVersion, 21);
}

// createType matches ignoring letter case and the blanks around the value and the equals sign, and
// twoGb and 2Gb name the same type. An unknown name, or no createType, gives dtUnknown. Each case
// overwrites d.vmdk.
TEST_F(VmdkHeader, CreateTypeSpellings) {
  const std::pair<const char*, CT> cases[] = {
      {"createType=\"twoGbMaxExtentSparse\"", CT::dt2GbMaxExtentSparse},
      {"createType=\"2GbMaxExtentSparse\"", CT::dt2GbMaxExtentSparse},
      {"createType = \" 2gbmaxextentflat \"", CT::dt2GbMaxExtentFlat},
      {"createType=\"vmfsPassthroughRawDeviceMap\"", CT::dtvmfsPassthroughRawDeviceMap},
      {"createType=\"streamOptimized\"", CT::dtstreamOptimized},
      {"createType=\"monolithic\"", CT::dtUnknown},
      {"version=1", CT::dtUnknown},  // no createType at all
  };
  for (const auto& [line, type] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(TvmdkHeader::Read(WriteFile("d.vmdk", std::string(line) + "\n")).createType, type);
  }
}

// Leading blanks, a tab between fields and a trailing CR LF are tolerated. A ZERO extent may stop
// after its type, and an unknown type word still makes an entry as ftUnknown. The lower-case rw
// line is dropped, so five lines give four extents.
TEST_F(VmdkHeader, ExtentLines) {
  auto d = TvmdkHeader::Read(WriteFile("d.vmdk",
                                       "  RW 2048 ZERO  \r\n"
                                       "RDONLY 4192256 SPARSE \"my disk-s001.vmdk\"\n"
                                       "NOACCESS 10 VMFSRDM plain name.vmdk\n"
                                       "rw 20 FLAT \"lower.vmdk\" 0\n"
                                       "RW\t30 weird \"q.vmdk\"   512\n"));
  ASSERT_EQ(d.Extent.size(), 4u);
  EXPECT_EQ(d.Extent[0], (TDiskExtent{TAccessMode::wmReadWrite, "2048", TformatType::ftZero, "", ""}));
  EXPECT_EQ(d.Extent[1], (TDiskExtent{TAccessMode::wmReadOnly, "4192256", TformatType::ftSparse,
                                      "my disk-s001.vmdk", ""}));
  // Without quotes the name runs to the end of the line.
  EXPECT_EQ(d.Extent[2], (TDiskExtent{TAccessMode::wmNoAccess, "10", TformatType::ftVmfsRDM,
                                      "plain name.vmdk", ""}));
  EXPECT_EQ(d.Extent[3], (TDiskExtent{TAccessMode::wmReadWrite, "30", TformatType::ftUnknown,
                                      "q.vmdk", "512"}));

  // Lower-case access words make no extent line.
  EXPECT_TRUE(TvmdkHeader::Read(WriteFile("lower.vmdk", "rw 20 FLAT \"x.vmdk\" 0\n")).Extent.empty());
}

// The numbered key is logged and skipped, and the plain extent line after it is still read; the
// log's last line names the key.
TEST_F(VmdkHeader, ExtentKeyNumbersAreBounded) {
  // A literal key with a huge number would make the extent loop run for billions.
  auto d = TvmdkHeader::Read(WriteFile("d.vmdk", "extent2000000000.mode=\"RW\"\nRW 1 FLAT \"a\" 0\n"));
  ASSERT_EQ(d.Extent.size(), 1u);
  EXPECT_EQ(d.Extent[0].fileName, "a");
  auto log = test::LogLines(Path("logs/TolbrinService.log"));
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("extent2000000000.mode"), std::string::npos);
}

// Booleans accept false and yes, thinProvisioned keeps the digit as the integer 1, and
// parentFileNameHint and isNativeSnapshot sit outside the ddb group.
TEST_F(VmdkHeader, DdbKeys) {
  auto d = TvmdkHeader::Read(WriteFile("d.vmdk",
                                       "ddb.deletable = \"false\"\n"
                                       "ddb.geometry.heads = \"255\"\n"
                                       "ddb.geometry.sectors = \"63\"\n"
                                       "ddb.geometry.biosHeads = \"128\"\n"
                                       "ddb.geometry.biosSectors = \"32\"\n"
                                       "ddb.uuid = \"60 00 C2 9a\"\n"
                                       "ddb.longContentID = \"abc\"\n"
                                       "ddb.thinProvisioned = \"1\"\n"
                                       "parentFileNameHint=\"base.vmdk\"\n"
                                       "isNativeSnapshot = \"yes\"\n"));
  EXPECT_FALSE(d.ddb.deletable);
  EXPECT_EQ(d.ddb.geometry.heads, 255);
  EXPECT_EQ(d.ddb.geometry.sectors, 63);
  EXPECT_EQ(d.ddb.geometry.biosHeads, 128);
  EXPECT_EQ(d.ddb.geometry.biosSectors, 32);
  EXPECT_EQ(d.ddb.uuid, "60 00 C2 9a");
  EXPECT_EQ(d.ddb.longContentID, "abc");
  EXPECT_EQ(d.ddb.thinProvisioned, 1);
  EXPECT_EQ(d.parentFileNameHint, "base.vmdk");
  EXPECT_TRUE(d.isNativeSnapshot);
}

// 204800 bytes is exactly 200 × 1024 and still parses; 205824 is 201 × 1024 and gives only
// FileExists plus one confirm dialog. The padding follows a # on a new line, so it is a comment
// line and changes no key.
TEST_F(VmdkHeader, TextSizeBoundary) {
  // 200 whole KiB is still a text descriptor; 201 is a file of unknown kind.
  std::string text = std::string(kFlatDescriptor) + "#";
  text.resize(204800, 'x');
  auto d = TvmdkHeader::Read(WriteFile("small.vmdk", text));
  EXPECT_EQ(d.createType, CT::dtmonolithicFlat);
  EXPECT_TRUE(dialogs_->confirms.empty());

  text.resize(205824, 'x');
  // The path holds a blank and a non-ASCII letter and appears unchanged in the dialog text.
  const std::string big = WriteFile("big dir/bïg.vmdk", text);
  d = TvmdkHeader::Read(big);
  TvmdkDiskDescriptor only_exists;
  only_exists.FileExists = true;
  EXPECT_EQ(d, only_exists);
  ASSERT_EQ(dialogs_->confirms.size(), 1u);
  EXPECT_EQ(dialogs_->confirms[0], "Virtual Disk File " + big +
                                       " is in an unknown format. Please contact support and "
                                       "email the support bundle to resolve this.");
}

// Each case describes a descriptor that cannot be read, and both entry points answer with
// FileExists alone and, unlike the oversized text file, raise no dialog.
TEST_F(VmdkHeader, SparseFilesWithoutReadableDescriptor) {
  TvmdkDiskDescriptor only_exists;
  only_exists.FileExists = true;
  std::string with_desc = SparseHeader(1, 1) + std::string("createType=\"custom\"\n").append(493, '\0');
  // with_desc is 512 + 20 + 493 = 1025 bytes and its descriptor spans bytes 512–1023, so cutting
  // it to 1000 bytes leaves it short. Size past 1 MiB: 2049 × 512 = 1,049,088 bytes, above
  // 1,048,576, so 2048 sectors is the most accepted.
  const std::pair<const char*, std::string> cases[] = {
      {"COWD", "COWD" + std::string(2048, '\1')},
      {"KDMV, offset zero", SparseHeader(0, 20) + std::string(20 * 512, 'a')},
      {"KDMV, short header", SparseHeader(1, 1).substr(0, 511)},
      {"KDMV, only magic", "KDMV"},
      {"KDMV, descriptor beyond the end", with_desc.substr(0, 1000)},
      {"KDMV, size past 1 MiB", SparseHeader(1, 2049) + std::string(2049 * 512, '\n')},
      {"KDMV, huge size", SparseHeader(1, 0xFFFFFFFFull) + std::string(1024, '\n')},
      {"KDMV, huge offset", SparseHeader(0xFFFFFFFFull, 1) + std::string(1024, '\n')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Read gets the bytes through a file and ReadSparseExtent directly; both must agree.
    EXPECT_EQ(TvmdkHeader::Read(WriteFile("s.vmdk", bytes)), only_exists);
    EXPECT_EQ(TvmdkHeader::ReadSparseExtent(bytes), only_exists);
  }
  // The same header with the whole descriptor present is read.
  EXPECT_EQ(TvmdkHeader::Read(WriteFile("s.vmdk", with_desc)).createType, CT::dtcustom);
  EXPECT_TRUE(dialogs_->confirms.empty());
}

// A 20-sector area follows the header; the text is zero-padded to 10240 bytes and trailed by 4096
// bytes of 0x7f, which lie outside the area and must not be read.
TEST_F(VmdkHeader, EmbeddedDescriptorOfTwentySectors) {
  std::string desc = std::string(kFlatDescriptor);
  // CR LF line ends are trimmed away. The last line has no line break: it is a line, but the
  // first createType wins.
  desc.replace(desc.find("version=1\n"), 10, "version=3\r\n");
  desc += "createType=\"streamOptimized\"";
  std::string area = desc;
  area.resize(20 * 512, '\0');
  std::string file = SparseHeader(1, 20) + area + std::string(4096, '\x7f');
  for (const auto& d : {TvmdkHeader::Read(WriteFile("sparse.vmdk", file)),
                        TvmdkHeader::ReadSparseExtent(file)}) {
    EXPECT_TRUE(d.FileExists);
    EXPECT_EQ(d.version, 3);
    EXPECT_EQ(d.createType, CT::dtmonolithicFlat);
    ASSERT_EQ(d.Extent.size(), 1u);
    EXPECT_EQ(d.Extent[0].fileName, "disk-flat.vmdk");
    EXPECT_EQ(d.ddb.adapterType, "lsilogic");
  }
}

// Stream converters end the descriptor with its last key followed directly by the zero
// padding: that key is read. The descriptor ends at its first zero byte, or at the end of its
// area when it fills it.
TEST_F(VmdkHeader, LastKeyOfAnEmbeddedDescriptorWithoutLineBreak) {
  std::string desc = kFlatDescriptor;
  ASSERT_EQ(desc.back(), '\n');
  desc.pop_back();  // ... ddb.virtualHWVersion = "21" and then the padding
  // Two sectors: the text, then zero bytes up to the area's end.
  auto area = [](std::string text) {
    text.resize(1024, '\0');
    return text;
  };
  // Sized so that desc, the 11 bytes of a line break plus ddb.uuid=", the uuid and the closing
  // quote make exactly 1024 bytes: the area holds no zero byte and its last key ends at the area's
  // end.
  const std::string long_uuid(1024 - desc.size() - 12, '6');
  const struct {
    const char* name;
    std::string area;
    int hw_version;
    std::string uuid;
  } cases[] = {
      {"zero padding", area(desc), 21, ""},
      {"zero, then bytes that are no descriptor", area(desc + '\0' + "\nddb.uuid = \"60 00\"\n"),
       21, ""},
      {"area filled to its end", desc + "\nddb.uuid=\"" + long_uuid + "\"", 21, long_uuid},
      {"CR before the padding", area(desc + "\r"), 21, ""},
  };
  // The zero-then-text case shows text after the first zero byte is ignored, so its ddb.uuid stays
  // empty; the CR case shows a lone CR before the padding is trimmed off the last value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.area.size(), 1024u);
    // A header naming two sectors at offset 1, the 1024-byte area, then a sector of 0x7f bytes
    // beyond it.
    const std::string file = SparseHeader(1, 2) + c.area + std::string(512, '\x7f');
    for (const auto& d :
         {TvmdkHeader::Read(WriteFile("stream.vmdk", file)), TvmdkHeader::ReadSparseExtent(file)}) {
      EXPECT_TRUE(d.FileExists);
      EXPECT_EQ(d.createType, CT::dtmonolithicFlat);
      EXPECT_EQ(d.ddb.adapterType, "lsilogic");
      EXPECT_EQ(d.ddb.virtualHWVersion, c.hw_version);
      EXPECT_EQ(d.ddb.uuid, c.uuid);
    }
  }
}

// A missing path and a folder give the all-default descriptor with FileExists false, while a pipe
// and a file without read permission throw std::system_error instead of counting as missing.
TEST_F(VmdkHeader, MissingAndUnreadable) {
  EXPECT_EQ(TvmdkHeader::Read(Path("none.vmdk")), TvmdkDiskDescriptor{});
  fs::create_directories(Path("folder.vmdk"));
  EXPECT_EQ(TvmdkHeader::Read(Path("folder.vmdk")), TvmdkDiskDescriptor{});
  ASSERT_EQ(mkfifo(Path("pipe.vmdk").c_str(), 0600), 0);
  EXPECT_THROW(TvmdkHeader::Read(Path("pipe.vmdk")), std::system_error);
  // Root can open the file despite its permissions, so the check runs only for other users.
  if (geteuid() != 0) {
    const std::string locked = WriteFile("locked.vmdk", kFlatDescriptor);
    fs::permissions(locked, fs::perms::none);
    EXPECT_THROW(TvmdkHeader::Read(locked), std::system_error);
  }
  // A file of fewer than four bytes has no magic and is read as text.
  EXPECT_TRUE(TvmdkHeader::Read(WriteFile("tiny.vmdk", "KD")).FileExists);
  // An empty file is read as text with no keys and still reports FileExists.
  EXPECT_TRUE(TvmdkHeader::Read(WriteFile("empty.vmdk", "")).FileExists);
}

}  // namespace
