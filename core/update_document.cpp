#include "core/update_document.h"

#include <climits>
#include <pugixml.hpp>

#include "core/text_ascii.h"

namespace tolbrin {

TUpdateInfo ReadUpdateDocument(std::string_view text) {
  pugi::xml_document doc;
  // No DTD is processed and no entity beyond the five predefined ones is expanded.
  // The answer is read as UTF-8 text, whatever its declaration says. Fragment mode keeps text
  // beside the root, so it can be refused below.
  pugi::xml_parse_result result = doc.load_buffer(
      text.data(), text.size(), pugi::parse_default | pugi::parse_fragment, pugi::encoding_utf8);
  if (!result)
    throw TUpdateDocumentError(
        "The update document is not well-formed XML: " + std::string(result.description()) +
        " (at byte " + std::to_string(result.offset) + ").");
  // The parser takes fragments too; a document has exactly one root element and no text
  // beside it.
  int roots = 0;
  for (pugi::xml_node top : doc.children()) {
    if (top.type() == pugi::node_element) ++roots;
    if (top.type() == pugi::node_pcdata || top.type() == pugi::node_cdata)
      throw TUpdateDocumentError(
          "The update document is not well-formed XML: text outside the root element.");
  }
  if (roots != 1)
    throw TUpdateDocumentError(
        roots == 0 ? "The update document has no root element."
                   : "The update document is not well-formed XML: more than one root element.");
  pugi::xml_node root = doc.document_element();

  TUpdateInfo info;
  for (pugi::xml_node child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string name = LowerCase(child.name());
    std::string value = child.text().get();
    if (name == "latest")
      info.version = value;
    else if (name == "latest-url")
      info.DownloadURL = value;
    else if (name == "latest-notes")
      info.infoURL = value;
  }
  return info;
}

std::string ShownVersion(std::string_view version) {
  const std::string_view v = TrimView(version);
  if (v.empty()) throw TNoVersionError();
  bool printable = v.size() <= kMaxShownVersionLength;
  for (char c : v) printable = printable && c >= 0x20 && c <= 0x7E;
  if (!printable)
    throw TUpdateDocumentError("The update server sent a version that is not one line of at most " +
                               std::to_string(kMaxShownVersionLength) + " printable characters.");
  return std::string(v);
}

int VersionPartToInt(std::string_view text) {
  auto fail = [&]() -> int {
    throw TVersionConvertError("'" + std::string(text) + "' is not a valid integer value");
  };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return fail();
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return fail();
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return fail();
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return fail();
  return static_cast<int>(value);
}

namespace {

// The part before the first '.' ("" when there is none).
std::string_view FirstPart(std::string_view s) {
  size_t dot = s.find('.');
  return dot == std::string_view::npos ? std::string_view() : s.substr(0, dot);
}

// s without its first part and that '.' (unchanged when it holds no '.').
std::string_view DropFirstPart(std::string_view s) {
  size_t dot = s.find('.');
  return dot == std::string_view::npos ? s : s.substr(dot + 1);
}

}  // namespace

bool IsNewerVersion(std::string_view own, std::string_view offered) {
  offered = TrimView(offered);
  if (offered.empty()) return false;
  for (int part = 0; part < 2; ++part) {
    int mine = VersionPartToInt(FirstPart(own));
    int theirs = VersionPartToInt(FirstPart(offered));
    if (mine != theirs) return mine < theirs;
    own = DropFirstPart(own);
    offered = DropFirstPart(offered);
  }
  return VersionPartToInt(own) < VersionPartToInt(offered);
}

}  // namespace tolbrin
