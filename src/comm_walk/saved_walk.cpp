/*
 * Saves a finished contact graph as JSON and reads it back, and holds the head, field check and
 * file saving that the timeline cache uses too. On reading, the large lists go element by element
 * into GraphParts, whose take() checks them against each other and builds the graph. A file of the
 * older layout carries message records instead, and its graph is computed again from them. Content
 * that breaks a rule is refused by throwing json::ReadFailure inside the read.
 */
#include "src/comm_walk/saved_walk.hpp"

#include <algorithm>
#include <system_error>

#include "lib/json/json.hpp"
#include "lib/platform/folders.hpp"

namespace halvoren::comm_walk {
namespace fs = std::filesystem;

// Counts each listed name separately and stops at its second sighting: with the name "a" and
// members a, b, a the answer is true at the third member. A repeated member that is not listed
// does not count, and a value that is no object gives false.
bool has_doubled_member(const json::Value& v, std::initializer_list<std::string_view> names) {
  if (v.kind != json::Kind::Object) return false;
  for (std::string_view n : names) {
    int seen = 0;
    for (const auto& m : v.members)
      if (m.first == n && ++seen > 1) return true;
  }
  return false;
}

// Adds its members to an object the caller has already begun and leaves that object open for the
// caller's own members.
void write_saved_head(json::Writer& w, const SavedHead& h) {
  w.key("format_version").u64(h.format_version);
  w.key("fingerprint");
  checkpoints::write_fingerprint(w, h.fingerprint);
  w.key("source_path").string(h.source_path);
  w.key("updated_at_ms").u64(h.updated_at_ms);
}

SavedHead read_saved_head(const json::Fields& f) {
  SavedHead h;
  // A missing or null version reads as 0 instead of failing, so the version test can decide about
  // such a file. The other three head members are required, and their absence throws.
  const json::Value* version = f.get("format_version");
  h.format_version = version && !version->is_null()
                         ? static_cast<std::uint32_t>(json::ok_or_throw(json::to_u64(*version, UINT32_MAX)))
                         : 0;
  auto fp = checkpoints::deserialize_evidence_fingerprint(*json::ok_or_throw(f.need("fingerprint")));
  if (!fp) throw json::ReadFailure{fp.error()};
  h.fingerprint = std::move(*fp);
  h.source_path = json::ok_or_throw(json::to_string(*json::ok_or_throw(f.need("source_path"))));
  h.updated_at_ms = json::ok_or_throw(json::to_u64(*json::ok_or_throw(f.need("updated_at_ms"))));
  return h;
}

std::expected<void, std::string> save_saved_record(
    const std::optional<fs::path>& path, const std::function<std::expected<void, std::string>(StreamedWriter&)>& write) {
  // Tested before `path`, so a missing cache folder is reported under its own message even when
  // `path` is empty too.
  if (!checkpoints::comm_map_cache_dir()) return std::unexpected(std::string("LOCALAPPDATA not set"));
  if (!path) return std::unexpected(std::string("cannot derive cache path"));
  // The folder has to exist before the writer opens a file in it.
  if (auto made = platform::ensure_private_dir(path->parent_path()); !made) return std::unexpected(made.error());
  auto file = platform::AtomicFileWriter::open(*path);
  if (!file) return std::unexpected(file.error());
  StreamedWriter out(std::move(*file));
  // A failed write returns here, so finish() is reached only with the whole record written.
  if (auto w = write(out); !w) return w;
  return out.finish();
}

namespace {

// The cache's members in their order; `flush` after each element of the
// graph's lists.
template <class Flush>
std::expected<void, std::string> write_comm_map_cache(json::Writer& w, const CommMapCache& c, Flush flush) {
  // max_total and max_weight are not written; take() works them out again from the nodes and
  // edges.
  const CommMapGraph& g = c.graph;
  w.begin_object();
  write_saved_head(w, {c.format_version, c.fingerprint, c.source_path, c.updated_at_ms});
  w.key("records").u64(c.records);
  w.key("messages_mapped").u64(g.messages_mapped);
  w.key("nodes").begin_array();
  for (const CommMapNode& n : g.nodes) {
    w.begin_object();
    w.key("key").string(n.key);
    w.key("display").string(n.display);
    w.key("total").u64(n.total);
    w.key("sent").u64(n.sent);
    w.key("received").u64(n.received);
    w.key("x").f32(n.x);
    w.key("y").f32(n.y);
    w.end_object();
  }
  w.end_array();
  w.key("edges").begin_array();
  for (const CommMapEdge& e : g.edges) {
    w.begin_object();
    w.key("a").u64(e.a);
    w.key("b").u64(e.b);
    w.key("weight").u64(e.weight);
    w.end_object();
  }
  w.end_array();
  // The lists per contact are flattened into one, each message carrying its contact's index: two
  // messages of node 0 and one of node 1 give 0, 0, 1. Reading appends them in file order, so
  // every contact's newest-first order survives.
  w.key("contact_messages").begin_array();
  for (std::size_t node = 0; node < g.contact_messages.size(); ++node)
    for (const CommMapMessage& m : g.contact_messages[node]) {
      w.begin_object();
      w.key("node").u64(node);
      w.key("from_display").string(m.from_display);
      w.key("subject").string(m.subject);
      w.key("date_filetime").i64(m.date_filetime);
      // Flushing happens per message only. By the reader's limits nodes and edges stop at 60 and
      // 1,770, while messages can reach 60 * 500 = 30,000.
      w.end_object();
      if (auto f = flush(); !f) return f;
    }
  w.end_array();
  w.key("skipped_folders").begin_array();
  for (const auto& s : c.skipped_folders) w.string(s);
  w.end_array();
  w.end_object();
  return {};
}

// One record of the older layout: its four fields by name, or by position
// in a record written as an array of its values.
void read_older_record(const json::Value& m, MetaList& records) {
  // The order here is the array layout too: position k of an array record is the field named
  // kNames[k].
  static constexpr std::string_view kNames[] = {"from_display", "to_display", "subject", "date_filetime"};
  const json::Value* f[4] = {};
  if (m.kind == json::Kind::Object) {
    for (const auto& [name, value] : m.members)
      for (int k = 0; k < 4; ++k)
        if (name == kNames[k]) f[k] = &value;
  } else if (m.kind == json::Kind::Array && m.items.size() <= 4) {
    // A shorter array passes this far and fails below: three items leave f[3] unset, which reports
    // date_filetime as missing.
    for (std::size_t k = 0; k < m.items.size(); ++k) f[k] = &m.items[k];
  } else {
    throw json::ReadFailure{{"a record is neither an object nor an array of four values"}};
  }
  for (int k = 0; k < 4; ++k)
    if (!f[k] || f[k]->is_null()) throw json::ReadFailure{{"missing field " + std::string(kNames[k])}};
  // The kinds are checked first because the texts are then read straight from the values. The list
  // copies them, so nothing points into `m` after the call.
  for (int k = 0; k < 3; ++k)
    if (f[k]->kind != json::Kind::String) throw json::ReadFailure{{"expected a string"}};
  records.add(f[0]->text, f[1]->text, f[2]->text, json::ok_or_throw(json::to_i64(*f[3])));
}

std::string need_string(const json::Fields& f, std::string_view name) {
  return json::ok_or_throw(json::to_string(*json::ok_or_throw(f.need(name))));
}
std::uint64_t need_u64(const json::Fields& f, std::string_view name) {
  return json::ok_or_throw(json::to_u64(*json::ok_or_throw(f.need(name))));
}
float need_position(const json::Fields& f, std::string_view name) {
  const float v = json::ok_or_throw(json::to_f32(*json::ok_or_throw(f.need(name))));
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // as well.
  if (!(v >= 0.0f && v <= 1.0f)) throw json::ReadFailure{{"a contact placed outside the unit square"}};
  return v;
}

// The graph's three lists as they stream in, each refused as soon as it
// holds more than a graph keeps.
struct GraphParts {
  // Only sizes and field types can be checked while streaming; indices wait for take(), when the
  // number of contacts is final.
  std::vector<CommMapNode> nodes;
  std::vector<CommMapEdge> edges;
  std::vector<std::pair<std::uint64_t, CommMapMessage>> messages;  // contact, message

