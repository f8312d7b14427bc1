#include "worker/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.h"
#include "core/private_dir.h"
#include "core/util.h"
#include "worker/ws_loop.h"

namespace vela::worker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// ------------------------------------------------------------ state

ServerState::ServerState(Worker w, std::optional<std::string> t, const ServerOptions& options)
    : worker(std::move(w)),
      env_manager(options.envs_dir, EnvType::Venv),
      work_dir(options.work_dir),
      token(std::move(t)),
      data_store(worker.local_store()),
      plan_environments(worker.plan_environments()),
      kept_output(worker.kept_output()),
      kept_upload(worker.kept_upload()),
      store_times(worker.store_times()),
      info_json(worker.registration_message().to_doc().to_json()),
      stream_handler(options.stream_handler),
      max_upload_bytes(options.max_upload_bytes),
      max_message_bytes(options.max_message_bytes),
      upload_ttl(options.upload_ttl) {
  // Jobs write files there and run them: it must be ours alone. A failure
  // shows when a job first uses it.
  (void)core::prepare_private_dir(work_dir);
}

ServerState::~ServerState() = default;

// ------------------------------------------------------------ queries and tokens

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reads the named optional members of a query; a repeat fails.
core::Result<void, std::string> take_member(std::optional<std::string>& slot, std::string_view name,
                                            std::string value) {
  if (slot) return "duplicate field `" + std::string(name) + "`";
  slot = std::move(value);
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(pos, amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string_view key = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      pairs.emplace_back(form_decode(key), form_decode(value));
    }
    pos = amp + 1;
  }
  return pairs;
}

core::Result<WsParams, std::string> read_ws_params(std::string_view query) {
  WsParams p;
  for (auto& [key, value] : parse_query(query)) {
    if (key == "token") {
      auto r = take_member(p.token, "token", std::move(value));
      if (!r) return std::move(r).error();
    }
  }
  return p;
}

core::Result<DownloadParams, std::string> read_download_params(std::string_view query) {
  std::optional<std::string> ref;
  std::optional<std::string> token;
  for (auto& [key, value] : parse_query(query)) {
    core::Result<void, std::string> r;
    if (key == "ref") r = take_member(ref, "ref", std::move(value));
    if (key == "token") r = take_member(token, "token", std::move(value));
    if (!r) return std::move(r).error();
  }
  if (!ref) return std::string("missing field `ref`");
  return DownloadParams{std::move(*ref), std::move(token)};
}

Reply query_rejection(std::string_view reader_error) {
  return Reply::text(400, "Failed to deserialize query string: " + std::string(reader_error));
}

bool tokens_equal(std::string_view expected, std::string_view given) {
  // Every byte of the longer text is looked at whatever the contents, so
  // the time taken tells nothing about the position of a difference.
  const size_t n = std::max(expected.size(), given.size());
  volatile unsigned char diff = expected.size() == given.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    unsigned char b = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | static_cast<unsigned char>(a ^ b);
  }
  return diff == 0;
}

bool token_accepted(const std::optional<std::string>& expected, const std::optional<std::string>& given) {
  if (!expected) return true;
  return given && tokens_equal(*expected, *given);
}

// ------------------------------------------------------------ routes

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

// A field value's element without the spaces and tabs around it: nothing
// else is white space to the HTTP parser, which trims the value likewise.
std::string_view trim_ows(std::string_view s) {
  const auto ows = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && ows(s.back())) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

}  // namespace

std::optional<Reply> upgrade_rejection(const UpgradeRequest& req) {
  if (req.method != "GET") return Reply::text(405, "Request method must be `GET`");
  // The list read as the WebSocket handshake reads it.
  if (!req.connection ||
      !http::token_list(beast::string_view(req.connection->data(), req.connection->size())).exists("upgrade"))
    return Reply::text(400, "Connection header did not include 'upgrade'");
  if (!req.upgrade || !ascii_iequals(*req.upgrade, "websocket"))
    return Reply::text(400, "`Upgrade` header did not include 'websocket'");
  if (!req.key) return Reply::text(400, "`Sec-WebSocket-Key` header missing");
  if (!req.ws_version || *req.ws_version != "13")
    return Reply::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (req.version != 11)
    return Reply::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  return std::nullopt;
}

std::optional<Reply> transfer_coding_rejection(const std::vector<std::string_view>& values) {
  if (values.empty()) return std::nullopt;
  // Nothing but codings between commas is read: whatever else a value holds
  // (an empty element, a parameter, a byte another reader would skip as
  // white space) could make a reader before this server see other framing.
  size_t codings = 0;
  size_t chunked = 0;
  bool chunked_last = false;
  for (std::string_view value : values) {
    size_t pos = 0;
    while (pos <= value.size()) {
      size_t comma = value.find(',', pos);
      if (comma == std::string_view::npos) comma = value.size();
      const std::string_view coding = trim_ows(value.substr(pos, comma - pos));
      if (!is_token(coding)) return Reply::empty(400);
      ++codings;
      chunked_last = ascii_iequals(coding, "chunked");
      chunked += chunked_last ? 1 : 0;
      pos = comma + 1;
    }
  }
  // Without "chunked" last the body's end is unknown, and "chunked" twice is
  // no framing either.
  if (!chunked_last || chunked > 1) return Reply::empty(400);
  if (codings > 1) return Reply::empty(501);
  return std::nullopt;
}

namespace {

// A Host's name and port ("[::1]:80" gives "[::1]" and "80"); nothing when
// the port is not digits. Names are told apart without regard to ASCII case
// only, as hosts are.
std::optional<std::pair<std::string_view, std::string_view>> split_host(std::string_view host) {
  size_t colon = std::string_view::npos;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return std::nullopt;
      colon = close + 1;
    }
  } else {
    colon = host.rfind(':');
  }
  std::string_view name = host.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? std::string_view() : host.substr(colon + 1);
  if (name.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::pair{name, port};
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  auto parts = split_host(host);
  return parts && (ascii_iequals(parts->first, "127.0.0.1") || ascii_iequals(parts->first, "localhost") ||
                   ascii_iequals(parts->first, "[::1]"));
}

