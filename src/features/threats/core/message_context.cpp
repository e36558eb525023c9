/*
 * Builds the label and value rows that describe one message, and the text those rows are drawn
 * with. A job opens its own source, the reader there picks the row builder by the kind of source,
 * and the finished rows are sent back in one result. Labels and fixed notices stay in English
 * inside the rows; the two display functions at the end recognise them by comparing text and
 * translate them when drawn. A change to a constant or to the "Body (" frame must therefore keep
 * both sides in step.
 */
#include "src/features/threats/core/message_context.hpp"

#include "lib/codepage/codepage.hpp"
#include "lib/mapi/sender.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/bodies/html_text.hpp"
#include "src/bodies/message_body.hpp"
#include "src/features/threats/core/scan_job.hpp"
#include "src/loose/email_list.hpp"
#include "src/loose/loose_notes.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::threats {

namespace prop = mapi::prop;
using uicore::translatable;

namespace {

constexpr std::string_view kHtmlRendered = translatable("HTML (rendered to text)");
constexpr std::string_view kPlainText = translatable("Plain text");
constexpr std::string_view kNoBody = translatable("(no body)");
constexpr std::string_view kUndecodable = translatable("(body present but could not be decoded - not an empty message)");
constexpr std::string_view kNoSubject = translatable("(no subject)");
constexpr std::string_view kNotRecorded = translatable("(not recorded)");
constexpr std::string_view kNoReadableBody = translatable("(no readable body)");
constexpr std::string_view kNotReopened = translatable(
    "This message could not be re-opened, so no preview is shown. That is not a finding that it is empty.");
constexpr std::string_view kPlainUnavailable = translatable("Plain-text body unavailable");
constexpr std::string_view kMoreNotShown = translatable("{head}\n[... {p0} more characters not shown here.]");
// The notices that can stand as a row's value and are translated when drawn, found by equality.
// The body kinds are missing here because they travel in the label, and the note about a cut body
// because it is translated when it is filled in.
constexpr std::string_view kNotices[] = {kNoSubject, kNotRecorded, kNoReadableBody, kNotReopened, kPlainUnavailable};

// The limit counts characters while substr counts bytes, so the character limit is turned into a
// byte length first.
std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, uicore::utf8_prefix_bytes(text, n)));
}

}  // namespace

std::string prop_text_or_empty(const bodies::MessagePropertySource& props, std::uint16_t id) {
  const std::string* t = props.text(id);
  return t ? *t : std::string();
}

// Tries the sources in order of preference and returns at the first that serves: a plain body
// worth showing, the HTML property, the rendered body, and last a very short plain body. An HTML
// property held as text or bytes ends the search even if it renders to nothing.
ContextBody message_body_text(const bodies::MessagePropertySource& props) {
  std::optional<std::string> short_plain;
  if (const std::string* body = props.text(prop::kBody)) {
    // Markup stored in the plain-text property is rendered and labelled as HTML, so tags are not
    // shown as if they were the message's words.
    if (bodies::looks_like_html(*body))
      return {bodies::html_to_text(*body, bodies::kRenderedBodyWidth), std::string(kHtmlRendered)};
    // Fewer than three characters after trimming is too little to prefer over the other forms:
    // "ok" is set aside in short_plain and used only if neither HTML nor a rendered body is there.
    if (uicore::utf8_char_count(uicore::trim_unicode(*body)) >= 3) return {*body, std::string(kPlainText)};
    short_plain = *body;
  }
  if (const bodies::MessageProperty* html = props.find(prop::kHtml);
      html && (html->kind == bodies::MessagePropertyKind::Text || html->kind == bodies::MessagePropertyKind::Bytes))
    return {bodies::html_to_text(html_body_text(props), bodies::kRenderedBodyWidth), std::string(kHtmlRendered)};
  if (auto rendered = bodies::rendered_body_text(props); rendered && !bodies::is_blank_text(rendered->text))
    return {rendered->text, rendered->source_label};
  // Nothing better was found, so the short text is returned as stored, without the trimming used
  // to measure it.
  if (short_plain && !short_plain->empty()) return {*short_plain, std::string(kPlainText)};
  // A plain-text body stored as text with no characters is an empty body,
  // not one that could not be decoded.
  const bool undecoded = (props.find(prop::kBody) && !short_plain) || props.find(prop::kHtml) ||
                         props.find(prop::kRtfCompressed);
  // Any short_plain that reaches this line is the empty string, since one with characters has
  // returned above.
  if (!undecoded && short_plain) return {std::string(), std::string(kPlainText)};
  return {std::string(), std::string(undecoded ? kUndecodable : kNoBody)};
}

// The limit is inclusive: 4,000 characters come back whole, while 4,500 give the first 4,000 and a
// note with p0 = 500.
std::string context_body_value(std::string_view text) {
  if (bodies::is_blank_text(text)) return std::string(kNoReadableBody);
  const std::size_t n = uicore::utf8_char_count(text);
  if (n <= kContextBodyLimit) return std::string(text);
  return uicore::translate_fill(kMoreNotShown, {{"head", first_chars(text, kContextBodyLimit)},
                                                {"p0", std::to_string(n - kContextBodyLimit)}});
}