  void node(const json::Value& v) {
    // The limit is tested before the element is parsed, so an overlong list cannot grow the vector
    // past it.
    if (nodes.size() >= kMaxNodes) throw json::ReadFailure{{"more contacts than a graph keeps"}};
    auto f = json::ok_or_throw(json::Fields::of(v, {"key", "display", "total", "sent", "received", "x", "y"}));
    CommMapNode n;
    n.key = need_string(f, "key");
    n.display = need_string(f, "display");
    n.total = need_u64(f, "total");
    n.sent = need_u64(f, "sent");
    n.received = need_u64(f, "received");
    n.x = need_position(f, "x");
    n.y = need_position(f, "y");
    nodes.push_back(std::move(n));
  }
  void edge(const json::Value& v) {
    // One edge per unordered pair of contacts: 60 * 59 / 2 = 1,770.
    if (edges.size() >= kMaxNodes * (kMaxNodes - 1) / 2)
      throw json::ReadFailure{{"more connections than a graph keeps"}};
    auto f = json::ok_or_throw(json::Fields::of(v, {"a", "b", "weight"}));
    edges.push_back({need_u64(f, "a"), need_u64(f, "b"), need_u64(f, "weight")});
  }
  void message(const json::Value& v) {
    // This bounds the total over all contacts; the limit of 500 for a single contact is applied in
    // take().
    if (messages.size() >= kMaxNodes * kMaxContactMessages)
      throw json::ReadFailure{{"more messages than a graph keeps"}};
    auto f = json::ok_or_throw(json::Fields::of(v, {"node", "from_display", "subject", "date_filetime"}));
    const std::uint64_t node = need_u64(f, "node");
    messages.push_back({node,
                        {need_string(f, "from_display"), need_string(f, "subject"),
                         json::ok_or_throw(json::to_i64(*json::ok_or_throw(f.need("date_filetime"))))}});
  }