std::optional<Reply> host_rejection(const std::optional<std::string>& token, const std::vector<std::string_view>& hosts) {
  // Two names would leave it open which one the request is for.
  if (hosts.size() > 1) return Reply::empty(400);
  if (token || (hosts.size() == 1 && is_loopback_host(hosts.front()))) return std::nullopt;
  return Reply::empty(403);
}

std::optional<Reply> origin_rejection(const std::vector<std::string_view>& origins, std::optional<std::string_view> host) {
  if (origins.empty()) return std::nullopt;
  // A browser sends one; several are no origin this server can vouch for.
  if (origins.size() > 1) return Reply::empty(403);
  const std::string_view origin = origins.front();
  constexpr std::string_view kScheme = "http://";
  auto own = host ? split_host(*host) : std::nullopt;
  const bool http_origin = origin.size() > kScheme.size() && ascii_iequals(origin.substr(0, kScheme.size()), kScheme);
  auto theirs = http_origin ? split_host(origin.substr(kScheme.size())) : std::nullopt;
  // Port 80 is the scheme's own, written or not.
  auto port = [](std::string_view p) { return p.empty() ? std::string_view("80") : p; };
  if (own && theirs && ascii_iequals(own->first, theirs->first) && port(own->second) == port(theirs->second))
    return std::nullopt;
  return Reply::empty(403);
}

Reply health_reply() { return Reply::text(200, "ok"); }

Reply info_reply(const ServerState& state) { return Reply::json(state.info_json); }

Reply upload_reply(ServerState& state, std::string_view body) {
  auto value = core::Value::from_msgpack(body);
  const bool text = !value;
  if (text) {
    value = core::Value::from_json(body);
    if (!value) return Reply::empty(400);
  }
  // The upload directory lies in a shared place: what is stored there is
  // read back as plan input, so it must still be ours alone.
  if (!core::prepare_private_dir(state.data_store->root())) return Reply::empty(500);
  const core::CacheKey key = core::CacheKey::hash_data(body);
  // The time is recorded before the file is written, so that an expiry pass
  // running meanwhile spares the key instead of deleting the fresh file.
  const auto now = ServerState::Clock::now();
  const std::optional<ServerState::Clock::time_point> before = state.store_times->stamp(key, now);
  // JSON text is stored as it came: it reads back as the same value, and a
  // large one is not written out a second time.
  auto ref = text ? state.data_store->put_stored(key, body) : state.data_store->put(key, *value);
  if (!ref) {
    // A failed upload leaves the table as it found it (unless the same
    // bytes were stored again meanwhile).
    state.store_times->unstamp(key, now, before);
    return Reply::empty(500);
  }
  // Read above; the plan that names it takes it rather than reading the
  // file again.
  std::error_code ec;
  if (const auto* local = ref->as<core::DataRef::Local>()) {
    if (auto file = std::filesystem::canonical(local->path, ec); !ec) state.kept_upload->keep(file.string(), std::move(*value));
  }
  VELA_LOG(Info, kServerLogTarget, "Uploaded " + std::to_string(body.size()) + " bytes → " + ref->debug(), {});
  return Reply::json(ref->to_doc().to_json());
}

namespace {

// Deletes the files `names` in the store's directory `dir_fd`; gives how many.
size_t delete_in_store(int dir_fd, const std::vector<std::string>& names) {
  size_t deleted = 0;
  for (const std::string& name : names) deleted += ::unlinkat(dir_fd, name.c_str(), 0) == 0;
  return deleted;
}

}  // namespace

Reply download_reply(ServerState& state, std::string_view ref_json) {
  auto ref = core::DataRef::from_json(ref_json);
  if (!ref) return Reply::empty(400);
  // Nothing is read from an upload directory found open to others.
  if (!core::prepare_private_dir(state.data_store->root())) return Reply::empty(500);
  core::Result<core::Value> value = core::VelaError::data_store("not found");
  if (auto* local = ref->as<core::DataRef::Local>()) {
    auto file = state.data_store->file_inside(local->path);
    if (!file) return Reply::empty(404);
    // The output just sent by reference: its bytes as they were stored.
    if (auto kept = state.kept_output->take(file->string())) {
      return Reply{200, std::move(kept->content_type), std::move(kept->bytes)};
    }
    value = state.data_store->get(core::DataRef(core::DataRef::Local{file->string()}));
  } else {
    value = state.data_store->get(*ref);
  }
  if (!value) return Reply::empty(404);
  // Text wherever it carries the value exactly; NaN and the infinities
  // go in MessagePack, which the driver reads as well.
  if (value->all_finite()) return Reply::json(value->to_json());
  return Reply{200, "application/msgpack", value->to_msgpack()};
}

size_t expire_uploads(ServerState& state, ServerState::Clock::time_point now) {
  const auto cutoff = now - state.upload_ttl;
  const std::vector<core::CacheKey> gone = state.store_times->expire(cutoff, [&](const core::CacheKey& key) {
    (void)state.data_store->remove(core::DataRef(core::DataRef::Cached{key}));
  });
  // Partial files an earlier run left: their names are unguessable and
  // nothing of this run writes them, so they go outside the table's lock,
  // and not from a directory found open to others.
  size_t partial = 0;
  if (std::vector<std::string> due = state.store_times->expire_partial(cutoff); !due.empty()) {
    if (auto root = core::open_private_dir(state.data_store->root(), core::PrivateDirRule::NarrowOurs); root.ok())
      partial = delete_in_store(root->get(), due);
  }
  if (gone.empty() && partial == 0) return 0;
  // An output or upload nobody fetched may still be held in memory for its
  // file; it goes with the file.
  std::error_code ec;
  if (const auto root = std::filesystem::canonical(state.data_store->root(), ec); !ec) {
    for (const core::CacheKey& key : gone) {
      const std::string file = (root / key.to_hex()).string();
      (void)state.kept_output->take(file);
      (void)state.kept_upload->take(file);
    }
  }
  const size_t deleted = gone.size() + partial;
  VELA_LOG(Info, kServerLogTarget, "Cleaned up " + std::to_string(deleted) + " expired temp uploads", {});
  return deleted;
}

