#pragma once
// The evidence open in the main window, whatever its kind: one context
// owns the opened evidence, its hash job, its custody binding and its
// generation, and offers the one source interface (evidence_source.hpp)
// that every feature reads it through.
//
// Every way of choosing evidence ends in `open`: it closes what was open
// (its jobs are cancelled, its custody log is sealed after its last line),
// starts a new generation and routes the path. The two sides' state of
// the open evidence is the evidence model's (`browser::OpenEvidence`,
// `loose::LooseSession`, src/evidence/model); the context holds both and
// runs their per-frame steps; the panes draw from them. Workers never
// read that state: they take `source_opener()` (or `worker_handle()` /
// `reopen_checked()`) and read through a handle of their own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/uicore/local_text.hpp"

#include "src/evidence/context/evidence_source.hpp"
#include "src/evidence/evidence_error.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/evidence/model/open_evidence.hpp"

namespace halvoren::shell {
class JobBoard;
}
namespace halvoren::marks {
struct MarksHub;
struct MarkStore;
struct LooseMarkStore;
}  // namespace halvoren::marks

namespace halvoren::evidence {

class CustodySink;

class EvidenceContext {
 public:
  EvidenceContext();
  EvidenceContext(const EvidenceContext&) = delete;
  EvidenceContext& operator=(const EvidenceContext&) = delete;

  // The run's job board (every job of the open evidence runs there; tests
  // make one too) and custody sink (null: none), and what workers call to
  // ask the window for a frame.
  void set_job_board(shell::JobBoard* jobs);
  void set_custody(CustodySink* custody);
  void set_repaint(std::function<void()> repaint);
  // Dates of the loose lists (the display zone of the settings).
  void set_date_text(loose::DateTextFn date_text);

  // A reason to refuse opening evidence now (none: opening is allowed),
  // added by a feature whose work must not meet open evidence.
  using OpenGate = std::function<std::optional<uicore::LocalText>()>;
  void add_open_gate(OpenGate gate);
  // The first gate's refusal, or none. Both forms of `open` ask it first:
  // refused, they change nothing (what is open stays open).
  std::optional<uicore::LocalText> open_refused() const;

  // Closes the open evidence and opens `path` by its route: a folder waits
  // for the "Scan how?" answer, a PST or OST opens on a worker, an OLM
  // archive is listed, one .msg or .eml is read and parsed once; anything
  // else is refused with the unsupported-type error.
  browser::EvidenceRoute open(const std::filesystem::path& path);
  // The same with the path's route already taken (browser::route_evidence_path):
  // the path is not routed, nor its first bytes read, again.
  void open(const std::filesystem::path& path, const browser::EvidenceRoute& route);
  // Closes the open evidence (its jobs are cancelled, late results dropped).
  void close();

  // Per frame, UI thread. The store side: the open's result, the hash
  // (which binds the custody log), the index, the next rows. The loose side:
  // scan events and finished jobs, and the custody binding once the
  // source's key is known. Each returns whether another frame is wanted.
  bool update_store();
  bool update_loose();

  // Which open this is: one number per open across the run, the
  // generation of its jobs and custody lines.
  std::uint64_t generation() const { return store_.generation; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  // What is open and readable now (none while it opens, when it failed, or
  // while a folder waits for its scan to be chosen).
  std::optional<SourceKind> kind() const;
  // The evidence key: a file's SHA-256 (PST/OST, OLM archive, single
  // message), a folder's manifest SHA-256; none until known.
  std::optional<std::string> sha256() const;
  // The custody log is bound to this evidence.
  bool custody_bound() const;
  // A PST or OST store is open and readable: the store reader opened it
  // over the opened file (a file only the newer-layout OST reader opened is
  // not). The one answer for every feature that acts on an open store.
  bool store_open() const;
  // A folder of loose messages or an OLM archive is open: its listing is
  // there (it may still be scanning). The one answer for every feature
  // that acts on an open loose folder.
  bool loose_folder_open() const;
  // A PST or OST file is open and readable by either reader: the store
  // reader or the newer-layout OST reader.
  bool archive_open() const;

  // The run's marks (src/marks/marks_hub.hpp): the marks feature gives its
  // hub when it registers; none while the program has no marks. Every
  // feature that marks or reads marks asks here.
  void set_marks(marks::MarksHub* hub) { marks_ = hub; }
  marks::MarksHub* marks() const { return marks_; }
  // The open archive's mark store when the hub's open store is bound to the
  // store open now (none: no marks, nothing open, or another archive's).
  marks::MarkStore* store_marks() const;
  // The open loose source's mark store (none: no marks or no loose source).
  marks::LooseMarkStore* loose_marks() const;

  // The evidence model's state of this evidence (the panes draw it).
  browser::OpenEvidence& store() { return store_; }
  const browser::OpenEvidence& store() const { return store_; }
  loose::LooseSession& loose() { return loose_; }
  const loose::LooseSession& loose() const { return loose_; }

  // The one source interface for workers: each call of the opener makes a
  // source of its own on the calling thread. Empty while nothing readable
  // is open. A loose source lists what the listing had found when the
  // opener was made.
  SourceOpener source_opener() const;
  // The same for a file of the newer OST layout that only that layout's own
  // reader opened (kind() is then none, and source_opener() empty: the
  // features that read the store do not read it); empty otherwise.
  SourceOpener newer_ost_opener() const;
  // A second read-only handle of the opened file (a duplicate of the
  // context's descriptor; read it with pread, close it when done). A loose
  // folder has no one file: CannotOpen.
  std::expected<int, EvidenceError> worker_handle() const;
  // The path opened again, refused with "The evidence file changed while it
  // was open." when it is no longer the file opened first.
  std::expected<int, EvidenceError> reopen_checked() const;
  // The opened file (none for a loose folder or before it opened).
  std::shared_ptr<const EvidenceFile> file() const;

 private:
  // The loose source, its jobs and file, and its binding state go.
  void drop_loose_side();
  void bind_loose_custody();
  void check_loose_file();

  shell::JobBoard* jobs_ = nullptr;
  CustodySink* custody_ = nullptr;
  marks::MarksHub* marks_ = nullptr;
  std::vector<OpenGate> open_gates_;
  std::function<void()> repaint_;
  std::optional<std::filesystem::path> path_;
  browser::OpenEvidence store_;
  loose::LooseSession loose_;
  // An OLM archive's or a single message's file, opened read-only when the
  // route is taken (a store's is the store side's).
  std::shared_ptr<EvidenceFile> loose_file_;
  bool loose_bound_ = false, loose_bind_tried_ = false, loose_checked_ = false;
};

}  // namespace halvoren::evidence
