#include "tests/core/runs/local.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "core/repo/scenes.hpp"
#include "core/store/pictures.hpp"
#include "gen/fal/client.hpp"

namespace quorvella_test {

namespace store = quorvella_core::store;
namespace models = quorvella_gen::models;

Local::Local() : f(film()) {
  auto set = quorvella_core::repo::scenes::set_active_scene(db(), f.id, f.s01);
  if (!set) throw std::runtime_error(set.error().to_string());
}

void Local::key() {
  runner.set_fal(quorvella_gen::fal::FalClient::make(rt.executor(), "fal-test-key",
                                                     {"http://127.0.0.1:1", "http://127.0.0.1:1", "http://127.0.0.1:1"})
                     .value());
}

std::string Local::picture(const std::string& project, const std::optional<std::string>& scene) {
  const std::string owner = run(project, scene);
  const std::string id = image(project, owner, scene);
  const std::filesystem::path path = q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", id));
  std::filesystem::create_directories(path.parent_path());
  store::Decoded pixels{8, 6, 3, store::Depth::U8, std::vector<std::byte>(8 * 6 * 3, std::byte{90})};
  auto png = store::encode(pixels, store::Format::Png).value();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  return id;
}

void Local::signed_in(const std::string& account) const {
  sql(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('user_id', '{}')", account));
}

models::GenSettings Local::settings(const std::string& model, const std::string& prompt,
                                    const std::vector<std::string>& refs) {
  models::GenSettings s;
  s.prompt = prompt;
  s.model_id = model;
  s.aspect = "16:9";
  s.count = 1;
  for (const auto& r : refs) s.references.push_back(models::Ref::make(r, models::RefKind::plain));
  return s;
}

quorvella_core::runs::RunRequest Local::request(const models::GenSettings& s, bool start) const {
  quorvella_core::runs::RunRequest r;
  r.project_id = f.id;
  r.origin = "user";
  r.settings = s;
  r.start = start;
  return r;
}

std::vector<std::string> Local::drained(quorvella_core::hub::Receiver<quorvella_core::runs::RunChanged>& rx) {
  std::vector<std::string> ids;
  while (auto item = rx.try_recv()) {
    if (auto* c = std::get_if<quorvella_core::runs::RunChanged>(&*item)) ids.push_back(c->run_id);
  }
  return ids;
}

std::string Local::status(const std::string& run) const {
  return q(fmt::format("SELECT status FROM runs WHERE id = '{}'", run));
}

std::string Local::note(const std::string& run) const {
  return q(fmt::format("SELECT COALESCE(status_note, '-') FROM runs WHERE id = '{}'", run));
}

std::string Local::quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += c;
  }
  return out + "'";
}

std::string Local::count(const std::string& sql_from_where) const { return q("SELECT count(*) " + sql_from_where); }

}  // namespace quorvella_test
