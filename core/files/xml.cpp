#include "core/files/xml.hpp"

#include <charconv>
#include <limits>
#include <mutex>
#include <utility>

#include <libxml/xmlerror.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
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

// Where the reference begun by the ampersand at `amp` ends (its ';'): a name runs to the first
// ';' with no space, quote, angle bracket or ampersand before it. None when the ampersand begins
// no reference and stands for itself.
std::optional<std::size_t> reference_end(std::string_view s, std::size_t amp) {
  const std::size_t end = s.find_first_of(";&<> \t\r\n\"'", amp + 1);
  if (end == std::string_view::npos || s[end] != ';' || end == amp + 1) return std::nullopt;
  return end;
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
    const auto semi = reference_end(raw, 0);
    // An ampersand that starts no reference is left as it stands.
    if (!semi) {
      out.push_back('&');
      raw.remove_prefix(1);
      continue;
    }
    const std::string_view name = raw.substr(1, *semi - 1);
    if (name[0] == '#') {
      if (auto c = character(name)) quorvella_base::unicode::append_utf8(out, *c);
    } else {
      out.append(entity(name));
    }
    raw.remove_prefix(*semi + 1);
  }
}

namespace {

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
    const auto end = reference_end(doc, amp);
    if (end && plain_reference(doc.substr(amp + 1, *end - amp - 1))) continue;
    if (!out) out.emplace();
    out->append(doc.substr(copied, amp - copied));
    if (end) {
      copied = *end + 1;
    } else {
      out->append("&amp;");
      copied = amp + 1;
    }
  }
  if (out) out->append(doc.substr(copied));
  return out;
}

void quiet(void*, xmlErrorPtr) {}

struct Sax {
  const std::function<void(Event, const Pulled&)>* on;
  bool empty_open = false;  // the element just started was written empty: its end is no event
};

Sax& sax_of(void* ctx) { return *static_cast<Sax*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

std::string_view chars(const xmlChar* s) {
  return s == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(s));
}

void start_element(void* ctx, const xmlChar* name, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                   const xmlChar**) {
  // The parser stands on the "/>" of an element written empty (libxml2's own reader tells them so),
  // and its end comes next.
  const xmlParserInputPtr in = static_cast<xmlParserCtxtPtr>(ctx)->input;
  Sax& sax = sax_of(ctx);
  sax.empty_open = in != nullptr && in->cur != nullptr && in->cur[0] == '/' && in->cur[1] == '>';
  (*sax.on)(sax.empty_open ? Event::empty : Event::start, Pulled{chars(name), {}});
}

void end_element(void* ctx, const xmlChar* name, const xmlChar*, const xmlChar*) {
  Sax& sax = sax_of(ctx);
  if (std::exchange(sax.empty_open, false)) return;
  (*sax.on)(Event::end, Pulled{chars(name), {}});
}

void characters(void* ctx, const xmlChar* text, int length) {
  (*sax_of(ctx).on)(Event::text, Pulled{{}, std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length))});
}

void ignored(void*, const xmlChar*, int) {}

}  // namespace

Parsed pull(std::string_view document, const std::function<void(Event, const Pulled&)>& on) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  const std::optional<std::string> copy = mended(document);
  const std::string_view doc = copy ? std::string_view(*copy) : document;
  if (doc.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return Parsed::malformed;
  // Only these callbacks: no tree is built, no declaration kept.
  xmlSAXHandler handler{};
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = start_element;
  handler.endElementNs = end_element;
  handler.characters = characters;
  handler.ignorableWhitespace = characters;
  handler.cdataBlock = ignored;
  handler.serror = quiet;
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(doc.data(), static_cast<int>(doc.size()));
  if (ctxt == nullptr) return Parsed::malformed;
  // No network, no DTD loaded and no entity of the document's own expanded (no declaration is
  // kept); a prefix without a namespace is no fault (names are compared without it). No limit
  // of depth or of a text's length: no tree is built, and the member is bounded already.
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_HUGE);
  if (ctxt->sax != nullptr) xmlFree(ctxt->sax);
  ctxt->sax = &handler;
  Sax state{&on};
  ctxt->_private = &state;
  xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8);
  xmlParseDocument(ctxt);
  const bool whole = ctxt->wellFormed != 0;
  if (ctxt->myDoc != nullptr) xmlFreeDoc(ctxt->myDoc);
  ctxt->sax = nullptr;
  xmlFreeParserCtxt(ctxt);
  return whole ? Parsed::whole : Parsed::malformed;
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