size_t adopt_stored_files(ServerState& state, ServerState::Clock::time_point now,
                          std::chrono::system_clock::time_point wall_now) {
  // Nothing is read from, nor deleted in, a directory found open to others.
  auto root = core::open_private_dir(state.data_store->root(), core::PrivateDirRule::NarrowOurs);
  if (!root.ok()) {
    VELA_LOG(Warn, kServerLogTarget, "Stored files of an earlier run not looked at: " + root.error().text, {});
    return 0;
  }
  const int fd = ::fcntl(root->get(), F_DUPFD_CLOEXEC, 0);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  size_t found = 0;
  std::vector<std::string> late;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const std::optional<core::CacheKey> key = core::LocalDataStore::key_of_file(name);
    if (!key && !core::LocalDataStore::is_partial_file(name)) continue;
    struct stat st {};
    if (::fstatat(root->get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A time ahead of the clock counts as now.
    const auto age = std::max(std::chrono::system_clock::duration::zero(), wall_now - written);
    ++found;
    const auto stored_at = now - std::chrono::duration_cast<ServerState::Clock::duration>(age);
    if (age > state.upload_ttl) {
      late.emplace_back(name);
    } else if (key) {
      state.store_times->adopt(*key, stored_at);
    } else {
      // One being written when its run ended is never named, nor served: it
      // goes once its hour is past.
      state.store_times->adopt_partial(std::string(name), stored_at);
    }
  }
  ::closedir(dir);
  const size_t deleted = delete_in_store(root->get(), late);
  if (found > 0) {
    VELA_LOG(Info, kServerLogTarget,
             "Found " + std::to_string(found) + " stored files of an earlier run; deleted " + std::to_string(deleted) +
                 " past their time to live",
             {});
  }
  return deleted;
}

std::string default_bind_address(const std::optional<std::string>& token) {
  return token ? "0.0.0.0" : "127.0.0.1";
}

// ------------------------------------------------------------ transport

// One I/O context per thread: a connection stays on the thread that accepted
// it, so its reads and writes never wait for a hand-over between threads.
// Blocking work runs on one more context, shared by threads of its own.
struct Server::Impl {
  Impl() = default;
  // Whatever a start left running when it failed part way.
  ~Impl() { halt(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<WorkGuard> keep_running;
  std::atomic<size_t> next_context{0};
  asio::io_context pool;
  std::optional<WorkGuard> pool_work;
  std::vector<std::thread> pool_threads;
  // Every socket the server listens on, each with its own accepting.
  struct Listener {
    explicit Listener(asio::io_context& ctx) : acceptor(ctx), pause(ctx) {}
    tcp::acceptor acceptor;
    // Accepting waits on it while no descriptor is to be had.
    asio::steady_timer pause;
    tcp protocol = tcp::v4();
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  // Open connections beyond this are closed at once.
  size_t max_connections = 0;
  // Whether the last accept found the cap reached, or no descriptor: each
  // such spell is logged once.
  bool at_cap = false;
  bool short_of_descriptors = false;
  std::optional<asio::steady_timer> expiry;
  std::chrono::seconds expiry_period{300};
  std::chrono::milliseconds write_stall_limit = protocol::kWriteStallLimit;
  std::shared_ptr<ServerState> state;
  std::vector<std::thread> threads;
  std::string address;
  uint16_t port = 0;

  // Room of the request heads not whole yet, beyond each one's own first
  // bytes, and whether a head was refused since it was last all free (each
  // such spell is logged once).
  std::atomic<size_t> head_bytes{0};
  std::atomic<bool> heads_refused{false};
  // Memory that connections let go of since it was last given back to the
  // system; a wait to give it back is planned on the main context.
  std::atomic<size_t> freed_bytes{0};
  std::atomic<bool> trim_planned{false};
  std::optional<asio::steady_timer> trim_timer;
  std::chrono::steady_clock::time_point last_trim{};

  std::mutex stop_mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;
  std::atomic<bool> stopping{false};

  asio::io_context& main_context() { return *contexts.front(); }
  asio::io_context& pick_context() { return *contexts[next_context++ % contexts.size()]; }
  // Stops accepting, ends every connection, lets blocking work in flight
  // and queued finish, and joins every thread; also what a start left
  // behind, whichever step it failed at. Safe to call again.
  void halt();
  // Listens on `ip` at `port`, and where `twin` is given on that address of
  // the other family at the same port as well; an error text naming the
  // address that could not be bound.
  std::optional<std::string> bind_listeners(const asio::ip::address& ip, uint16_t port,
                                            const std::optional<asio::ip::address>& twin);
  void accept(Listener& listener);
  void pause_accepting(Listener& listener);
  // Sets up a connection's session; false when that failed (its descriptor
  // is closed).
  bool take(int fd, const tcp& protocol);
  void expiry_tick();
  // Takes `n` bytes of the heads' budget; false when that would pass it.
  bool take_head_bytes(size_t n);
  void give_head_bytes(size_t n);
  // Notes memory a connection let go of; after much of it, and at most once
  // a period, it is given back to the system.
  void freed(size_t bytes);
};

namespace {

// A body sent to a route that takes none is never read into memory: the
// connection closes after the answer, and at most this much of it is read
// and dropped meanwhile.
constexpr uint64_t kSmallBodyLimit = 64 * 1024;
// Long queries carry a whole reference (an Inline one holds its value).
constexpr uint32_t kHeaderLimit = 1 << 20;
// What a refused peer may still send before its connection is closed.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr uint64_t kLingerBytes = 64 << 20;
// What is read at a time of it; the room is made only for a connection that
// ends this way, so that an open connection holds little.
constexpr size_t kDrainChunk = 4096;
// A request head must be whole this long after the connection was made, or
// after its first byte on a kept-alive connection; a kept-alive connection
// with no request for this long is closed. The WebSocket handshake has the
// same time as a head.
constexpr auto kRequestHeadTime = std::chrono::seconds(30);
constexpr auto kKeepAliveIdleTime = std::chrono::seconds(60);
constexpr auto kHandshakeTime = std::chrono::seconds(30);
// How long accepting waits when no descriptor is left for a connection.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// A request head's buffer grows this far on its own account. Beyond it, its
// room comes out of one budget that all heads not yet whole share, so that
// peers that never finish theirs hold a bounded amount of memory; a head
// that would pass the budget is answered 503. Ordinary heads never need it.
// A parsed head keeps its share until it is answered, and so do a chunked
// upload's trailers.
constexpr size_t kOwnHeadRoom = 4096;
constexpr size_t kHeadBudget = size_t{64} << 20;
// Fields of a head, trailers included; each one costs far more parsed than
// its few bytes on the wire.
constexpr size_t kMaxFields = 100;
// What a parsed field holds besides its name and value.
constexpr size_t kFieldOverhead = 96;
// A chunk-size line with its extensions, and each trailer line.
constexpr size_t kBodyLineLimit = 4096;
// What is read from a connection at a time.
constexpr size_t kReadChunk = 64 * 1024;
// Freed memory stays with the allocator, and the process at the size of its
// busiest moment, unless it is given back: after this much was freed, at
// most once a period.
constexpr size_t kTrimAfterBytes = size_t{16} << 20;
constexpr auto kTrimPeriod = std::chrono::seconds(1);

std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<std::string_view> header(const http::fields& f, http::field name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// Every value of the named field, in order.
std::vector<std::string_view> header_values(const http::fields& f, http::field name) {
  std::vector<std::string_view> values;
  for (auto [it, end] = f.equal_range(name); it != end; ++it) values.emplace_back(it->value().data(), it->value().size());
  return values;
}

// Memory a parsed head holds: its target and fields.
size_t head_bytes(const http::request<http::string_body>& req) {
  size_t n = req.target().size();
  for (const auto& f : req) n += f.name_string().size() + f.value().size() + kFieldOverhead;
  return n;
}

// Its fields, a chunked body's trailers included.
size_t field_count(const http::request<http::string_body>& req) {
  return static_cast<size_t>(std::distance(req.begin(), req.end()));
}

// Refuses chunk extensions beyond the line limit as they are parsed.
void check_chunk_extensions(uint64_t, beast::string_view extensions, beast::error_code& ec) {
  if (extensions.size() > kBodyLineLimit) ec = http::error::bad_chunk_extension;
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Server::Impl& server)
      : stream_(std::move(socket), server.write_stall_limit),
        server_(server),
        state_(server.state),
        slot_(state_->connections) {}

  ~HttpSession() {
    release_request();
    server_.freed(buffer_.capacity());
  }

  // A kept-alive connection first waits for its next request's first byte,
  // then gives the head its own time.
  void read() {
    release_request();
    // Between requests a connection keeps a small buffer only.
    trim_buffer();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body's limit depends on the route: set once the header is read,
    // and a declared length checked against it then (the parser checks a
    // declared length only while it reads the header).
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    parser_->on_chunk_header(chunk_check_);
    head_lines_ = 0;
    line_start_ = 0;
    scanned_ = 0;
    head_seen_whole_ = false;
    folded_ = false;
    close_after_reply_ = false;
    drain_limit_ = kLingerBytes;
    if (!kept_alive_ || buffer_.size() > 0) return read_head();
    stream_.expires_after(kKeepAliveIdleTime);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->drop();
      self->read_head();
    });
  }

 private:
  void read_head() {
    stream_.expires_after(kRequestHeadTime);
    if (!head_room(std::max(kOwnHeadRoom, buffer_.size()))) return refuse_head();
    // A pipelined request may be buffered whole already.
    if (buffer_.size() > 0) return parse_head();
    read_head_part();
  }

  // Reads the head until it is whole or fills its room, which then grows
  // sixteenfold, up to the head's limit: few steps, so that the buffers a
  // long head leaves behind as it grows are small beside it.
  void read_head_part() {
    const size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return on_head_part(http::error::buffer_overflow);
    stream_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->on_head_part(ec);
                              self->parse_head();
                            });
  }

  // The parser takes the whole lines it has on its first look at a head,
  // then no more until the head is whole, and makes its fields at once: the
  // lines are counted before, as they arrive.
  void parse_head() {
    if (!count_head_lines()) return on_head_part(http::error::header_limit);
    beast::error_code ec;
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) {
      // What the parser took was counted: the count goes on where it
      // stopped, in what is left.
      line_start_ -= std::min(used, line_start_);
      scanned_ -= std::min(used, scanned_);
      return read_head_part();
    }
    on_head_part(ec);
  }

  // Counts the lines of the head received so far (the buffer holds all of
  // it but the lines the parser took); false past the limit.
  bool count_head_lines() {
    const auto all = buffer_.data();
    const std::string_view text(static_cast<const char*>(all.data()), all.size());
    for (size_t i = scanned_; !head_seen_whole_ && i < text.size(); ++i) {
      const void* nl = std::memchr(text.data() + i, '\n', text.size() - i);
      if (nl == nullptr) break;
      i = static_cast<size_t>(static_cast<const char*>(nl) - text.data());
      const bool empty = i - line_start_ <= 1;
      // A field line that starts with white space continues the one before
      // (obsolete folding), which the parser joins into one value.
      if (!empty && head_lines_ > 0 && (text[line_start_] == ' ' || text[line_start_] == '\t')) folded_ = true;
      line_start_ = i + 1;
      if (!empty)
        ++head_lines_;
      else if (head_lines_ > 0)
        head_seen_whole_ = true;
    }
    scanned_ = text.size();
    // The request line, then the fields.
    return head_lines_ <= kMaxFields + 1;
  }

  void on_head_part(beast::error_code ec) {
    if (ec == http::error::buffer_overflow) {
      const size_t room = buffer_.max_size();
      if (room >= kHeaderLimit + kOwnHeadRoom) {
        ec = http::error::header_limit;
      } else if (!head_room(std::min<size_t>(kHeaderLimit + kOwnHeadRoom, 16 * room))) {
        return refuse_head();
      } else {
        return read_head_part();
      }
    }
    buffer_.max_size(std::numeric_limits<size_t>::max());
    if (ec) {
      // A head that failed is not read further.
      let_go_of_head();
      return on_header(ec);
    }
    // The parser took the whole head out of the buffer.
    trim_buffer();
    // The parsed head stays until it is answered, its room in the budget
    // passing to its fields.
    if (!charge_head(head_bytes(parser_->get()))) return refuse_head();
    on_header(ec);
  }

  // Gives back the buffer's room beyond its unread bytes, when it has grown
  // past a head's own share.
  void trim_buffer() {
    if (buffer_.capacity() <= std::max(kOwnHeadRoom, buffer_.size())) return;
    server_.freed(buffer_.capacity());
    buffer_.shrink_to_fit();
  }

  // Holds `bytes` of the heads' budget, less the head's own share; false
  // (and nothing changed) when the budget has no more.
  bool charge_head(size_t bytes) {
    const size_t charge = bytes > kOwnHeadRoom ? bytes - kOwnHeadRoom : 0;
    if (charge > head_charge_ && !server_.take_head_bytes(charge - head_charge_)) return false;
    if (charge < head_charge_) server_.give_head_bytes(head_charge_ - charge);
    head_charge_ = charge;
    return true;
  }

  // Lets the head's buffer hold `room` bytes, charged to the budget.
  bool head_room(size_t room) {
    if (!charge_head(room)) return false;
    buffer_.max_size(room);
    return true;
  }

  // The request is answered or let go: what it held goes back to the budget
  // and counts as freed.
  void release_request() {
    server_.give_head_bytes(std::exchange(head_charge_, 0));
    if (parser_) {
      const auto& req = parser_->get();
      freed(head_bytes(req) + req.body().capacity());
    }
  }

  // Small pieces go back to the allocator's own lists and are used again;
  // only larger ones count toward giving memory back to the system.
  void freed(size_t bytes) {
    if (bytes > kOwnHeadRoom) server_.freed(bytes);
  }

  // A head that is not read further: its share of the budget and its
  // bytes are let go at once.
  void let_go_of_head() {
    server_.give_head_bytes(std::exchange(head_charge_, 0));
    buffer_.max_size(std::numeric_limits<size_t>::max());
    buffer_.clear();
    trim_buffer();
  }

  // The budget has no room for this head: the peer hears 503.
  void refuse_head() {
    let_go_of_head();
    if (!server_.heads_refused.exchange(true))
      VELA_LOG(Warn, kServerLogTarget,
               "Request heads hold " + std::to_string(kHeadBudget >> 20) +
                   " MiB, the most allowed: larger heads are answered 503",
               {});
    reply(Reply::empty(503), true);
  }

  void on_header(beast::error_code ec) {
    if (ec == http::error::header_limit) return reply(Reply::empty(431), true);
    // A peer too slow with its head hears nothing more.
    if (ec == beast::error::timeout) return drop();
    // A head the parser cannot read is answered, and nothing after it is
    // read as a request; so is one that folds a field over lines, which
    // another reader would join otherwise.
    if (ec.category() == http::make_error_code(http::error::bad_value).category() || (!ec && folded_))
      return reply(Reply::empty(400), true);
    if (ec) return close();
    const auto& req = parser_->get();
    auto [path, query] = split_target(std::string_view(req.target().data(), req.target().size()));
    const auto method = req.method();
    // Only an upload reads its body, once it is let in; on any other route,
    // or refused, a body ends the connection after the answer.
    close_after_reply_ = !parser_->is_done();
    if (path != "/upload") drain_limit_ = kSmallBodyLimit;
    // A body whose end is unknown would be read as the next request, and so
    // would one the parser frames otherwise than the check read it.
    const auto codings = header_values(req, http::field::transfer_encoding);
    if (auto refused = transfer_coding_rejection(codings)) return reply(std::move(*refused), true);
    if (!codings.empty() && !parser_->chunked()) return reply(Reply::empty(400), true);
    const auto hosts = header_values(req, http::field::host);
    if (auto refused = host_rejection(state_->token, hosts)) return reply(std::move(*refused));
    // A page in a browser, on every route and whatever the token: refused
    // before a body is read.
    const auto host = hosts.empty() ? std::nullopt : std::optional(hosts.front());
    if (auto refused = origin_rejection(header_values(req, http::field::origin), host))
      return reply(std::move(*refused));
    if (path == "/upload") {
      if (method != http::verb::post) return reply(Reply::empty(405));
      return on_upload_header(query);
    }
    if (path == "/health" || path == "/info" || path == "/download" || path == "/ws") {
      if (method != http::verb::get) return reply(Reply::empty(405));
      if (path == "/ws") return on_ws(query);
      return route_get(path, query);
    }
    reply(Reply::empty(404));
  }

  void route_get(std::string_view path, std::string_view query) {
    stream_.expires_never();  // the request is whole
    if (path == "/health") return reply(health_reply());
    if (path == "/info") return reply(info_reply(*state_));  // never waits
    // "/download"
    auto params = read_download_params(query);
    if (!params) return reply(query_rejection(params.error()));
    if (!token_accepted(state_->token, params->token)) return reply(Reply::empty(401));
    offload([state = state_, ref = std::move(params->ref)] { return download_reply(*state, ref); });
  }

  // The query and the token are checked before the body is read, and a body
  // above the limit is refused before it is read: a peer without the token
  // cannot make the worker read or hold anything.
  void on_upload_header(std::string_view query) {
    auto params = read_ws_params(query);
    if (!params) return reply(query_rejection(params.error()), true);
    if (!token_accepted(state_->token, params->token)) return reply(Reply::empty(401), true);
    const auto& req = parser_->get();
    const uint64_t limit = state_->max_upload_bytes;
    if (auto length = parser_->content_length(); length && *length > limit) return reply(Reply::empty(413), true);
    close_after_reply_ = false;
    // An upload's body may take long: its time is the peer's.
    stream_.expires_never();
    parser_->body_limit(limit);
    auto expect = header(req, http::field::expect);
    if (expect && beast::iequals(beast::string_view(expect->data(), expect->size()), "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
      return http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->parse_upload();
      });
    }
    parse_upload();
  }

  // Parses what is buffered of the upload's body, then reads on until it is
  // whole. Only the body itself grows without a small bound (up to the
  // upload limit): the unparsed bytes, a chunk-size line or the trailers,
  // are checked after every read.
  void parse_upload() {
    beast::error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec || used == 0) break;
    }
    if (ec == http::error::need_more) ec = {};
    if (ec == http::error::body_limit) return reply(Reply::empty(413), true);
    if (ec) return reply(Reply::empty(400), true);
    if (parser_->is_done()) return on_upload_body();
    if (auto refused = unparsed_rejection()) return reply(std::move(*refused), true);
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->close();
      self->parse_upload();
    });
  }

  // What the parser left unparsed of a chunked body is the start of a
  // chunk-size line (after the last chunk's line end), or the last chunk's
  // line and the trailers: each line within its limit, the trailers counted
  // as fields and charged to the heads' budget.
  std::optional<Reply> unparsed_rejection() {
    if (!parser_->chunked() || buffer_.size() == 0) return std::nullopt;
    const auto all = buffer_.data();
    std::string_view rest(static_cast<const char*>(all.data()), all.size());
    if (rest.starts_with("\r\n")) rest.remove_prefix(2);
    size_t lines = 0;
    for (;;) {
      const size_t end = rest.find("\r\n");
      if (std::min(end, rest.size()) > kBodyLineLimit) return Reply::empty(400);
      if (end == std::string_view::npos) break;
      ++lines;
      rest.remove_prefix(end + 2);
    }
    const auto& req = parser_->get();
    if (lines > 0 && lines - 1 + field_count(req) > kMaxFields) return Reply::empty(431);
    if (!charge_head(head_bytes(req) + all.size())) return Reply::empty(503);
    return std::nullopt;
  }

  void on_upload_body() {
    // Trailers are fields as well.
    if (field_count(parser_->get()) > kMaxFields) return reply(Reply::empty(431), true);
    std::string body = std::move(parser_->get().body());
    offload([state = state_, &server = server_, b = std::move(body)] {
      Reply r = upload_reply(*state, b);
      server.freed(b.capacity());
      return r;
    });
  }

  void on_ws(std::string_view query) {
    const auto& req = parser_->get();
    UpgradeRequest up;
    up.method = "GET";
    up.version = req.version();
    up.connection = header(req, http::field::connection);
    up.upgrade = header(req, http::field::upgrade);
    up.key = header(req, http::field::sec_websocket_key);
    up.ws_version = header(req, http::field::sec_websocket_version);
    if (auto rejected = upgrade_rejection(up)) return reply(std::move(*rejected));
    auto params = read_ws_params(query);
    if (!params) return reply(query_rejection(params.error()));
    if (!token_accepted(state_->token, params->token)) return reply(Reply::empty(401));
    // A handshake carries no body: its bytes would be read as frames.
    if (close_after_reply_) return reply(Reply::empty(400));
    upgrade();
  }

  void upgrade() {
    // From here the WebSocket's own times apply: a handshake within its
    // time, and no limit on an established connection's silence (a driver
    // waits on it while its plan runs). Its writes stay watched.
    stream_.expires_never();
    auto ws = std::make_shared<WsStream>(std::move(stream_));
    // Plans travel inline in one frame, up to the limit; a frame declaring
    // more is refused on its header.
    ws->read_message_max(static_cast<size_t>(state_->max_message_bytes));
    websocket::stream_base::timeout times = websocket::stream_base::timeout::suggested(beast::role_type::server);
    times.handshake_timeout = kHandshakeTime;
    times.idle_timeout = websocket::stream_base::none();
    ws->set_option(times);
    auto req = std::make_shared<http::request<http::string_body>>(parser_->release());
    ws->async_accept(*req, [ws, req, state = state_, &pool = server_.pool](beast::error_code ec) {
      if (ec) return;  // dropped without a message
      start_ws_loop(std::move(*ws), state, pool);
    });
  }

  template <class Work>
  void offload(Work work) {
    asio::post(server_.pool, [self = shared_from_this(), w = std::move(work)]() mutable {
      std::optional<Reply> r;
      try {
        r = w();
      } catch (...) {
        // Only this connection ends; it is let go on its own thread.
        return asio::post(self->stream_.get_executor(), [self] { self->close(); });
      }
      asio::post(self->stream_.get_executor(), [self, r = std::move(*r)]() mutable { self->reply(std::move(r)); });
    });
  }

  void reply(Reply r, bool close_after = false) {
    const auto& req = parser_->get();
    // A request line cut short by its limit has no version yet.
    const unsigned version = req.version() != 0 ? req.version() : 11;
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version);
    if (!r.content_type.empty()) res->set(http::field::content_type, r.content_type);
    res->body() = std::move(r.body);
    res->keep_alive(req.keep_alive() && !close_after && !close_after_reply_);
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      self->freed(res->body().capacity());
      if (ec || !res->keep_alive()) return self->close();
      self->kept_alive_ = true;
      self->read();
    });
  }

  // Closes at once, without a word or a linger.
  void drop() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  // Ends our side, then reads and drops what the peer still sends for a
  // short while (at most the request's body limit): closing with unread
  // data would reset the connection, and a peer still sending a refused body
  // would lose the answer to it.
  void close() {
    // Nothing more is parsed: the request and its bytes are let go now, not
    // after the linger.
    release_request();
    parser_.reset();
    buffer_.clear();
    trim_buffer();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drained_ = 0;
    if (!drain_buffer_) drain_buffer_ = std::make_unique<char[]>(kDrainChunk);
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(drain_buffer_.get(), kDrainChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > self->drain_limit_) {
                                beast::error_code ignored;
                                self->stream_.socket().close(ignored);
                                return;
                              }
                              self->drain();
                            });
  }

  WatchedStream stream_;
  Server::Impl& server_;
  std::shared_ptr<ServerState> state_;
  beast::flat_buffer buffer_;
  // Outlives the parsers that call it.
  std::function<void(uint64_t, beast::string_view, beast::error_code&)> chunk_check_ = check_chunk_extensions;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<char[]> drain_buffer_;
  uint64_t drained_ = 0;
  // What the linger reads at most: the request's body limit, or for an
  // upload refused before its body (or a head refused), a fixed amount.
  uint64_t drain_limit_ = kLingerBytes;
  ConnectionSlot slot_;
  // A request was answered on this connection before.
  bool kept_alive_ = false;
  // The request carries a body that is not read: the answer closes.
  bool close_after_reply_ = false;
  // What the request holds of the heads' budget: its head's room while it
  // is read, then its parsed fields (and trailers) until it is answered.
  size_t head_charge_ = 0;
  // Lines of the head counted so far, where the current one starts, how far
  // the buffer was looked at, and whether the head's end was seen.
  size_t head_lines_ = 0;
  size_t line_start_ = 0;
  size_t scanned_ = 0;
  bool head_seen_whole_ = false;
  // A field of the head was folded over lines.
  bool folded_ = false;
};

}  // namespace

