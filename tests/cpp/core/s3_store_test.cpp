// The S3 store against a real S3-compatible server (moto, started by
// tests/support/s3_server.py) on 127.0.0.1 over TLS with a test CA, with
// boto3 (tests/support/s3_peer.py) as an independent peer. The server checks
// every request's signature.
#include "core/s3_store.h"
#include "source_dir.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/curl_support.h"
#include "core/log.h"
#include "core/s3_sign.h"
#include "hang_bound.h"
#include "store_support.h"

namespace vela::core {
namespace {

namespace fs = std::filesystem;
using testing_support::error_text;
using testing_support::Holds;
using testing_support::slurp;
using testing_support::TempDir;
using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---------------------------------------------------------------- processes

using Env = std::vector<std::pair<std::string, std::string>>;

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

Child spawn(const std::vector<std::string>& argv, const Env& env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  return {pid, in[1], out[0]};
}

struct RunResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
};

// Runs a short helper to completion: feeds it `input`, collects its output.
RunResult run(const std::vector<std::string>& argv, const Env& env = {}, std::string_view input = {}) {
  Child c = spawn(argv, env);
  RunResult r;
  if (c.pid <= 0) return r;
  ::signal(SIGPIPE, SIG_IGN);
  for (size_t off = 0; off < input.size();) {
    ssize_t n = ::write(c.in, input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(c.in);
  char buf[65536];
  for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(c.out);
  int st = 0;
  ::waitpid(c.pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string test_python() {
  const char* e = std::getenv("VELA_TEST_PYTHON");
  return e && *e ? e : std::string(VELA_SOURCE_DIR) + "/.venv/bin/python";
}

std::string support(const char* name) { return std::string(VELA_SOURCE_DIR) + "/tests/support/" + name; }

// Why the server cannot be run here, or empty when it can.
std::string why_no_server() {
  std::string py = test_python();
  if (::access(py.c_str(), X_OK) != 0) return "no Python at " + py + " (set VELA_TEST_PYTHON)";
  const char* check =
      "import importlib.util, sys\n"
      "sys.exit(0 if all(importlib.util.find_spec(m) for m in ('moto', 'boto3', 'werkzeug')) else 1)";
  if (run({py, "-c", check}).status != 0) return "moto/boto3 not installed for " + py;
  return {};
}

class S3Server {
 public:
  ~S3Server() { stop(); }

  // Starts the server and waits for its connection line.
  ::testing::AssertionResult start(const fs::path& dir, const std::string& bucket) {
    return start_script("s3_server.py", {"--dir", dir.string(), "--bucket", bucket});
  }
  ::testing::AssertionResult start_script(const char* script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {test_python(), support(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = spawn(argv, {});
    if (child_.pid <= 0) return ::testing::AssertionFailure() << "cannot start the S3 server";
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{child_.out, POLLIN, 0};
      const int waited = ::poll(&p, 1, std::chrono::milliseconds(vela::testing_support::kHang).count());
      if (waited <= 0) return ::testing::AssertionFailure() << "S3 server did not start";
      char buf[4096];
      ssize_t n = ::read(child_.out, buf, sizeof buf);
      if (n <= 0) return ::testing::AssertionFailure() << "S3 server ended before it was ready";
      line.append(buf, static_cast<size_t>(n));
    }
    auto doc = Doc::from_json(line.substr(0, line.find('\n')));
    if (!doc.ok()) return ::testing::AssertionFailure() << "bad S3 server line: " << line;
    auto field = [&](const char* k) { return doc.value().get(k) ? doc.value().get(k)->as_str() : std::string(); };
    endpoint = field("endpoint");
    ca_file = field("ca_file");
    access_key = field("access_key");
    secret_key = field("secret_key");
    return ::testing::AssertionSuccess();
  }

  void stop() {
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGTERM);
    ::waitpid(child_.pid, nullptr, 0);
    ::close(child_.in);
    ::close(child_.out);
    child_ = {};
  }

  std::string endpoint, ca_file, access_key, secret_key;

 private:
  Child child_;
};

// ---------------------------------------------------------------- signer

TEST(S3Sign, KnownAnswer) {
  // The GET example of the Signature Version 4 documentation.
  s3::Signer signer("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1");
  const std::string empty_hash = s3::sha256_hex("");
  EXPECT_EQ(empty_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  s3::SignInput in{"GET",
                   "/test.txt",
                   "",
                   {{"x-amz-date", "20130524T000000Z"},
                    {"range", "bytes=0-9"},
                    {"host", "examplebucket.s3.amazonaws.com"},
                    {"x-amz-content-sha256", empty_hash}},
                   empty_hash,
                   "20130524T000000Z"};
  EXPECT_EQ(signer.authorization(in),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(s3::amz_date(std::chrono::system_clock::from_time_t(1369353600)), "20130524T000000Z");
}

TEST(S3Sign, UriEncode) {
  struct Case {
    std::string in;
    bool keep_slash;
    std::string out;
  };
  std::vector<Case> cases = {
      {"runs/7/out", true, "runs/7/out"},
      {"runs/7/out", false, "runs%2F7%2Fout"},
      {"AZaz09-._~", true, "AZaz09-._~"},
      {"a b+c=d?e#f%&", true, "a%20b%2Bc%3Dd%3Fe%23f%25%26"},
      {"\xc3\xa9*", true, "%C3%A9%2A"},
  };
  for (const auto& c : cases) EXPECT_EQ(s3::uri_encode(c.in, c.keep_slash), c.out) << c.in;
}

// ---------------------------------------------------------------- without a server

TEST(S3DataStore, CreateChecksEndpointAndPreparesCopyDirectory) {
  TempDir dir;
  for (std::string bad : {"host/path", "user@host", "host:99999", "host?x=1", "a b"}) {
    auto r = S3DataStore::create("b", "", bad, "AK", "SK", dir.path() / "c");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error().display(), StartsWith("data store error: S3 bucket error: invalid endpoint")) << bad;
  }

  // No request is made: nothing listens on this port.
  const fs::path copies = dir.path() / "x" / "y" / "copies";
  auto r = S3DataStore::create("bkt", "pre/", "127.0.0.1:9", "AK", "very-secret-key", copies);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const auto& store = *r.value();
  EXPECT_EQ(store.config(), StorageConfig(StorageConfig::S3{"bkt", "pre/", std::nullopt, "127.0.0.1:9"}));
  EXPECT_EQ(store.object_key(CacheKey::hash_data("abc")),
            "pre/ce91dc5eec0139adf091900d225971d6ad246a845bad791b5693a9d0d55dd391");
  EXPECT_THAT(store.debug(), Not(HasSubstr("very-secret-key")));
  EXPECT_THAT(store.debug(), HasSubstr("\"bkt\""));

  // The copy directory is created private to the user.
  EXPECT_TRUE(store.keeps_copies());
  struct stat st {};
  ASSERT_EQ(::stat(copies.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(default_s3_cache_dir("models"), fs::temp_directory_path() / "vela-s3-cache-models");
}

TEST(S3DataStore, KeysWithNulBytesAreRefused) {
  TempDir dir;
  const fs::path copies = dir.path() / "copies";
  auto prefixed = S3DataStore::create("b", std::string("runs\0/", 6), "127.0.0.1:9", "AK", "SK", copies);
  ASSERT_FALSE(prefixed.ok());
  EXPECT_EQ(prefixed.error().display(), "data store error: S3 bucket error: prefix holds a NUL byte: \"runs\\0/\"");

  // A copy named by the part before the NUL must not answer for the key.
  auto r = S3DataStore::create("b", "", "127.0.0.1:9", "AK", "SK", copies);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const auto& store = *r.value();
  ASSERT_TRUE(store.keeps_copies());
  std::ofstream(copies / "x") << Value::json(Doc::str("another object")).to_json();
  ASSERT_TRUE(store.get(DataRef::S3{"b", "x", std::nullopt}).ok());
  const DataRef nul = DataRef::S3{"b", std::string("x\0y", 3), std::nullopt};
  const std::string refused = "object key holds a NUL byte: \"x\\0y\"";
  EXPECT_EQ(error_text(store.get(nul)), "data store error: S3 GET failed: " + refused);
  EXPECT_THAT(store.exists(nul), Holds(false));
  EXPECT_EQ(error_text(store.remove(nul)), "data store error: S3 DELETE failed: " + refused);
  EXPECT_TRUE(fs::exists(copies / "x"));
}

// Copies are read from the directory checked when the store was made: one
// put in its place later (by another user, in a shared parent) is never read.
TEST(S3DataStore, CopiesStayInTheDirectoryChecked) {
  TempDir dir;
  const fs::path copies = dir.path() / "copies";
  auto r = S3DataStore::create("b", "", "127.0.0.1:9", "AK", "SK", copies);
  ASSERT_TRUE(r.ok()) << r.error().display();
  const auto& store = *r.value();
  ASSERT_TRUE(store.keeps_copies());
  const CacheKey key = CacheKey::hash_data("k");
  for (const std::string& name : {std::string("x"), key.to_hex()}) {
    std::ofstream(copies / name) << Value::json(Doc::str("ours")).to_json();
  }
  fs::rename(copies, dir.path() / "moved");
  fs::create_directory(copies);
  for (const std::string& name : {std::string("x"), key.to_hex()}) {
    std::ofstream(copies / name) << Value::json(Doc::str("planted")).to_json();
  }
  const auto from_s3 = store.get(DataRef::S3{"b", "x", std::nullopt});
  ASSERT_TRUE(from_s3.ok()) << from_s3.error().display();
  EXPECT_EQ(from_s3.value(), Value::json(Doc::str("ours")));
  const auto cached = store.get(DataRef::Cached{key});
  ASSERT_TRUE(cached.ok()) << cached.error().display();
  EXPECT_EQ(cached.value(), Value::json(Doc::str("ours")));

  // A link in the held directory is not a copy: the object is asked for
  // (and nothing listens here).
  fs::remove(dir.path() / "moved" / "x");
  fs::create_symlink(copies / "x", dir.path() / "moved" / "x");
  EXPECT_FALSE(store.get(DataRef::S3{"b", "x", std::nullopt}).ok());
}

// Listens on 127.0.0.1 and never accepts: connections complete in the
// kernel and then hear nothing. Closing it resets them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    endpoint = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentListener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string endpoint;

 private:
  int fd_ = -1;
};

// What an exists request answered: "true", "false" or its error's text.
std::string exists_text(const Result<bool>& found) {
  return found.ok() ? (found.value() ? "true" : "false") : found.error().display();
}

// The requests each store makes, with the text of each failure; exists,
// which never fails, reports as "exists: false" or "exists: true".
std::vector<std::string> every_request(const S3DataStore& store) {
  const CacheKey k = CacheKey::hash_data("stalled");
  return {error_text(store.put(k, Value::json(Doc::str("v")))), error_text(store.get(DataRef::Cached{k})),
          error_text(store.remove(DataRef::S3{"b", "p/x", std::nullopt})),
          "exists: " + exists_text(store.exists(DataRef::Cached{k}))};
}

// The endpoints that never finish an answer: one that never answers the
// TLS handshake and, when Python can run the stand-ins, one that falls
// silent after it and one that trickles its answer.
struct StallingEndpoints {
  SilentListener silent;
  S3Server after_handshake, trickling;
  bool with_tls = false;

  explicit StallingEndpoints(const fs::path& dir) {
    if (!why_no_server().empty()) return;
    with_tls = after_handshake.start_script("stall_server.py", {"--dir", (dir / "tls1").string()}) &&
               trickling.start_script("stall_server.py", {"--dir", (dir / "tls2").string(), "--trickle"});
  }

  struct Endpoint {
    std::string name;
    std::string endpoint;
    std::optional<fs::path> ca_file;
  };
  std::vector<Endpoint> all() const {
    std::vector<Endpoint> out = {{"no handshake", silent.endpoint, std::nullopt}};
    if (with_tls) {
      out.push_back({"silent after the handshake", after_handshake.endpoint, after_handshake.ca_file});
      out.push_back({"trickling", trickling.endpoint, trickling.ca_file});
    }
    return out;
  }
  void release() {
    silent.close();
    after_handshake.stop();
    trickling.stop();
  }
};

TEST(S3DataStore, StalledEndpointsTimeOut) {
  EXPECT_EQ(S3DataStore::Timeouts{}.connect, std::chrono::seconds(10));
  EXPECT_EQ(S3DataStore::Timeouts{}.low_speed_bytes, 1024u);
  EXPECT_EQ(S3DataStore::Timeouts{}.low_speed_time, std::chrono::seconds(20));
  TempDir dir;
  StallingEndpoints stalling(dir.path());
  ASSERT_FALSE(stalling.silent.endpoint.empty());
  // Nothing answers the handshake: the connect limit ends every request.
  // Past it, an answer that stops, or that moves a few bytes a second, is
  // far below the low-speed floor and ends once it has been so that long.
  // Each store's other limit lies past every wait.
  S3DataStore::Timeouts quick_connect;
  quick_connect.connect = std::chrono::milliseconds(300);
  quick_connect.low_speed_time = vela::testing_support::kHang;
  S3DataStore::Timeouts quick_transfer;
  quick_transfer.connect = vela::testing_support::kHang;
  quick_transfer.low_speed_time = std::chrono::seconds(1);
  const auto endpoints = stalling.all();
  std::vector<std::shared_ptr<S3DataStore>> stores;
  for (const auto& e : endpoints) {
    auto r = S3DataStore::create("b", "p/", e.endpoint, "AK", "SK", dir.path() / "copies", {e.ca_file},
                                 e.ca_file ? quick_transfer : quick_connect);
    ASSERT_TRUE(r.ok()) << r.error().display();
    stores.push_back(r.value());
  }
  // Side by side, so that the limits are waited out once.
  const auto texts = vela::testing_support::within_hang(
      [&] {
        std::vector<std::future<std::vector<std::string>>> each;
        for (const auto& s : stores) each.push_back(std::async(std::launch::async, [s] { return every_request(*s); }));
        std::vector<std::vector<std::string>> out;
        for (auto& f : each) out.push_back(f.get());
        return out;
      },
      [&] { stalling.release(); });
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const std::string why = endpoints[i].ca_file
                                ? "failed: the endpoint stalled: Timeout was reached: Operation too slow"
                                : "failed: the endpoint stalled: Timeout was reached: ";
    for (size_t j = 0; j < 3; ++j) EXPECT_THAT(texts[i][j], HasSubstr(why)) << endpoints[i].name;
    EXPECT_EQ(texts[i][3], "exists: false") << endpoints[i].name;
  }
}

TEST(S3DataStore, StopScopeEndsEveryRequestAtOnce) {
  TempDir dir;
  StallingEndpoints stalling(dir.path());
  ASSERT_FALSE(stalling.silent.endpoint.empty());
  // The store's own limits, here longer than any wait of the test, would
  // end each request too; a stop set while the request waits ends it first.
  using Request = std::function<std::string(const S3DataStore&)>;
  const CacheKey k = CacheKey::hash_data("stopped");
  const std::vector<std::pair<const char*, Request>> requests = {
      {"put", [&](const S3DataStore& s) { return error_text(s.put(k, Value::json(Doc::str("v")))); }},
      {"get", [&](const S3DataStore& s) { return error_text(s.get(DataRef::Cached{k})); }},
      {"remove", [&](const S3DataStore& s) { return error_text(s.remove(DataRef::S3{"b", "p/x", std::nullopt})); }},
      {"exists", [&](const S3DataStore& s) { return exists_text(s.exists(DataRef::Cached{k})); }},
  };
  S3DataStore::Timeouts patient;
  patient.connect = 2 * vela::testing_support::kHang;
  patient.low_speed_time = 2 * vela::testing_support::kHang;
  for (const auto& e : stalling.all()) {
    auto r = S3DataStore::create("b", "p/", e.endpoint, "AK", "SK", dir.path() / "copies", {e.ca_file}, patient);
    ASSERT_TRUE(r.ok()) << r.error().display();
    for (const auto& [name, request] : requests) {
      std::atomic<bool> stop{false};
      auto f = std::async(std::launch::async, [&, &request = request] {
        CurlStopScope scope(stop);
        return request(*r.value());
      });
      EXPECT_EQ(f.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << e.name << " " << name;
      stop = true;
      const bool in_time = f.wait_for(vela::testing_support::kHang) == std::future_status::ready;
      if (!in_time) stalling.release();
      const std::string text = f.get();
      EXPECT_TRUE(in_time) << e.name << " " << name;
      EXPECT_THAT(text, AnyOf(HasSubstr("failed: stopped: its caller gave up waiting"), Eq("false")))
          << e.name << " " << name;
    }
  }
}

TEST(S3DataStore, RefusesCopyDirectoryNotOursAlone) {
  TempDir dir;
  std::vector<fs::path> foreign;
  // One of ours that others could write may hold their files already: it is
  // not narrowed and used, but left as it is.
  foreign.push_back(dir.path() / "open");
  fs::create_directory(foreign.back());
  ASSERT_EQ(::chmod(foreign.back().c_str(), 0777), 0);
  if (::geteuid() == 0) {
    fs::path d = dir.path() / "theirs";
    fs::create_directory(d);
    ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
    foreign.push_back(d);
    // A link of ours that leads into their directory is refused as well.
    fs::create_directory_symlink(d, dir.path() / "link");
    foreign.push_back(dir.path() / "link");
  } else {
    foreign.push_back("/");  // owned by root
  }
  for (const auto& d : foreign) {
    auto r = S3DataStore::create("b", "", "127.0.0.1:9", "AK", "SK", d);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value()->keeps_copies()) << d;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  // A regular file or an empty path cannot hold copies either.
  std::ofstream(dir.path() / "file") << "x";
  for (const fs::path& d : {dir.path() / "file", fs::path()}) {
    auto r = S3DataStore::create("b", "", "127.0.0.1:9", "AK", "SK", d);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value()->keeps_copies()) << d;
  }
}

// ---------------------------------------------------------------- against the server

constexpr const char* kBucket = "vela-test";

class S3Store : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = why_no_server();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(server_.start(dir_.path() / "server", kBucket));
  }

  // The store's limits lie past every wait here: a stand-in slowed by a
  // busy machine is waited for, and a stall shows as the store's error.
  std::shared_ptr<S3DataStore> make(const std::string& prefix, std::optional<std::string> secret = {},
                                    bool trust_test_ca = true) {
    S3DataStore::Tls tls;
    if (trust_test_ca) tls.ca_file = server_.ca_file;
    S3DataStore::Timeouts patient;
    patient.connect = vela::testing_support::kHang;
    patient.low_speed_time = vela::testing_support::kHang;
    auto r = S3DataStore::create(kBucket, prefix, server_.endpoint, server_.access_key,
                                 secret.value_or(server_.secret_key), copies(), tls, patient);
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? r.value() : nullptr;
  }

  fs::path copies() const { return dir_.path() / "copies"; }

  // The independent client: op is get, put or delete.
  RunResult peer(const std::string& op, const std::string& key, std::string_view input = {}) {
    return run({test_python(), support("s3_peer.py"), op, kBucket, key},
               {{"VELA_S3_ENDPOINT", server_.endpoint},
                {"VELA_S3_CA_FILE", server_.ca_file},
                {"VELA_S3_ACCESS_KEY", server_.access_key},
                {"VELA_S3_SECRET_KEY", server_.secret_key}},
               input);
  }

  TempDir dir_{"vela-s3-test"};
  S3Server server_;
};

Value sample(double x) { return Value::tensor({x, 2.5, -1e-7, 1e300}, {2, 2}); }

TEST_F(S3Store, PutGetExistsRemoveCheckedByPeer) {
  auto store = make("runs/");
  ASSERT_TRUE(store);
  const Value v = sample(1);
  const CacheKey k = CacheKey::hash_data("one");
  const std::string okey = "runs/" + k.to_hex();

  auto ref = store->put(k, v);
  ASSERT_TRUE(ref.ok()) << ref.error().display();
  EXPECT_EQ(ref.value(), DataRef(DataRef::S3{kBucket, okey, std::nullopt}));
  RunResult body = peer("get", okey);
  ASSERT_EQ(body.status, 0);
  EXPECT_EQ(body.out, v.to_json());
  EXPECT_EQ(slurp(copies() / k.to_hex()), v.to_json());

  const DataRef cached = DataRef::Cached{k};
  for (const DataRef& r : {ref.value(), cached}) {
    auto got = store->get(r);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got.value(), v);
    EXPECT_THAT(store->exists(r), Holds(true));
  }

  // A value the peer stored is fetched through a Cached reference and then
  // kept as a copy.
  const Value w = Value::json(Doc::object({{"a", Doc::str("b")}}));
  const CacheKey k2 = CacheKey::hash_data("two");
  ASSERT_EQ(peer("put", "runs/" + k2.to_hex(), w.to_json()).status, 0);
  EXPECT_FALSE(fs::exists(copies() / k2.to_hex()));
  EXPECT_THAT(store->get(DataRef::Cached{k2}), Holds(w));
  EXPECT_EQ(slurp(copies() / k2.to_hex()), w.to_json());
  EXPECT_THAT(store->meta(DataRef::Cached{k2}), Holds(StoreMeta{"json", 1, {}}));

  // Removing an S3 reference deletes the object and its copy.
  ASSERT_TRUE(store->remove(ref.value()).ok());
  EXPECT_EQ(peer("get", okey).status, 3);
  EXPECT_FALSE(fs::exists(copies() / k.to_hex()));
  EXPECT_THAT(store->exists(ref.value()), Holds(false));
  EXPECT_THAT(store->exists(cached), Holds(false));
  auto gone = store->get(ref.value());
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().display(), StartsWith("data store error: S3 GET failed: HTTP status 404: "));
  EXPECT_THAT(gone.error().display(), HasSubstr("NoSuchKey"));

  // Removing a Cached reference deletes the copy, then the object.
  ASSERT_TRUE(store->remove(DataRef::Cached{k2}).ok());
  EXPECT_EQ(peer("get", "runs/" + k2.to_hex()).status, 3);
  EXPECT_FALSE(fs::exists(copies() / k2.to_hex()));
}

TEST_F(S3Store, ConcurrentCallersShareOneStore) {
  auto store = make("par/");
  ASSERT_TRUE(store);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const CacheKey k = CacheKey::hash_data("t" + std::to_string(t) + "-" + std::to_string(i));
        const Value v = sample(t * 10 + i);
        auto ref = store->put(k, v);
        if (!ref.ok()) continue;
        fs::remove(copies() / k.to_hex());  // make the get download
        auto got = store->get(ref.value());
        if (got.ok() && got.value() == v) ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 20);
}

TEST_F(S3Store, ObjectKeysAndCopyNames) {
  const CacheKey k = CacheKey::hash_data("k");
  const Value v = sample(3);
  // No separator is added: a prefix without "/" makes one segment, whose copy
  // name differs from the key's digits, so the first get downloads it.
  auto flat = make("p");
  ASSERT_TRUE(flat);
  auto ref = flat->put(k, v);
  ASSERT_TRUE(ref.ok()) << ref.error().display();
  EXPECT_EQ(ref.value().as<DataRef::S3>()->key, "p" + k.to_hex());
  EXPECT_EQ(peer("get", "p" + k.to_hex()).out, v.to_json());
  EXPECT_TRUE(fs::exists(copies() / k.to_hex()));
  EXPECT_FALSE(fs::exists(copies() / ("p" + k.to_hex())));
  EXPECT_THAT(flat->get(ref.value()), Holds(v));
  EXPECT_EQ(slurp(copies() / ("p" + k.to_hex())), v.to_json());

  // An empty prefix: the object key is the digits alone.
  auto bare = make("");
  ASSERT_TRUE(bare);
  const CacheKey k2 = CacheKey::hash_data("k2");
  EXPECT_THAT(bare->put(k2, v), Holds(DataRef(DataRef::S3{kBucket, k2.to_hex(), std::nullopt})));
  EXPECT_EQ(peer("get", k2.to_hex()).out, v.to_json());

  // The bucket and region of a reference are not read: objects always come
  // from the store's own bucket.
  fs::remove(copies() / k2.to_hex());
  EXPECT_THAT(bare->get(DataRef::S3{"elsewhere", k2.to_hex(), "eu-west-1"}), Holds(v));

  // A key whose last segment cannot name a file is fetched without a copy.
  ASSERT_EQ(peer("put", "dir/..", v.to_json()).status, 0);
  EXPECT_THAT(bare->get(DataRef::S3{kBucket, "dir/..", std::nullopt}), Holds(v));
  EXPECT_THAT(bare->exists(DataRef::S3{kBucket, "", std::nullopt}), Holds(false));
  EXPECT_EQ(error_text(bare->remove(DataRef::S3{kBucket, "", std::nullopt})),
            "data store error: S3 DELETE failed: empty object key");
}

TEST_F(S3Store, LocalCopiesServeGetsAndTornCopiesRecover) {
  auto store = make("c/");
  ASSERT_TRUE(store);
  const Value v = sample(5);
  const CacheKey k = CacheKey::hash_data("served");
  auto ref = store->put(k, v);
  ASSERT_TRUE(ref.ok()) << ref.error().display();

  // Deleted behind the store's back: the copy still serves the value.
  ASSERT_EQ(peer("delete", "c/" + k.to_hex()).status, 0);
  EXPECT_THAT(store->get(ref.value()), Holds(v));
  EXPECT_THAT(store->get(DataRef::Cached{k}), Holds(v));
  EXPECT_THAT(store->exists(DataRef::Cached{k}), Holds(true));  // answered by the copy
  EXPECT_THAT(store->exists(ref.value()), Holds(false));        // asks the server

  // A torn copy is fetched again and replaced.
  const Value w = sample(6);
  const CacheKey k2 = CacheKey::hash_data("torn");
  auto ref2 = store->put(k2, w);
  ASSERT_TRUE(ref2.ok()) << ref2.error().display();
  const fs::path copy2 = copies() / k2.to_hex();
  const std::string full = slurp(copy2);
  fs::resize_file(copy2, full.size() / 2);
  EXPECT_THAT(store->get(DataRef::Cached{k2}), Holds(w));
  EXPECT_EQ(slurp(copy2), full);
  fs::resize_file(copy2, 3);
  EXPECT_THAT(store->get(ref2.value()), Holds(w));
  EXPECT_EQ(slurp(copy2), full);
  // A torn copy whose object is gone reports the failed download.
  fs::resize_file(copies() / k.to_hex(), 3);
  EXPECT_THAT(error_text(store->get(ref.value())), StartsWith("data store error: S3 GET failed: HTTP status 404"));

  // A body that is not a value's JSON fails the get and leaves no copy.
  const CacheKey k3 = CacheKey::hash_data("junk");
  ASSERT_EQ(peer("put", "c/" + k3.to_hex(), "not json").status, 0);
  const std::string reader = Value::from_json("not json").error();
  EXPECT_EQ(error_text(store->get(DataRef::S3{kBucket, "c/" + k3.to_hex(), std::nullopt})),
            "data store error: deserialize failed: " + reader);
  EXPECT_EQ(error_text(store->get(DataRef::Cached{k3})), "data store error: " + reader);
  EXPECT_FALSE(fs::exists(copies() / k3.to_hex()));

  // Copies are written whole under a temporary name; none is left behind.
  for (const auto& e : fs::directory_iterator(copies()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(S3Store, ErrorsFromAStoppedServer) {
  auto store = make("s/");
  ASSERT_TRUE(store);
  const Value v = sample(7);
  const CacheKey k = CacheKey::hash_data("kept");
  auto ref = store->put(k, v);
  ASSERT_TRUE(ref.ok()) << ref.error().display();
  server_.stop();

  auto put = store->put(CacheKey::hash_data("new"), v);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().kind(), VelaError::Kind::DataStore);
  EXPECT_THAT(put.error().display(), StartsWith("data store error: S3 PUT failed: Couldn't connect to server"));
  EXPECT_FALSE(fs::exists(copies() / CacheKey::hash_data("new").to_hex()));

  // Copies still answer.
  EXPECT_THAT(store->get(ref.value()), Holds(v));
  EXPECT_THAT(store->exists(DataRef::Cached{k}), Holds(true));

  const CacheKey missing = CacheKey::hash_data("missing");
  EXPECT_THAT(error_text(store->get(DataRef::Cached{missing})),
              StartsWith("data store error: S3 GET failed: Couldn't connect to server"));
  EXPECT_THAT(store->exists(DataRef::Cached{missing}), Holds(false));
  EXPECT_THAT(store->exists(DataRef::S3{kBucket, "s/" + missing.to_hex(), std::nullopt}), Holds(false));

  // A failed delete keeps the copy; a Cached remove always succeeds.
  auto rm = store->remove(ref.value());
  ASSERT_FALSE(rm.ok());
  EXPECT_THAT(rm.error().display(), StartsWith("data store error: S3 DELETE failed: Couldn't connect to server"));
  EXPECT_TRUE(fs::exists(copies() / k.to_hex()));
  EXPECT_TRUE(store->remove(DataRef::Cached{k}).ok());
  EXPECT_FALSE(fs::exists(copies() / k.to_hex()));

  // References the store does not resolve.
  EXPECT_EQ(error_text(store->get(DataRef::Stream{"e", StreamFormat::Csv})),
            "data store error: Unsupported DataRef type for S3DataStore");
  EXPECT_THAT(store->exists(DataRef::Zarr{"b", "p", std::nullopt}), Holds(false));
  EXPECT_THAT(store->exists(DataRef::Inline{v}), Holds(true));
  EXPECT_THAT(store->get(DataRef::Inline{v}), Holds(v));
  EXPECT_TRUE(store->remove(DataRef::Stream{"e", StreamFormat::Csv}).ok());
}

class CaptureSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void event(const log::Event& e) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string s(e.target);
    s += " " + e.message;
    for (const auto& f : e.fields) s += " " + f.name + "=" + f.value;
    lines_.push_back(std::move(s));
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(S3Store, TlsAndSignaturesAreCheckedAndSecretsStayHidden) {
  auto sink = std::make_shared<CaptureSink>();
  log::set_sink(sink, log::Level::Trace);
  const std::string wrong = "wrong-secret-Zq81";

  // Without the test CA among the trust anchors the server is refused.
  auto untrusting = make("t/", std::nullopt, false);
  ASSERT_TRUE(untrusting);
  auto tls = untrusting->put(CacheKey::hash_data("t"), Value());
  ASSERT_FALSE(tls.ok());
  EXPECT_THAT(tls.error().display(), StartsWith("data store error: S3 PUT failed: "));
  EXPECT_THAT(tls.error().display(), HasSubstr("certificate"));

  // A wrong secret gives a signature the server refuses.
  auto forged = make("t/", wrong);
  ASSERT_TRUE(forged);
  auto denied = forged->put(CacheKey::hash_data("t"), Value());
  ASSERT_FALSE(denied.ok());
  EXPECT_THAT(denied.error().display(), StartsWith("data store error: S3 PUT failed: HTTP status 403: "));
  EXPECT_THAT(denied.error().display(), HasSubstr("SignatureDoesNotMatch"));
  EXPECT_THAT(forged->exists(DataRef::Cached{CacheKey::hash_data("t")}), Holds(false));

  auto good = make("t/");
  ASSERT_TRUE(good);
  auto ref = good->put(CacheKey::hash_data("t"), Value::bytes({1, 2}));
  ASSERT_TRUE(ref.ok()) << ref.error().display();
  EXPECT_TRUE(good->get(ref.value()).ok());
  log::set_sink(nullptr);

  std::vector<std::string> texts = {tls.error().display(), tls.error().debug(), denied.error().display(),
                                    denied.error().debug(), good->debug(), forged->debug()};
  auto lines = sink->lines();
  EXPECT_FALSE(lines.empty());
  texts.insert(texts.end(), lines.begin(), lines.end());
  for (const auto& t : texts) {
    EXPECT_THAT(t, Not(HasSubstr(server_.secret_key)));
    EXPECT_THAT(t, Not(HasSubstr(wrong)));
  }
}

}  // namespace
}  // namespace vela::core
