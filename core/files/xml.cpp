#include "core/files/xml.hpp"

#include <charconv>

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
