#pragma once
// The tests' gathering of a report message from the evidence source the
// window uses: the reading pane's view of the message for its texts, the
// header library for its origin and verdicts, the canonical EML for its
// hash, and the report's own attachment entries (streamed from the source).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lib/integrity/hashing.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/evidence/message/loading.hpp"
#include "src/mail_headers/block.hpp"
#include "src/report/report_message.hpp"
#include "src/report/report_pdf.hpp"
#include "src/report/source_attachments.hpp"

namespace halvoren::report::testing {

inline ReportMessage gather_message(evidence::EvidenceSource& source, std::uint64_t id) {
  ReportMessage m;
  auto listing = source.open_message_listing(id);
  EXPECT_TRUE(listing) << id;
  if (!listing) return m;
  const reading_pane::OpenedMessage om = reading_pane::build_opened_message(*listing, "");
  m.node_id = static_cast<std::uint32_t>(id);
  m.subject = om.subject;
  m.sender_name = om.sender_name;
  m.sender_email = om.sender_smtp.empty() ? "(no SMTP address available)" : om.sender_smtp;
  m.date = om.received;
  if (listing->recipients)
    for (const auto& r : *listing->recipients) {
      auto& list = r.kind == 2 ? m.cc : r.kind == 3 ? m.bcc : m.to;
      list.push_back({r.name, r.address});
    }
  m.body_text = om.body_text;
  m.body_is_html = om.body_kind == "HTML (rendered to text)";
  if (!om.transport_headers.empty()) {
    m.raw_headers = om.transport_headers;
    m.message_id = mail_headers::header_values(om.transport_headers, "message-id");
    m.return_path = mail_headers::header_values(om.transport_headers, "return-path");
    m.auth = mail_headers::explain_authentication(om.transport_headers);
    const auto origin = mail_headers::received_from_host(om.transport_headers);
    m.source_ip = origin.ip;
    m.source_host = origin.host;
  }
  if (auto full = source.open_message(id)) {
    const auto eml = reading_pane::canonical_eml(*full);
    m.sha256 = integrity::sha256_hex(eml.eml);
  }
  m.attachments = source_report_attachments(&source, id, *listing);
  return m;
}

// Every message of the source (folder order, row order), gathered one at a
// time as the report asks for it.
class SourceMessages : public ReportMessageSource {
 public:
  explicit SourceMessages(evidence::EvidenceSource& source) : source_(source) {
    for (std::size_t f = 0; f < source.folders().size(); ++f) {
      if (source.folders()[f].first_listing) continue;
      auto rows = source.rows(f);
      while (true) {
        auto batch = rows->next(500);
        for (const auto& r : batch.rows) ids_.push_back(r.id);
        if (batch.done || batch.rows.empty()) break;
      }
    }
  }
  std::optional<std::uint64_t> total() const override { return ids_.size(); }
  const ReportMessage* next() override {
    if (at_ >= ids_.size()) return nullptr;
    current_ = gather_message(source_, ids_[at_++]);
    subjects.push_back(current_.subject);
    senders.push_back(current_.sender_email);
    for (const auto& a : current_.attachments) attachment_names.push_back(a.name);
    return &current_;
  }
  std::size_t size() const { return ids_.size(); }
  std::vector<std::string> subjects, senders, attachment_names;

 private:
  evidence::EvidenceSource& source_;
  std::vector<std::uint64_t> ids_;
  std::size_t at_ = 0;
  ReportMessage current_;
};

}  // namespace halvoren::report::testing
