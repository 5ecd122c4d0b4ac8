// The key=value reader and its key index over any text: the index answers every lookup as the
// line walk does, the bounded number finders agree with the unbounded ones below their bound,
// and the number and quote rules hold.
#include <charconv>
#include <set>

#include "core/ini_reader.h"
#include "core/text_ascii.h"
#include "core/text_loader.h"
#include "support/fuzz_support.h"

using namespace tolbrin;
using tolbrin::fuzz::Input;

namespace {

// Names the readers ask for, so lookups of missing keys are covered too.
const char* const kFixedNames[] = {"displayName", ".encoding",     "guestOS",  "memsize",
                                   "cleanShutdown", "numvcpus",    "uuid.bios", "vmlist1.config",
                                   "pref.mruVM0.filename", "scsi0:0.present", "", "a"};

// The names come from the fixed list plus each line's text before '=', in its raw, upper-case and
// trimmed forms. A line without '=' gives its whole text. The set drops repeated names, and the
// walk stops once the set passes 200 names.
void CheckLookups(const std::vector<std::string>& lines) {
  const TiniKeyIndex index(lines);
  std::set<std::string> names(std::begin(kFixedNames), std::end(kFixedNames));
  for (const std::string& line : lines) {
    if (names.size() > 200) break;
    std::string key = line.substr(0, line.find('='));
    names.insert(key);
    names.insert(UpperCase(key));
    names.insert(Trim(key));
  }
  for (const std::string& name : names) {
    // The callers build names from fixed texts and numbers; none holds "=".
    if (name.find('=') != std::string::npos) continue;
    // The line walk is the reference, and the index must give the same string, integer and boolean
    // for every name.
    const std::string walked = TiniReader::ReadString(lines, name);
    FUZZ_CHECK(index.Str(name) == walked, "Str(" + name + ")");
    FUZZ_CHECK(index.Int(name) == TiniReader::ReadInteger(lines, name), "Int(" + name + ")");
    FUZZ_CHECK(index.Bool(name) == TiniReader::ReadBoolean(lines, name), "Bool(" + name + ")");
    // Both defaults are tried, so a missing or unreadable key must fall back the same way in both
    // readers.
    for (bool b : {false, true})
      FUZZ_CHECK(index.Bool(name, b) == TiniReader::ReadBoolean(lines, name, b),
                 "Bool(" + name + ", default)");
    // "vmlist12.config" as ID "vmlist", number 12, name "config".
    size_t digits = name.find_first_of("0123456789");
    // A name that begins with a digit has no ID part, and a name without a '.' after its digits
    // has no item, so neither can be an ID lookup. For "vmlist12.config", digits is 6 and dot is
    // 8.
    if (digits == std::string::npos || digits == 0) continue;
    size_t dot = name.find('.', digits);
    if (dot == std::string::npos) continue;
    const std::string number = name.substr(digits, dot - digits);
    int i = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), i);
    // The number must be nothing but digits and must fit an int; "vmlist1x.config" stops at 'x'
    // and is skipped.
    if (ec != std::errc() || end != number.data() + number.size() || i < 0) continue;
    const std::string id = name.substr(0, digits), item = name.substr(dot + 1);
    FUZZ_CHECK(index.IDItem(id, i, item) == TiniReader::findIDListForName(id, lines, item, i),
               "IDItem(" + name + ")");
  }
}

// The bounded finders take 100 for IDs and 63 for adapters. They must stay within -1 and that
// bound, and they must equal the unbounded result whenever that result is within the bound; above
// it, only the range is checked.
void CheckFinders(const std::vector<std::string>& lines) {
  for (const char* id : {"vmlist", "pref.mruVM", "snapshot", "scsi0:", "extent"}) {
    const int all = TiniReader::FindLastIDListNumber(id, lines);
    const int bounded = TiniReader::FindLastIDListNumber(id, lines, 100, "fuzz");
    FUZZ_CHECK(bounded >= -1 && bounded <= 100, id);
    if (all <= 100) FUZZ_CHECK(bounded == all, id);
  }
  for (const char* adapter : {"ide", "scsi", "sata", "nvme"}) {
    const int all = TiniReader::FindLastAdapterNumber(adapter, lines);
    const int bounded = TiniReader::FindLastAdapterNumber(adapter, lines, 63, "fuzz");
    FUZZ_CHECK(bounded >= -1 && bounded <= 63, adapter);
    if (all <= 63) FUZZ_CHECK(bounded == all, adapter);
  }
}

// The integer rule against the standard conversion: decimal with an optional sign.
void CheckInteger(const std::string& text) {
  const std::string t = Trim(text);
  // vlInt gets the untrimmed text while the expected value is built from the trimmed one, so
  // surrounding blanks must not change the result.
  const std::int32_t got = TiniReader::vlInt(text);
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Only plain signed decimal text is checked; an empty value or any other character leaves the
  // result unchecked.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return;
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  long long want = 0;
  // A magnitude up to 2147483648 is allowed so that "-2147483648" reads as the int32 minimum;
  // "2147483648" with no sign, or anything longer, is expected to read as 0.
  if (ec == std::errc() && end == digits.data() + digits.size() && magnitude <= 2147483648ull) {
    want = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (want > 2147483647) want = 0;
  }
  FUZZ_CHECK(got == want, "vlInt(" + text + ")");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::string text = in.Rest();
  // Lines are split from the decoded text.
  std::vector<std::string> lines = SplitLines(DecodeText(text));
  CheckLookups(lines);  // raw lines: the index must agree whatever the caller did before

  // Stripping spaces around '=' must be idempotent: a second pass over already-prepared lines must
  // change nothing.
  std::vector<std::string> prepared = lines;
  TiniReader::RemoveSpacesAroundEqualSign(prepared);
  std::vector<std::string> twice = prepared;
  TiniReader::RemoveSpacesAroundEqualSign(twice);
  FUZZ_CHECK(twice == prepared, "RemoveSpacesAroundEqualSign is not idempotent");
  CheckLookups(prepared);
  CheckFinders(prepared);

  for (const std::string& line : prepared) {
    const size_t eq = line.find('=');
    // A line without '=' is taken whole as a value, so every line also feeds the number and quote
    // rules.
    const std::string value = eq == std::string::npos ? line : line.substr(eq + 1);
    CheckInteger(value);
    const std::string dequoted = TiniReader::Dequote(value);
    // Dequote may only shorten a value, and it must leave a value that does not start with '"'
    // exactly as it was.
    FUZZ_CHECK(dequoted.size() <= value.size(), "Dequote grew " + value);
    if (value.empty() || value[0] != '"') FUZZ_CHECK(dequoted == value, "Dequote changed " + value);
  }
  return 0;
}
