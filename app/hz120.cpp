/*
 * Hands a callback to the window, which gets WebKit's feature list from the web view, wraps it
 * behind FeatureList and walks it for one key to switch off. Each step returns a reason on failure
 * and nothing on success, so an empty optional is the good outcome throughout.
 */
#include "app/hz120.hpp"

#include <webkit2/webkit2.h>

#include <string_view>

#include <spdlog/spdlog.h>

#include "app/platform/shell.hpp"

namespace quorvella_app::hz120 {

namespace {

constexpr std::string_view missing_feature = "the 60 fps feature";

class WebKitFeatures final : public FeatureList {
 public:
  // Takes over the caller's reference to the list, which must not be null; the settings are only
  // borrowed from the view.
  WebKitFeatures(WebKitSettings* settings, WebKitFeatureList* list) : settings_(settings), list_(list) {}
  ~WebKitFeatures() override { webkit_feature_list_unref(list_); }
  // A copy would release the same list twice.
  WebKitFeatures(const WebKitFeatures&) = delete;
  WebKitFeatures& operator=(const WebKitFeatures&) = delete;

  std::size_t count() const override { return webkit_feature_list_get_length(list_); }
  std::optional<std::string> key(std::size_t index) const override {
    WebKitFeature* f = webkit_feature_list_get(list_, index);
    const char* id = f != nullptr ? webkit_feature_get_identifier(f) : nullptr;
    if (id == nullptr) return std::nullopt;
    return std::string(id);
  }
  // Call it only with an index whose key was found, since the feature isn't tested for null here.
  void disable(std::size_t index) override {
    webkit_settings_set_feature_enabled(settings_, webkit_feature_list_get(list_, index), FALSE);
  }

 private:
  WebKitSettings* settings_;
  WebKitFeatureList* list_;
};

}  // namespace

std::optional<std::string> unlock_features(FeatureList* list) {
  if (list == nullptr) return "feature list";
  for (std::size_t i = 0; i < list->count(); ++i) {
    // An entry without an identifier gives an empty optional, which never equals the key, so it is
    // passed over.
    if (list->key(i) == feature_key) {
      list->disable(i);
      return std::nullopt;
    }
  }
  return std::string(missing_feature);
}

std::optional<std::string> unlock_webview(_WebKitWebView* view) {
  if (view == nullptr) return "no webview";
  WebKitFeatureList* list = webkit_settings_get_all_features();
  if (list == nullptr) return "feature list";
  WebKitFeatures features(webkit_web_view_get_settings(view), list);
  return unlock_features(&features);
}

void unlock(platform::Window& window) {
  // The callback captures nothing, so it can run after unlock has returned.
  window.with_webview([](_WebKitWebView* view) {
    if (auto reason = unlock_webview(view)) {
      spdlog::warn("120 Hz unavailable ({}); the window runs at 60 Hz", *reason);
    } else {
      spdlog::info("120 Hz: the 60 fps page-rendering cap is off");
    }
  });
}

}  // namespace quorvella_app::hz120