// Connections are taken with accept4 so that each is close-on-exec from the
// start: a program the worker starts must not hold them.
void Server::Impl::accept(Listener& listener) {
  listener.acceptor.async_wait(tcp::acceptor::wait_read, [this, &listener](beast::error_code ec) {
    tcp::acceptor& acceptor = listener.acceptor;
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    for (;;) {
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (take(fd, listener.protocol)) continue;
        return pause_accepting(listener);
      }
      const int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      // No descriptor for the connection (EMFILE, ENFILE, ENOBUFS, ENOMEM):
      // it stays queued, and waiting on the listening socket again would
      // wake at once, so accepting pauses instead of spinning.
      if (!std::exchange(short_of_descriptors, true))
        VELA_LOG(Warn, kServerLogTarget, std::string("accept: ") + std::strerror(e) + "; accepting again shortly", {});
      return pause_accepting(listener);
    }
    short_of_descriptors = false;
    accept(listener);
  });
}

void Server::Impl::pause_accepting(Listener& listener) {
  listener.pause.expires_after(kAcceptPause);
  listener.pause.async_wait([this, &listener](beast::error_code ec) {
    if (!ec) accept(listener);
  });
}

bool Server::Impl::take(int fd, const tcp& protocol) {
  if (state->connections.load() >= max_connections) {
    ::close(fd);
    if (!std::exchange(at_cap, true))
      VELA_LOG(Warn, kServerLogTarget,
               "Connection closed: " + std::to_string(max_connections) + " connections are open, the most served", {});
    return true;
  }
  at_cap = false;
  // Setting a connection up can fail for want of descriptors or memory: the
  // first socket of an I/O thread makes that thread's own descriptors. Only
  // this connection is lost, and accepting goes on after a pause.
  bool owned = false;
  try {
    asio::io_context& ctx = pick_context();
    tcp::socket socket(ctx);
    beast::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return true;
    }
    owned = true;
    socket.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<HttpSession>(std::move(socket), *this);
    asio::post(ctx, [session] { session->read(); });
    return true;
  } catch (const std::exception& e) {
    if (!owned) ::close(fd);
    if (!std::exchange(short_of_descriptors, true))
      VELA_LOG(Warn, kServerLogTarget, std::string("Connection dropped: ") + e.what() + "; accepting again shortly",
               {});
  }
  return false;
}

