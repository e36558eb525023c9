#pragma once
// The About window's state and what its buttons do, without a window: the
// manual update check, the downloads page, the weekly-check choice and the
// feature-request form with its confirmation. Nothing here draws.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "lib/platform/curl_request.hpp"
#include "lib/uicore/settings.hpp"
#include "lib/uicore/support_delivery.hpp"
#include "lib/uicore/updates.hpp"
#include "src/features/about/core/one_result.hpp"

namespace halvoren::about {

// What the window is told on every call.
struct Product {
  std::string name;
  std::string id;
  std::string version;
};
// This program's name, id and version (lib/platform/product.hpp).
Product this_product();

// Everything that leaves the program goes through here (tests replace it).
struct Services {
  platform::CurlRunner curl = platform::real_curl_runner();
  std::function<void()> wake;  // repaint request from a worker
  shell::JobBoard* jobs = nullptr;
};

enum class RequestStatus : std::uint8_t { Delivered = 0, NotDelivered = 1, None = 2 };

struct AboutState {
  bool open = false;
  std::optional<ResultRx<uicore::UpdateResult>> update_rx;
  std::optional<ResultRx<uicore::Delivery>> request_rx;
  std::string request_email;
  std::string request_text;
  uicore::SharedSettings settings;
  std::optional<uicore::UpdateResult> update_result;
  RequestStatus request_status = RequestStatus::None;
  bool checking = false;
  bool sending = false;
  bool request_form_open = false;
  bool forensic_notes_requested = false;
  bool show_forensic_notes_link = true;
  // The request as it will be sent, shown for confirmation before it goes.
  std::optional<uicore::PreparedPost> request_confirm;
  // Why the downloads page could not be opened (translated), if it failed.
  std::optional<std::string> page_error;
};

// The state with settings.ini loaded; nothing running.
AboutState new_about_state();

// Takes the workers' results without waiting. An Available result writes
// the refused-self-update line to diagnostics.log once. Returns whether a
// check or a request is still running (the window keeps repainting).
bool collect_about_results(AboutState& s);

// "CHECK FOR UPDATES": enabled while no check runs and an address is set.
bool can_check_for_updates(const AboutState& s);
void start_update_check(AboutState& s, const Product& product, const Services& services);

// The weekly-check box: the choice is stored; no check is started.
void set_check_updates_weekly(AboutState& s, bool on);

// "GO TO DOWNLOAD PAGE" / "Open page instead": the downloads page in the
// browser, through the desktop opener.
bool can_open_downloads_page(const AboutState& s);
void open_downloads_page(AboutState& s);

// The feature-request form: "REQUEST A FEATURE", "SUBMIT" (prepares the
// post for confirmation), the confirmation's "SEND" (starts the worker),
// its "Back", and "Cancel".
void open_request_form(AboutState& s);
bool can_submit_request(const AboutState& s);
void submit_request(AboutState& s, const Product& product);
void confirm_request(AboutState& s, const Product& product, const Services& services);
void back_from_confirmation(AboutState& s);
void cancel_request_form(AboutState& s);

// The window's heights: at most the screen area minus 60 (at least 360),
// the scroll area that minus 100 (at least 200).
float about_max_height(float screen_height);
float about_scroll_max_height(float screen_height);

}  // namespace halvoren::about
