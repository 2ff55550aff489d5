#include "core/files/xml.hpp"

#include <charconv>
#include <limits>
#include <mutex>

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <pugixml.hpp>

#include "base/unicode.hpp"

namespace quorvella_core::files {

std::string_view entity(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name == "amp") return "&";
  return {};
}

namespace xml {

namespace {

std::string_view local(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node node_of(const void* p) {
  return pugi::xml_node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(p)));
}

// A character reference's scalar value; none when it names no valid character.
std::optional<char32_t> character(std::string_view ref) {
  int base = 10;
  ref.remove_prefix(1);  // '#'
  if (!ref.empty() && (ref[0] == 'x' || ref[0] == 'X')) {
    base = 16;
    ref.remove_prefix(1);
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), value, base);
  if (ref.empty() || ec != std::errc{} || end != ref.data() + ref.size()) return std::nullopt;
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

}  // namespace

std::string_view Node::name() const {
  auto n = node_of(node_);
  return n.type() == pugi::node_element ? local(n.name()) : std::string_view{};
}

std::optional<std::string_view> Node::attribute(std::string_view local_name) const {
  for (auto a = node_of(node_).first_attribute(); a; a = a.next_attribute()) {
    if (local(a.name()) == local_name) return std::string_view(a.value());
  }
  return std::nullopt;
}

std::string_view Node::text() const { return node_of(node_).value(); }

void append_text(std::string& out, std::string_view raw) {
  while (!raw.empty()) {
    auto amp = raw.find('&');
    if (amp == std::string_view::npos) {
      out.append(raw);
      return;
    }
    out.append(raw.substr(0, amp));
    raw.remove_prefix(amp);
    auto semi = raw.find(';');
    // An ampersand that starts no reference is left as it stands.
    if (semi == std::string_view::npos || semi == 1) {
      out.push_back('&');
      raw.remove_prefix(1);
      continue;
    }
    std::string_view name = raw.substr(1, semi - 1);
    if (name[0] == '#') {
      if (auto c = character(name)) quorvella_base::unicode::append_utf8(out, *c);
    } else {
      out.append(entity(name));
    }
    raw.remove_prefix(semi + 1);
  }
}

namespace {

xmlTextReaderPtr reader_of(void* p) { return static_cast<xmlTextReaderPtr>(p); }

std::string_view chars(const xmlChar* s) {
  return s == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(s));
}

// libxml2 stops at a reference to an entity nobody declared or to no valid character, where
// each must write nothing, and at an ampersand that starts no reference, which stands for
// itself: those are mended first (a copy only when there is one).
bool plain_reference(std::string_view ref) {
  if (ref == "lt" || ref == "gt" || ref == "amp" || ref == "quot" || ref == "apos") return true;
  if (ref.empty() || ref[0] != '#') return false;
  auto c = character(ref);
  return c && (*c == 0x9 || *c == 0xA || *c == 0xD || (*c >= 0x20 && *c <= 0xD7FF) || (*c >= 0xE000 && *c <= 0xFFFD) ||
               *c >= 0x10000);
}

std::optional<std::string> mended(std::string_view doc) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t amp = doc.find('&'); amp != std::string_view::npos; amp = doc.find('&', amp + 1)) {
    const std::size_t end = doc.find_first_of(";&<> \t\r\n\"'", amp + 1);
    const bool reference = end != std::string_view::npos && doc[end] == ';' && end > amp + 1;
    if (reference && plain_reference(doc.substr(amp + 1, end - amp - 1))) continue;
    if (!out) out.emplace();
    out->append(doc.substr(copied, amp - copied));
    if (reference) {
      copied = end + 1;
    } else {
      out->append("&amp;");
      copied = amp + 1;
    }
  }
  if (out) out->append(doc.substr(copied));
  return out;
}

void quiet(void*, xmlErrorPtr) {}

}  // namespace