bool Server::Impl::take_head_bytes(size_t n) {
  size_t used = head_bytes.load();
  do {
    if (n > kHeadBudget - used) return false;
  } while (!head_bytes.compare_exchange_weak(used, used + n));
  return true;
}

void Server::Impl::give_head_bytes(size_t n) {
  if (n > 0 && head_bytes.fetch_sub(n) == n) heads_refused = false;
}

void Server::Impl::freed(size_t bytes) {
  if (freed_bytes.fetch_add(bytes) + bytes < kTrimAfterBytes || stopping) return;
  if (trim_planned.exchange(true)) return;
  asio::post(main_context(), [this] {
    trim_timer->expires_at(std::max(std::chrono::steady_clock::now(), last_trim + kTrimPeriod));
    trim_timer->async_wait([this](beast::error_code ec) {
      if (ec) return;
      last_trim = std::chrono::steady_clock::now();
      freed_bytes = 0;
      trim_planned = false;
#ifdef __GLIBC__
      // It walks the whole heap: not on an I/O thread.
      asio::post(pool, [] { ::malloc_trim(0); });
#endif
    });
  });
}

void Server::Impl::expiry_tick() {
  const auto now = ServerState::Clock::now();
  expire_uploads(*state, now);
  // The next pass after the period, or as soon as the earliest file left
  // falls due.
  auto next = now + expiry_period;
  if (const auto first = state->store_times->earliest())
    next = std::min(next, *first + state->upload_ttl + std::chrono::milliseconds(1));
  expiry->expires_at(next);
  expiry->async_wait([this](beast::error_code ec) {
    if (!ec) expiry_tick();
  });
}

