// Graph.set_data_store: the optional store that remote dispatch sends plan
// inputs through.
#include <cstdlib>

#include "core/s3_store.h"
#include "core/text.h"
#include "python/graph.h"

namespace vela::python {

namespace {

// An environment variable that is unset or not valid UTF-8 counts as
// missing; an empty one counts as given.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !core::text::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

Ref graph_set_data_store(PyGraph& g, const Signature& sig, const Args& a) {
  const std::string kind = text_arg(sig, a, 0);
  const auto path = opt_path_arg(sig, a, 1);
  // The bucket names the default copy directory.
  const auto bucket = opt_path_arg(sig, a, 2);
  const auto prefix = opt_text_arg(sig, a, 3);
  const auto endpoint = opt_text_arg(sig, a, 4);
  const auto access_key = opt_text_arg(sig, a, 5);
  const auto secret_key = opt_text_arg(sig, a, 6);
  const auto cache_dir = opt_path_arg(sig, a, 7);

  if (kind == "local") {
    if (!path) raise(PyExc_ValueError, "local store requires 'path'");
    // Workers read what it holds by reference: it must be ours alone.
    auto store = core::LocalDataStore::open(*path);
    if (!store.ok()) raise(PyExc_RuntimeError, store.error().display());
    g.data_store = std::move(store).value();
    return {};
  }
  if (kind == "s3") {
    if (!bucket) raise(PyExc_ValueError, "s3 store requires 'bucket'");
    if (!endpoint) raise(PyExc_ValueError, "s3 store requires 'endpoint'");
    auto access = access_key ? access_key : env_text("AWS_ACCESS_KEY_ID");
    if (!access) raise(PyExc_ValueError, "s3 store requires 'access_key' or AWS_ACCESS_KEY_ID env var");
    auto secret = secret_key ? secret_key : env_text("AWS_SECRET_ACCESS_KEY");
    if (!secret) raise(PyExc_ValueError, "s3 store requires 'secret_key' or AWS_SECRET_ACCESS_KEY env var");
    std::string dir = cache_dir ? *cache_dir : core::path_text(core::default_s3_cache_dir(*bucket));
    // Trust anchors come from AWS_CA_BUNDLE when it names a file, as for the
    // AWS tools (an endpoint with a private CA); otherwise the system's.
    core::S3DataStore::Tls tls;
    if (const auto bundle = env_text("AWS_CA_BUNDLE"); bundle && !bundle->empty()) tls.ca_file = *bundle;
    auto store = core::S3DataStore::create(*bucket, prefix.value_or(""), *endpoint, std::move(*access),
                                           std::move(*secret), std::move(dir), std::move(tls));
    if (!store.ok()) raise(PyExc_RuntimeError, store.error().display());
    g.data_store = std::move(store).value();
    return {};
  }
  raise(PyExc_ValueError, "unknown store type: '" + kind + "'. Available: local, s3");
}

}  // namespace vela::python
