/*
 * Finds the members of a package by following its relationship lists, and turns raw package text
 * into UTF-8. `main_part` asks `relationships` for the package's own list and picks the target
 * whose type `is_type` accepts. `relationships` derives the list's member name from the part,
 * walks its XML and resolves each target against the part's folder. Nothing is cached, so a
 * repeated call reads the archive again.
 */
#include "core/files/package.hpp"

#include "base/unicode.hpp"
#include "core/files/xml.hpp"

namespace quorvella_core::files::package {

namespace {

// Keeps the trailing slash so names can be appended directly: "xl/workbook.xml" gives "xl/", a
// name without a slash gives "".
std::string folder_of(const std::string& part) {
  auto slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// A target relative to the folder `base`, with "." and ".." steps folded; a leading "/" is
// the package root.
std::string resolve(const std::string& base, std::string_view target) {
  // `base` must be empty or end in "/". From "xl/", the target "../docs/./a.xml" folds to
  // "docs/a.xml".
  std::string joined = target.starts_with('/') ? std::string(target.substr(1)) : base + std::string(target);
  std::vector<std::string> steps;
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    std::string step = joined.substr(start, slash - start);
    if (step == "..") {
      // A ".." at the root is ignored, so a path can't climb above the package.
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(std::move(step));
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : steps) out += (out.empty() ? "" : "/") + s;
  return out;
}

}  // namespace

std::string resolved(std::string_view raw) {
  std::string out;
  xml::append_text(out, raw);
  return out;
}

std::vector<Relationship> relationships(const zip::Archive& archive, const std::string& part) {
  const std::string folder = folder_of(part);
  // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and the empty part gives "_rels/.rels",
  // the list of the package itself.
  const std::string name = folder + "_rels/" + part.substr(folder.size()) + ".rels";
  std::vector<Relationship> out;
  auto member = archive.read(name);
  if (!member) return out;
  xml::walk(member->bytes, [&](xml::Event e, const xml::Node& n) {
    if ((e != xml::Event::start && e != xml::Event::empty) || n.name() != "Relationship") return;
    auto id = n.attribute("Id");
    auto type = n.attribute("Type");
    auto target = n.attribute("Target");
    if (!id || !type || !target) return;
    out.push_back(Relationship{resolved(*id), resolved(*type), resolve(folder, resolved(*target))});
  });
  return out;
}

std::string main_part(const zip::Archive& archive, const std::string& fallback) {
  for (const auto& r : relationships(archive, "")) {
    if (is_type(r, "officeDocument")) return r.target;
  }
  return fallback;
}

bool is_type(const Relationship& r, std::string_view name) {
  // The strict size test guarantees a character before the name, so the index of the "/" can't
  // wrap below zero.
  return r.type.size() > name.size() && r.type.ends_with(name) && r.type[r.type.size() - name.size() - 1] == '/';
}

std::string utf16le(std::string_view bytes) {
  std::u16string units;
  // An odd last byte is dropped.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The casts keep bytes from 0x80 up from being sign-extended into the other half of the unit.
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  std::string out;
  auto put = [&](char32_t c) { quorvella_base::unicode::append_utf8(out, c); };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      put(0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

}  // namespace quorvella_core::files::package