// ------------------------------------------------------------ server

namespace {

// How often a start on port 0 takes a fresh port when the one the system
// chose is held by another socket in the other family.
constexpr int kPortTries = 64;

// Where the default IPv4 address has a counterpart in IPv6 (every
// interface, loopback), the port is held there too: otherwise another user
// could listen on it in IPv6 and be reached by a driver whose host name
// resolves to an IPv6 address first.
std::optional<asio::ip::address> ipv6_twin(const asio::ip::address& ip) {
  if (ip == asio::ip::address_v4::any()) return asio::ip::address(asio::ip::address_v6::any());
  if (ip == asio::ip::address_v4::loopback()) return asio::ip::address(asio::ip::address_v6::loopback());
  return std::nullopt;
}

// A machine without IPv6: no such sockets, or no ::1 to bind.
bool no_ipv6(const beast::error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL);
}

std::string endpoint_text(const asio::ip::address& ip, uint16_t port) {
  const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return host + ":" + std::to_string(port);
}

// Close-on-exec from its creation: no program the worker starts may hold a
// listening socket (and keep the port when the worker is gone). With
// `v6_only` an IPv6 socket leaves IPv4 to the socket bound there.
beast::error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool v6_only) {
  beast::error_code ec;
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return beast::error_code(errno, boost::system::system_category());
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && v6_only) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// Open-file room kept for what is not a connection: the children's pipes,
// uploads, environment builds, the runtime's own descriptors.
size_t connection_cap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return size_t{1} << 20;
  const uint64_t limit = rl.rlim_cur;
  const uint64_t reserve = std::max<uint64_t>(64, limit / 4);
  return static_cast<size_t>(limit > reserve + 1 ? limit - reserve : 1);
}

