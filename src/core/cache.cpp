/*
 * Reads and writes three parts of the cache's records: the tier names, where a cached value came
 * from, and the metadata kept beside an entry. The writers build compact JSON by hand. The readers
 * walk a De node tree and throw through its error helpers, so the first fault in document order is
 * the one reported. Origin and EntryMeta readers go through `visit_fields` with field tables,
 * whose order gives the index `k` each callback switches on. EntryMeta hands its key, times, ttl
 * and origin to their own readers.
 */
#include "core/cache.h"

#include "core/text.h"

namespace vela::core {

// ---------------------------------------------------------------- CacheTier

void write_json(std::string& out, CacheTier t) { json::write_str(out, name(t)); }

Doc to_doc(CacheTier t) { return Doc::str(std::string(name(t))); }

CacheTier read_cache_tier(const De& de, uint32_t i) {
  uint32_t payload = kAbsent;
  // The tag's index is cast straight to the enum, so `kCacheTierNames` must list the tiers in enum
  // order.
  auto t = static_cast<CacheTier>(read_external_tag(de, i, kCacheTierNames, de.is_msgpack(), payload));
  read_unit_payload(de, payload);
  return t;
}

Result<CacheTier, std::string> cache_tier_from_json(std::string_view text) {
  return read_json<CacheTier>(text, [](const De& de, uint32_t i) { return read_cache_tier(de.buffered(), i); });
}

// ---------------------------------------------------------------- Origin

Origin Origin::computed(std::string node_id, std::string run_id) {
  // Each factory leaves the other variants' members at their defaults. The defaulted `==` compares
  // every member, so stray values there would make equal origins differ.
  Origin o;
  o.kind = Kind::Computed;
  o.node_id = std::move(node_id);
  o.run_id = std::move(run_id);
  return o;
}

Origin Origin::ingested(std::string source) {
  Origin o;
  o.kind = Kind::Ingested;
  o.source = std::move(source);
  return o;
}

Origin Origin::streamed(UtcTime window_start, UtcTime window_end) {
  Origin o;
  o.kind = Kind::Streamed;
  o.window_start = window_start;
  o.window_end = window_end;
  return o;
}

void Origin::write_json(std::string& out) const {
  out.push_back('{');
  // `kNames` is indexed by the kind, so its order must match the enum.
  json::write_key(out, kNames[static_cast<size_t>(kind)]);
  out.push_back('{');
  switch (kind) {
    case Kind::Computed:
      json::write_key(out, "node_id");
      json::write_str(out, node_id);
      out.push_back(',');
      json::write_key(out, "run_id");
      json::write_str(out, run_id);
      break;
    case Kind::Ingested:
      json::write_key(out, "source");
      json::write_str(out, source);
      break;
    case Kind::Streamed:
      json::write_key(out, "window_start");
      // `write_rfc3339` writes no quotes, so they are added around each timestamp here.
      out.push_back('"');
      write_rfc3339(out, window_start);
      out += "\",";
      json::write_key(out, "window_end");
      out.push_back('"');
      write_rfc3339(out, window_end);
      out.push_back('"');
      break;
  }
  out += "}}";
}

namespace {
// A table's order fixes `k` in the callbacks below, e.g. 0 for node_id and 1 for run_id.
constexpr Field kComputedFields[] = {{"node_id"}, {"run_id"}};
constexpr Field kIngestedFields[] = {{"source"}};
constexpr Field kStreamedFields[] = {{"window_start"}, {"window_end"}};
}  // namespace

Origin Origin::read(const De& de, uint32_t i) {
  uint32_t payload = kAbsent;
  auto kind = static_cast<Kind>(read_external_tag(de, i, kNames, false, payload));
  // A bare name such as `"Computed"` has no payload and is rejected.
  if (payload == kAbsent) de.invalid_type_found("unit variant", "struct variant", i, At::End);
  // Each field is read where it stands, so the first fault in document
  // order is the one reported.
  Origin o;
  o.kind = kind;
  switch (kind) {
    case Kind::Computed:
      visit_fields(de, payload, "struct variant Origin::Computed", kComputedFields, [&](size_t k, uint32_t n) {
        (k == 0 ? o.node_id : o.run_id) = std::string(de.read_str(n));
      });
      break;
    case Kind::Ingested:
      visit_fields(de, payload, "struct variant Origin::Ingested", kIngestedFields,
                   [&](size_t, uint32_t n) { o.source = std::string(de.read_str(n)); });
      break;
    case Kind::Streamed:
      visit_fields(de, payload, "struct variant Origin::Streamed", kStreamedFields, [&](size_t k, uint32_t n) {
        (k == 0 ? o.window_start : o.window_end) = read_datetime(de, n);
      });
      break;
  }
  return o;
}

// ---------------------------------------------------------------- EntryMeta

void EntryMeta::write_json(std::string& out) const {
  // Members are written in the order of `kEntryMetaFields`, which the positional array form of the
  // reader depends on.
  out += "{\"key\":";
  key.write_json(out);
  out += ",\"size_bytes\":";
  json::write_u64(out, size_bytes);
  out += ",\"created_at\":\"";
  write_rfc3339(out, created_at);
  out += "\",\"last_accessed\":\"";
  write_rfc3339(out, last_accessed);
  // The ttl is written as `{"secs":..,"nanos":..}`, or `null` when absent.
  out += "\",\"ttl\":";
  if (ttl) {
    out += "{\"secs\":";
    json::write_u64(out, ttl->secs);
    out += ",\"nanos\":";
    json::write_u64(out, ttl->nanos);
    out.push_back('}');
  } else {
    json::write_null(out);
  }
  out += ",\"origin\":";
  origin.write_json(out);
  out.push_back('}');
}

namespace {

constexpr uint32_t kNanosPerSec = 1'000'000'000;

// {"secs":..,"nanos":..} (no other member) or [secs, nanos]; nanoseconds of
// a second or more carry into the seconds.
TtlDuration read_ttl(const De& de, uint32_t i) {
  static constexpr std::string_view kExpecting = "struct Duration";
  uint64_t secs = 0, nanos = 0;
  const TreeNode& n = de.node(i);
  if (n.kind == TreeKind::Seq) {
    // `i + 1` is the first element. The length is checked before each read, so a short array fails
    // at the index where the element is missing.
    uint32_t c = i + 1;
    if (n.len < 1) de.invalid_length(0, kExpecting, i);
    secs = de.read_u64(c);
    c = de.next(c);
    if (n.len < 2) de.invalid_length(1, kExpecting, i);
    // Nanoseconds are bounded to the u32 range before the carry.
    nanos = de.read_u64(c, "u32", UINT32_MAX);
    c = de.next(c);
    if (n.len > 2) {
      // When reading JSON directly, an extra element is reported as trailing characters at that
      // element.
      if (de.mode() == De::Mode::JsonDirect) de.fail("trailing characters", c, At::Peek);
      de.invalid_length(n.len, elements_in_sequence(2), i);
    }
  } else if (n.kind == TreeKind::Map) {
    bool have_secs = false, have_nanos = false;
    de.for_each_member(i, [&](uint32_t key, uint32_t val) {
      std::string_view k = de.read_str(key, "field identifier");
      if (k == "secs") {
        if (have_secs) de.duplicate_field("secs", key);
        secs = de.read_u64(val);
        have_secs = true;
      } else if (k == "nanos") {
        if (have_nanos) de.duplicate_field("nanos", key);
        nanos = de.read_u64(val, "u32", UINT32_MAX);
        have_nanos = true;
      } else {
        de.fail("unknown field `" + std::string(k) + "`, expected `secs` or `nanos`", key, At::End);
      }
    });
    if (!have_secs) de.missing_field("secs", i);
    if (!have_nanos) de.missing_field("nanos", i);
  } else {
    de.invalid_type(i, kExpecting);
  }
  // With nanos at most UINT32_MAX, the carry is at most 4. For secs 5 and nanos 2,500,000,000, the
  // carry is 2, giving {7, 500,000,000}.
  const uint64_t carry = nanos / kNanosPerSec;
  // With secs at UINT64_MAX, any nonzero carry would wrap, so it fails here.
  if (secs > UINT64_MAX - carry) de.fail("overflow deserializing Duration", i, At::Close);
  return TtlDuration{secs + carry, static_cast<uint32_t>(nanos % kNanosPerSec)};
}

// The index in this table is `k` in EntryMeta::read, with origin at 5.
constexpr Field kEntryMetaFields[] = {{"key"},           {"size_bytes"},
                                      {"created_at"},    {"last_accessed"},
                                      {"ttl", Presence::Optional}, {"origin"}};

}  // namespace

EntryMeta EntryMeta::read(const De& de, uint32_t i) {
  // Members are read where they stand: a bad value is reported before a
  // later duplicate or a missing member.
  EntryMeta m;
  visit_fields(de, i, "struct EntryMeta", kEntryMetaFields, [&](size_t k, uint32_t n) {
    switch (k) {
      case 0: m.key = CacheKey::read(de, n); break;
      case 1: m.size_bytes = de.read_u64(n); break;
      case 2: m.created_at = read_datetime(de, n); break;
      case 3: m.last_accessed = read_datetime(de, n); break;
      case 4:
        // A `null` ttl leaves `m.ttl` empty.
        if (!de.is_null(n)) m.ttl = read_ttl(de, n);
        break;
      // `k` is 5 here, the origin.
      default: m.origin = Origin::read(de, n); break;
    }
  });
  return m;
}

Result<EntryMeta, std::string> EntryMeta::from_json(std::string_view text) {
  return read_json<EntryMeta>(text, [](const De& de, uint32_t i) { return read(de, i); });
}

}  // namespace vela::core
