#pragma once
// Lets the page render above 60 frames a second: WebKit has a feature that holds page rendering
// near 60 fps; it is switched off for the window at start. Whether that works or not, the
// program goes on and logs the outcome.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct _WebKitWebView;

namespace quorvella_app::platform {
class Window;
}

namespace quorvella_app::hz120 {

inline constexpr std::string_view feature_key = "PreferPageRenderingUpdatesNear60FPSEnabled";

// WebKit's feature list as the switch walks it (tests give their own).
class FeatureList {
 public:
  virtual ~FeatureList() = default;
  virtual std::size_t count() const = 0;
  virtual std::optional<std::string> key(std::size_t index) const = 0;
  virtual void disable(std::size_t index) = 0;
};

// None on success, else the reason: "feature list" when there is no list, "the 60 fps feature"
// when the key isn't in it.
std::optional<std::string> unlock_features(FeatureList* list);

// The same on a real web view; "no webview" for none.
std::optional<std::string> unlock_webview(_WebKitWebView* view);

// Runs the switch on the window's web view (later, on the main thread) and logs the outcome.
void unlock(platform::Window& window);

}  // namespace quorvella_app::hz120