  // The graph, when every connection and message names a contact, each
  // connection joins two different ones (the lower first), no contact key
  // is given twice and no contact lists more than its newest 500.
  CommMapGraph take(std::uint64_t messages_mapped) {
    // Moves the collected lists out, so it can be called only once per GraphParts.
    CommMapGraph g;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (nodes[j].key == nodes[i].key) throw json::ReadFailure{{"a contact given twice"}};
    // a < b and b < size together also bound `a`, and rule out a contact joined to itself.
    for (const CommMapEdge& e : edges)
      if (!(e.a < e.b && e.b < nodes.size())) throw json::ReadFailure{{"a connection beyond the contacts"}};
    // Sized by contacts, not by messages, so a contact without messages still has its empty list
    // at the same index.
    g.contact_messages.resize(nodes.size());
    for (auto& [node, m] : messages) {
      // The index comes from the file and must be checked before it selects a list.
      if (node >= nodes.size()) throw json::ReadFailure{{"a message of no contact"}};
      auto& list = g.contact_messages[node];
      if (list.size() >= kMaxContactMessages) throw json::ReadFailure{{"a contact lists too many messages"}};
      list.push_back(std::move(m));
    }
    // Moved only now, since the checks above still need nodes.size().
    g.nodes = std::move(nodes);
    g.edges = std::move(edges);
    g.messages_mapped = messages_mapped;
    // Both maxima start at 0 and stay there for a graph without nodes or edges.
    for (const auto& n : g.nodes) g.max_total = std::max(g.max_total, n.total);
    for (const auto& e : g.edges) g.max_weight = std::max(g.max_weight, e.weight);
    return g;
  }
};

template <class Input>
std::optional<CommMapCache> read_walk(Input&& input) {
  // Both collectors are filled through the callbacks below, which hold references to them; the
  // version decides afterwards which one is used.
  GraphParts parts;
  MetaList older;  // the records of a walk saved in the older layout
  // The numbers equal each name's zero-based place in the member list below, such as 6 for "nodes"
  // and 10 for "metas". Inserting a member there shifts them.
  const StreamedArray arrays[] = {
      {"nodes", 6, [&](const json::Value& v) { parts.node(v); }, true},
      {"edges", 7, [&](const json::Value& v) { parts.edge(v); }, true},
      {"contact_messages", 8, [&](const json::Value& v) { parts.message(v); }, true},
      {"metas", 10, [&](const json::Value& v) { read_older_record(v, older); }, true},
  };
  return read_saved_streamed<CommMapCache>(
      std::forward<Input>(input), arrays,
      // Every member in its written order; the older layout's records last
      // (never written now).
      {"format_version", "fingerprint", "source_path", "updated_at_ms", "records", "messages_mapped", "nodes", "edges",
       "contact_messages", "skipped_folders", "metas"},
      [&](const json::Fields& f, CommMapCache& c) {
        // A file of a version not read is deleted by its loader, whatever
        // it holds.
        if (c.format_version < kOldestCommMapCacheVersion || c.format_version > kCommMapCacheVersion) return;
        if (c.format_version < kCommMapCacheVersion) {
          // Tests only that the list is present and is an array; its records have already gone to
          // `older`. An empty list is therefore accepted, a missing one is not.
          json::ok_or_throw(json::to_array(*json::ok_or_throw(f.need("metas"))));
          c.records = older.size();
          c.graph = build_comm_map(older);
          return;
        }
        // Without this, a file lacking one of the lists would pass as a graph with that list
        // empty.
        for (std::string_view list : {"nodes", "edges", "contact_messages"})
          json::ok_or_throw(json::to_array(*json::ok_or_throw(f.need(list))));
        // Taken from the file, as the current layout holds no records to count.
        c.records = need_u64(f, "records");
        c.graph = parts.take(need_u64(f, "messages_mapped"));
      });
}

}  // namespace

std::string serialize_comm_map_cache(const CommMapCache& c) {
  // The flush for text in memory does nothing and cannot fail, so the writer's result carries no
  // information here.
  json::Writer w;
  (void)write_comm_map_cache(w, c, []() -> std::expected<void, std::string> { return {}; });
  return w.take();
}

std::optional<CommMapCache> parse_comm_map_cache(std::string_view text) { return read_walk(text); }
std::optional<CommMapCache> read_comm_map_cache(std::istream& in) { return read_walk(in); }

// Accepts a range of versions, as older files can still be turned into a graph; the timeline cache
// passes only its current one.
std::optional<CommMapCache> load_comm_map_cache(const checkpoints::EvidenceFingerprint& current) {
  return load_saved_record<CommMapCache>(
      checkpoints::comm_map_cache_path(current), [](std::istream& in) { return read_comm_map_cache(in); },
      kCommMapCacheVersion, current, kOldestCommMapCacheVersion);
}

// The path comes from the cache's own fingerprint, so the file is found again only through an
// equivalent fingerprint.
std::expected<void, std::string> save_comm_map_cache(const CommMapCache& cache) {
  return save_saved_record(checkpoints::comm_map_cache_path(cache.fingerprint), [&](StreamedWriter& out) {
    return write_comm_map_cache(out.json(), cache, [&] { return out.flush_if_large(); });
  });
}

void discard_comm_map_cache(const checkpoints::EvidenceFingerprint& current) {
  const auto path = checkpoints::comm_map_cache_path(current);
  if (!path) return;
  // The error code form keeps a failed removal from throwing; the result is dropped, and a file
  // that is not there counts as no error.
  std::error_code ec;
  fs::remove(*path, ec);
}

}  // namespace halvoren::comm_walk
