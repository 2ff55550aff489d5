#include "app/platform/opener.hpp"

#include <gio/gio.h>

namespace quorvella_app::platform {

namespace {

namespace outcome = quorvella_base::outcome;

class GioOpener final : public Opener {
 public:
  quorvella_base::Outcome<void, std::string> open(const std::string& target) override {
    std::string uri = target;
    if (!target.empty() && target.front() == '/') {
      GError* error = nullptr;
      gchar* made = g_filename_to_uri(target.c_str(), nullptr, &error);
      if (made == nullptr) return failure(error);
      uri = made;
      g_free(made);
    }
    // GIO starts the handler detached (its spawn reaps the intermediate child), so nothing waits
    // for the program and no zombie is left behind.
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return failure(error);
    return outcome::success();
  }

 private:
  static quorvella_base::Outcome<void, std::string> failure(GError* error) {
    std::string text = error != nullptr ? error->message : "couldn't open it";
    g_clear_error(&error);
    return outcome::failure(std::move(text));
  }
};

}  // namespace

std::shared_ptr<Opener> system_opener() { return std::make_shared<GioOpener>(); }

}  // namespace quorvella_app::platform