std::string_view Pulled::name() const {
  auto* r = reader_of(reader_);
  const int type = xmlTextReaderNodeType(r);
  if (type != XML_READER_TYPE_ELEMENT && type != XML_READER_TYPE_END_ELEMENT) return {};
  // The qualified name's last part: libxml2 gives no local name for a prefix without a namespace.
  return local(reinterpret_cast<const char*>(xmlTextReaderConstName(r)));
}

std::optional<std::string> Pulled::attribute(std::string_view local_name) const {
  auto* r = reader_of(reader_);
  std::optional<std::string> found;
  for (int more = xmlTextReaderMoveToFirstAttribute(r); more == 1; more = xmlTextReaderMoveToNextAttribute(r)) {
    if (local(reinterpret_cast<const char*>(xmlTextReaderConstName(r))) == local_name) {
      found = std::string(chars(xmlTextReaderConstValue(r)));
      break;
    }
  }
  xmlTextReaderMoveToElement(r);
  return found;
}

std::string_view Pulled::text() const { return chars(xmlTextReaderConstValue(reader_of(reader_))); }

Parsed pull(std::string_view document, const std::function<void(Event, const Pulled&)>& on) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  const std::optional<std::string> copy = mended(document);
  const std::string_view doc = copy ? std::string_view(*copy) : document;
  if (doc.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return Parsed::malformed;
  // No network, no DTD loaded and no entity of the document's own expanded. Its faults come back
  // as a failed read; a prefix without a namespace is none (names are compared without it).
  xmlTextReaderPtr r = xmlReaderForMemory(doc.data(), static_cast<int>(doc.size()), nullptr, "UTF-8", XML_PARSE_NONET);
  if (r == nullptr) return Parsed::malformed;
  xmlTextReaderSetStructuredErrorHandler(r, quiet, nullptr);
  const Pulled node(r);
  int read = 0;
  while ((read = xmlTextReaderRead(r)) == 1) {
    switch (xmlTextReaderNodeType(r)) {
      case XML_READER_TYPE_ELEMENT:
        on(xmlTextReaderIsEmptyElement(r) == 1 ? Event::empty : Event::start, node);
        break;
      case XML_READER_TYPE_END_ELEMENT:
        on(Event::end, node);
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        on(Event::text, node);
        break;
      default:
        break;
    }
  }
  xmlFreeTextReader(r);
  return read < 0 ? Parsed::malformed : Parsed::whole;
}

Parsed walk(std::string& buffer, const std::function<void(Event, const Node&)>& on, bool cut_end) {
  pugi::xml_document doc;
  // Escapes stay raw (the caller resolves them), white-space-only text is kept, line ends are
  // normalised; no DOCTYPE is read, so no entity of the document's own is ever expanded.
  const unsigned options = pugi::parse_cdata | pugi::parse_eol | pugi::parse_ws_pcdata;
  auto result = doc.load_buffer_inplace(buffer.data(), buffer.size(), options, pugi::encoding_utf8);
  Parsed parsed = Parsed::whole;
  if (!result) {
    const bool at_end = result.status == pugi::status_end_element_mismatch &&
                        static_cast<std::size_t>(result.offset) + 1 >= buffer.size();
    if (!cut_end || !at_end) return Parsed::malformed;
    parsed = Parsed::cut;
  }
  // Iterative, so a deeply nested document cannot exhaust the stack.
  pugi::xml_node n = doc.first_child();
  while (n) {
    const Node node(n.internal_object());
    if (n.type() == pugi::node_pcdata) {
      on(Event::text, node);
    } else if (n.type() == pugi::node_element) {
      if (n.first_child()) {
        on(Event::start, node);
        n = n.first_child();
        continue;
      }
      on(Event::empty, node);
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (!n || n == doc) return parsed;
      on(Event::end, Node(n.internal_object()));
    }
    if (n) n = n.next_sibling();
  }
  return parsed;
}

}  // namespace xml
}  // namespace quorvella_core::files
