/*
 * Drives the About window's two background exchanges, the update check and the feature request, as
 * changes to one AboutState. Starting either sets a busy flag and stores a receiver;
 * collect_about_results has to be called repeatedly to take the answer, clear the flag and store
 * the outcome. A feature request takes an extra step: submit_request builds the post, and
 * confirm_request hands that same post to the worker. The workers get copies of what they need and
 * do not touch the state.
 */
#include "src/features/about/core/about_model.hpp"

#include <algorithm>

#include "lib/platform/product.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::about {

Product this_product() { return {product::kProductDisplayName, product::kProductId, product::kProductVersion}; }

AboutState new_about_state() {
  AboutState s;
  s.settings = uicore::load_shared_settings();
  return s;
}

bool collect_about_results(AboutState& s) {
  // A check that ends without an answer gives the default UpdateResult, so checking is cleared in
  // that case too.
  if (auto r = poll_one_result(s.update_rx, uicore::UpdateResult{})) {
    s.update_result = std::move(*r);
    s.checking = false;
    // There is no self-update here: say so once for every newer version found.
    if (s.update_result->status == uicore::UpdateStatus::Available)
      uicore::append_ui_diagnostics(uicore::kAutoUpdateRefusedLine);
  }
  if (auto r = poll_one_result(s.request_rx, uicore::Delivery::NotDelivered)) {
    s.sending = false;
    s.request_status = *r == uicore::Delivery::Delivered ? RequestStatus::Delivered : RequestStatus::NotDelivered;
    // The typed address and text are dropped only once delivered; after a failure they stay for
    // another try.
    if (*r == uicore::Delivery::Delivered) {
      s.request_email.clear();
      s.request_text.clear();
    }
  }
  return s.checking || s.sending;
}

bool can_check_for_updates(const AboutState& s) { return !s.checking && !s.settings.update_base_url.empty(); }

void start_update_check(AboutState& s, const Product& product, const Services& services) {
  // Tested again here, not just by the button: a second start would replace update_rx and lose the
  // running check's answer.
  if (!can_check_for_updates(s)) return;
  s.checking = true;
  s.update_rx = start_one_result<uicore::UpdateResult>(
      services.jobs, std::string(uicore::translatable("Checking for updates")),
      [id = product.id, version = product.version, settings = s.settings, run = services.curl] {
        return uicore::check_for_update(id, version, settings, run);
      },
      services.wake);
}

void set_check_updates_weekly(AboutState& s, bool on) {
  s.settings.check_updates_weekly = on;
  (void)uicore::save_shared_settings(s.settings);  // a failed save keeps the choice for this run
}

bool can_open_downloads_page(const AboutState& s) { return !s.settings.downloads_page_url.empty(); }

void open_downloads_page(AboutState& s) {
  if (!can_open_downloads_page(s)) return;
  auto r = platform::open_address_in_browser(s.settings.downloads_page_url);
  if (r) s.page_error.reset();
  else s.page_error = uicore::translate_fill("Could not open the downloads page: {e}", {{"e", r.error().text}});
}

void open_request_form(AboutState& s) {
  s.request_form_open = true;
  s.request_status = RequestStatus::None;
}

bool can_submit_request(const AboutState& s) {
  return !s.sending && !uicore::trim_unicode(s.request_text).empty() && !s.settings.support_url.empty();
}

// The post is built once, from the text as it stands now; later edits to the form do not change
// what confirm_request sends.
void submit_request(AboutState& s, const Product& product) {
  if (!can_submit_request(s)) return;
  s.request_confirm = uicore::PreparedPost{
      uicore::support_endpoint(s.settings),
      uicore::feature_request_body(product.id, product.version, s.request_email, s.request_text)};
}

void confirm_request(AboutState& s, const Product& product, const Services& services) {
  if (!s.request_confirm || s.sending) return;
  uicore::PreparedPost post = std::move(*s.request_confirm);
  // Moving the post out leaves the optional engaged, so it is reset to close the confirmation and
  // keep an emptied post from being sent again.
  s.request_confirm.reset();
  s.sending = true;
  s.request_status = RequestStatus::None;
  s.request_rx = start_one_result<uicore::Delivery>(
      services.jobs, std::string(uicore::translatable("Sending the feature request")),
      [post = std::move(post), id = product.id, version = product.version, ca = s.settings.support_ca_file,
       run = services.curl] { return uicore::send_feature_request(post, id, version, ca, run); },
      services.wake);
}

void back_from_confirmation(AboutState& s) { s.request_confirm.reset(); }

// The typed text stays, and so does a request already on its way: sending and request_rx are left
// for collect_about_results to finish.
void cancel_request_form(AboutState& s) {
  s.request_form_open = false;
  s.request_status = RequestStatus::None;
  s.request_confirm.reset();
}

// A screen 1080 high gives 1020 here and 920 for the scroll area; one 400 high gives 360 and 260.
float about_max_height(float screen_height) { return std::max(screen_height - 60.0f, 360.0f); }
float about_scroll_max_height(float screen_height) { return std::max(about_max_height(screen_height) - 100.0f, 200.0f); }

}  // namespace halvoren::about
