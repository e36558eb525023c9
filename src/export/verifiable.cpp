/*
 * Builds a signed container around an exported mbox and reports the outcome as one line of text. A
 * single spec gathers the state: it gets an operator key, then the mbox, the time-stamp token when
 * there is one, and copies of the custody segments, before the builder writes it out. Trouble with
 * the time stamp only leaves a hint and the build goes on, while a failed key or a failed build
 * ends the call with its own error line.
 */
#include "src/export/verifiable.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "lib/integrity/container.hpp"
#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/export/folder_export.hpp"
#include "src/export/side_files.hpp"

namespace halvoren::exports {

namespace fs = std::filesystem;
using uicore::LocalText;
using uicore::translatable;

namespace {

// A private folder beside the output, removed at scope end.
class Staging {
 public:
  explicit Staging(const fs::path& beside) {
    std::string tmpl = (beside / ".halvoren-container-XXXXXX").string();
    // mkdtemp creates the folder and replaces the X's in tmpl in place. On failure path_ stays
    // empty, which callers must check before using path().
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~Staging() {
    // The error_code overload reports a failed removal in ec, which is ignored, instead of
    // throwing filesystem_error out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

ContainerOutcome build_verifiable_export(const ContainerInput& in, const fs::path& mbox,
                                         const std::string& mbox_sha256) {
  ContainerOutcome out;
  integrity::ContainerSpec spec =
      integrity::new_container_spec(in.session_id, in.evidence_path, in.evidence_sha256.value_or(""),
                                    integrity::kContainerProductId, std::string(kProgramVersion));
  if (auto k = integrity::generate_operator_key(spec); !k) {
    // replaces_line is still false here, so this text is appended to the export's own line.
    out.line = LocalText::key(translatable("Container signing failed: {e}"), {{"e", k.error()}});
    return out;
  }
  integrity::add_container_member(spec, mbox, "data/messages.mbox", mbox_sha256, integrity::ManifestFileKind::Mbox);

  // The time stamp comes first, and its line, so the log that is packed
  // already holds it.
  LocalText hint;
  fs::path token_path = mbox;
  // Only the last extension is replaced: "case.a.mbox" gives "case.a.mbox.tsr".
  token_path.replace_extension("mbox.tsr");
  if (in.tsa_url.empty()) {
    hint = LocalText::key(translatable("TSA timestamp skipped: {e}"), {},
                          {{"e", std::string(translatable("no time-stamp authority is set"))}});
  } else if (auto ts = integrity::request_rfc3161_digest_timestamp(mbox_sha256, in.tsa_url, in.tsa_options); !ts) {
    hint = LocalText::key(translatable("TSA timestamp skipped: {e}"), {{"e", ts.error().display()}});
  } else if (auto saved = integrity::save_timestamp_token(token_path, ts->token); !saved) {
    hint = LocalText::key(translatable("TSA save failed: {e}"), {{"e", saved.error().display()}});
  } else {
    out.token = token_path;
    // The token needs its own hash to become a member, so it is packed and logged only when it can
    // be read back.
    if (auto th = integrity::sha256_file_hex(token_path)) {
      integrity::add_container_member(spec, token_path, "data/messages.mbox.tsr", *th,
                                      integrity::ManifestFileKind::Other);
      if (in.custody)
        in.custody->record(in.generation, integrity::kActionTsaTimestamp, "data/messages.mbox.tsr",
                           fmt::format("tsa_url={} data_sha256={}", ts->tsa_url, ts->data_sha256));
    }
  }

  // Every custody line recorded so far is written, then the segments are
  // copied: the builder reads the copies, which no other thread writes.
  const fs::path folder = mbox.has_parent_path() ? mbox.parent_path() : fs::path(".");
  // Declared at function scope, not inside the block below, so that the copies still exist when
  // the container is built. A bare file name has no parent path, hence the "." above.
  Staging staging(folder);
  if (in.custody && in.evidence_sha256 && !staging.path().empty()) {
    // Flushing must come before the copying, or lines still queued, such as the time stamp's,
    // could be absent from the copies.
    in.custody->flush();
    // Each copy keeps its segment's file name: the member's name is made
    // from the segment number in it.
    std::vector<fs::path> copies;
    for (const fs::path& segment : integrity::custody_segment_paths(*in.evidence_sha256)) {
      const fs::path copy = staging.path() / segment.filename();
      std::error_code ec;
      fs::copy_file(segment, copy, ec);
      if (ec) break;
      copies.push_back(copy);
    }
    integrity::add_custody_log_members(spec, copies);
    integrity::set_container_custody(spec);
  }
  if (!hint.empty()) out.timestamp_hint = hint;
  const fs::path container = container_path(mbox);
  auto built = integrity::build_verifiable_container(spec, container);
  // Appends the time-stamp hint to success and failure lines alike, after a middle dot, and leaves
  // the line as it is when there is no hint.
  const auto with_hint = [&](LocalText line) { return hint.empty() ? line : line.then("  \u00b7  ", hint); };
  out.replaces_line = true;
  if (!built) {
    out.line = with_hint(LocalText::key(translatable("Container write failed: {e}"), {{"e", built.error()}}));
    return out;
  }
  out.container = container;
  // The container as it lies on disk, read back whole.
  const std::string sha = integrity::sha256_file_hex(container).value_or(std::string());
  // Recorded after the build because the line carries the container's own size and hash, so the
  // packed log cannot hold it. If the hash could not be read, only size_bytes is logged.
  if (in.custody)
    in.custody->record(in.generation, integrity::kActionBuildVerifiableContainer,
                       platform::sanitize_utf8(container.string()),
                       sha.empty() ? fmt::format("size_bytes={}", *built)
                                   : fmt::format("size_bytes={} sha256={}", *built, sha));
  out.line = with_hint(LocalText::key(translatable("Verifiable container: {p0} ({p1} bytes, SHA-256 {p2})"),
                                      {{"p0", container.string()}, {"p1", std::to_string(*built)}, {"p2", sha}}));
  return out;
}

}  // namespace halvoren::exports