// Runs an I/O context until it is stopped or, once nothing keeps it running,
// out of work. A handler that throws ends its own piece of work (a
// connection's state goes with its handler) and nothing else: the thread
// logs it and serves on.
void run_guarded(asio::io_context& ctx, const char* lost) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      VELA_LOG(Error, kServerLogTarget, std::string(lost) + ": " + core::exception_text(e), {});
    } catch (...) {
      VELA_LOG(Error, kServerLogTarget, std::string(lost) + ": unknown failure", {});
    }
  }
}

}  // namespace

std::optional<std::string> Server::Impl::bind_listeners(const asio::ip::address& ip, uint16_t port,
                                                        const std::optional<asio::ip::address>& twin) {
  for (int tries = 1;; ++tries) {
    listeners.clear();
    auto& first = *listeners.emplace_back(std::make_unique<Listener>(main_context()));
    const tcp::endpoint endpoint(ip, port);
    first.protocol = endpoint.protocol();
    beast::error_code ec = open_listener(first.acceptor, endpoint, false);
    uint16_t bound = port;
    if (!ec) bound = first.acceptor.local_endpoint(ec).port();
    if (ec) {
      listeners.clear();
      return endpoint_text(ip, port) + ": " + ec.message();
    }
    if (!twin) return std::nullopt;
    auto& second = *listeners.emplace_back(std::make_unique<Listener>(main_context()));
    const tcp::endpoint other(*twin, bound);
    second.protocol = other.protocol();
    ec = open_listener(second.acceptor, other, true);
    if (!ec) return std::nullopt;
    listeners.pop_back();
    if (no_ipv6(ec)) return std::nullopt;
    if (port == 0 && ec == asio::error::address_in_use && tries < kPortTries) continue;
    listeners.clear();
    return endpoint_text(*twin, bound) + ": " + ec.message();
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

uint16_t Server::port() const { return impl_->port; }
const std::string& Server::address() const { return impl_->address; }
const std::shared_ptr<ServerState>& Server::state() const { return impl_->state; }

void Server::Impl::halt() {
  stopping = true;
  if (!listeners.empty() && !threads.empty()) {
    asio::post(main_context(), [p = this] {
      beast::error_code ignored;
      for (auto& listener : p->listeners) {
        listener->acceptor.close(ignored);
        listener->pause.cancel();
      }
      p->expiry->cancel();
      p->trim_timer->cancel();
    });
  }
  keep_running.clear();
  for (auto& ctx : contexts)
    if (ctx) ctx->stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
  // The port is freed before waiting for work in flight (a job can run for
  // long): no thread touches the listeners any more.
  for (auto& listener : listeners) {
    beast::error_code ignored;
    listener->acceptor.close(ignored);
  }
  // Work in flight and queued finishes; its replies are posted to a stopped
  // context and dropped with it.
  pool_work.reset();
  for (auto& t : pool_threads)
    if (t.joinable()) t.join();
  pool_threads.clear();
  // Connections and their sockets go before the contexts they were made on.
  listeners.clear();
  expiry.reset();
  trim_timer.reset();
  for (auto& ctx : contexts) ctx.reset();
}

core::Result<std::unique_ptr<Server>, std::string> Server::start(Worker worker, ServeConfig config) {
  auto impl = std::make_unique<Impl>();
  // What was being started, for the error when a step fails for want of
  // memory, descriptors or threads; what did start is stopped again when
  // `impl` goes.
  std::string step = "failed to start the worker's I/O contexts";
  try {
    unsigned n = config.options.io_threads;
    if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      impl->contexts.push_back(std::make_unique<asio::io_context>(1));
      impl->keep_running.push_back(asio::make_work_guard(*impl->contexts.back()));
    }
    // An address the caller names is bound as it is; the default one holds
    // the port in both families wherever the machine has IPv6.
    const bool default_address = config.bind_address.empty();
    const std::string host = default_address ? default_bind_address(config.token) : config.bind_address;
    beast::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return "invalid bind address " + host + ": " + ec.message();
    step = "failed to bind " + host + ":" + std::to_string(config.port);
    if (auto failed = impl->bind_listeners(ip, config.port, default_address ? ipv6_twin(ip) : std::nullopt))
      return "failed to bind " + *failed;
    impl->max_connections = connection_cap();
    impl->port = impl->listeners.front()->acceptor.local_endpoint().port();
    impl->address = host + ":" + std::to_string(impl->port);

    step = "failed to set up the worker's state";
    impl->state = std::make_shared<ServerState>(std::move(worker), std::move(config.token), config.options);
    impl->expiry_period = config.options.expiry_period;
    impl->write_stall_limit = config.options.write_stall_limit;
    // What an earlier run of this worker left keeps the time it was stored:
    // past its time to live it goes now, the rest with the expiry passes.
    (void)adopt_stored_files(*impl->state, ServerState::Clock::now(), std::chrono::system_clock::now());
    impl->expiry.emplace(impl->main_context());
    impl->trim_timer.emplace(impl->main_context());
    asio::post(impl->main_context(), [p = impl.get()] { p->expiry_tick(); });
    for (auto& listener : impl->listeners) impl->accept(*listener);
    step = "failed to start the worker's threads for blocking work";
    impl->pool_work.emplace(impl->pool.get_executor());
    for (unsigned i = 0; i < std::max(1u, config.options.blocking_threads); ++i)
      impl->pool_threads.emplace_back([p = &impl->pool] { run_guarded(*p, "Blocking work failed"); });
    step = "failed to start the worker's I/O threads";
    for (auto& ctx : impl->contexts)
      impl->threads.emplace_back([c = ctx.get()] { run_guarded(*c, "Connection dropped"); });
  } catch (const std::exception& e) {
    return step + ": " + core::exception_text(e);
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::wait() {
  std::unique_lock lock(impl_->stop_mutex);
  impl_->stopped_cv.wait(lock, [this] { return impl_->stopped; });
}

void Server::stop() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    if (impl_->stopped) return;
  }
  impl_->halt();
  {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stopped = true;
  }
  impl_->stopped_cv.notify_all();
}

std::string Server::listening_line() const {
  return "Worker server listening on " + impl_->address + (impl_->state->token ? " (authenticated)" : "");
}

core::Result<void, std::string> serve_worker(Worker worker, ServeConfig config) {
  auto server = Server::start(std::move(worker), std::move(config));
  if (!server) return std::move(server).error();
  VELA_LOG(Info, kServerLogTarget, (*server)->listening_line(), {});
  (*server)->wait();
  return {};
}

}  // namespace vela::worker