ContextRows store_context_rows(const reading_pane::MessageSource& m, std::string_view zone) {
  const auto& p = m.props;
  ContextRows rows;
  // The test for an empty subject comes after the cleaning, so a subject that cleaning reduces to
  // nothing gets the notice as well.
  std::string subject = codepage::clean_subject(prop_text_or_empty(p, prop::kSubject));
  rows.emplace_back("Subject", subject.empty() ? std::string(kNoSubject) : std::move(subject));
  const std::string name = prop_text_or_empty(p, prop::kSenderName);
  // The sender's address as every view chooses it (an SMTP address, or an
  // e-mail address that is an internet one).
  const std::string address = mapi::sender_address([&](std::uint16_t id) -> std::optional<std::string> {
                                // Turns the null pointer of a missing property into an empty
                                // optional, the form the shared chooser asks for.
                                if (const std::string* t = p.text(id)) return *t;
                                return std::nullopt;
                              }).value_or("");
  // Every mailbox of the transport headers' From when it names more than one.
  std::string from = m.from_all.size() > 1                 ? loose::format_senders(m.from_all)
                     : !name.empty() && !address.empty() ? name + " <" + address + ">"
                     : !name.empty()                     ? name
                     : !address.empty()                  ? address
                                                         : std::string(kNotRecorded);
  // With no more than one mailbox the value falls back in steps: name with address, name alone,
  // address alone, then the notice.
  rows.emplace_back("From", std::move(from));
  const std::string to = prop_text_or_empty(p, prop::kDisplayTo);
  rows.emplace_back("To", to.empty() ? std::string(kNotRecorded) : to);
  // Without a time-typed value the row is left out, unlike the rows above, which carry a notice
  // instead.
  if (const bodies::MessageProperty* t = p.find(prop::kMessageDeliveryTime);
      t && t->kind == bodies::MessagePropertyKind::Time)
    rows.emplace_back("Received", uicore::format_filetime_display(t->integer, zone));
  const ContextBody body = message_body_text(p);
  // The kind is put into the label in English, as in "Body (Plain text)"; context_label_display
  // takes it out again to translate it.
  rows.emplace_back("Body (" + body.label + ")", context_body_value(body.text));
  return rows;
}

// Missing text is passed on as an empty string here, without the notices a store's message gets;
// only a missing plain body has one.
ContextRows loose_context_rows(const reading_pane::MessageSource& m) {
  const auto& p = m.props;
  ContextRows rows;
  rows.emplace_back("Subject", prop_text_or_empty(p, prop::kSubject));
  std::string address = prop_text_or_empty(p, prop::kSenderSmtpAddress);
  if (address.empty()) address = prop_text_or_empty(p, prop::kSenderEmailAddress);
  // Every mailbox of the From header when it names more than one.
  rows.emplace_back("From", m.from_all.size() > 1
                                ? loose::format_senders(m.from_all)
                                : loose::format_person(prop_text_or_empty(p, prop::kSenderName), address));
  std::vector<loose::AddressEntry> people;
  // A recipient stored without a kind counts as kind 1 and is listed; those of another kind are
  // left out.
  if (m.recipients)
    for (const auto& r : *m.recipients)
      if (r.kind.value_or(1) == 1) people.push_back({r.name, r.address});
  rows.emplace_back("To", loose::format_people(people));
  const std::string* plain = p.text(prop::kBody);
  // The notice passes through the same cut but is far shorter than the limit, so it stays whole
  // and still matches kNotices. A stored but empty body gives an empty excerpt, not the notice.
  rows.emplace_back("Body excerpt", first_chars(plain ? std::string_view(*plain) : kPlainUnavailable,
                                                kLooseExcerptLimit));
  return rows;
}

ContextRows read_context_rows(evidence::EvidenceSource& source, std::uint64_t node_id, std::string_view zone) {
  const bool store = source.kind() == evidence::SourceKind::PstStore;
  auto m = source.open_message_listing(node_id);
  if (!m) {
    // The empty label is returned as it is by context_label_display, so the notice stands alone.
    if (store) return {{"", std::string(kNotReopened)}};
    return {{"Message unavailable", evidence::evidence_error_text(m.error())}};
  }
  return store ? store_context_rows(*m, zone) : loose_context_rows(*m);
}

std::string context_label_display(std::string_view label) {
  if (label == "To" || label.empty()) return std::string(label);
  // The frame is six characters before the kind and one after it. "Body (Plain text)" has 17, so
  // substr(6, 10) yields "Plain text". Both tests passing means at least seven characters, so the
  // length cannot go below zero.
  if (label.starts_with("Body (") && label.ends_with(")"))
    return "Body (" + std::string(uicore::translate(label.substr(6, label.size() - 7))) + ")";
  return std::string(uicore::translate(label));
}

std::string context_value_display(std::string_view value) {
  for (std::string_view n : kNotices)
    if (value == n) return std::string(uicore::translate(n));
  return std::string(value);
}

platform::Job<ContextReady> start_message_context(shell::JobBoard& board, ContextRequest rq,
                                                  std::function<void()> repaint) {
  // Copied out first, because rq is moved into the job's closure in the same call that needs the
  // number.
  const std::uint64_t generation = rq.generation;
  return board.start<ContextReady>(
      std::string(kFeature), std::string(kContextJobName), generation,
      [rq = std::move(rq), repaint = std::move(repaint)](auto& tx, const platform::CancelFlag&) {
        // The rows begin as none and stay so when there is no opener or it fails. The result is
        // sent all the same, with the finding and request numbers that tell the receiver which
        // selection it answers.
        ContextReady out{rq.finding, rq.request, std::nullopt};
        if (rq.opener)
          if (auto source = rq.opener())
            out.rows = read_context_rows(**source, rq.node_id, uicore::display_timezone_setting());
        // Sent before the repaint is asked for, so the frame that follows can find the result.
        tx.send(std::move(out));
        if (repaint) repaint();
      });
}

}  // namespace halvoren::threats
