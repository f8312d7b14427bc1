// Compiling a layered graph: 100 nodes per layer, each fed by two nodes of
// the layer before, every node with a registered filter and a cache that
// holds every tenth node's output. Reports the time per compilation at 1,000
// to 10,000 nodes and the fitted growth (in smoke mode, 1,000 nodes only).
#include <string>
#include <unordered_map>

#include "bench_main.h"
#include "compiler/compiler.h"

namespace {

using namespace vela;

class TableRegistry : public compiler::FilterRegistry {
 public:
  std::unordered_map<std::string, core::FilterMeta> metas;
  std::unordered_map<std::string, core::CacheKey::Bytes> hashes;

  std::optional<core::FilterMeta> meta(std::string_view id) const override {
    auto it = metas.find(std::string(id));
    if (it == metas.end()) return std::nullopt;
    return it->second;
  }
  std::optional<core::CacheKey::Bytes> config_hash(std::string_view id) const override {
    auto it = hashes.find(std::string(id));
    if (it == hashes.end()) return std::nullopt;
    return it->second;
  }
};

// Answers "stored" for every tenth question, in the compiler's sorted order.
class EveryTenthCache : public core::CacheStore {
 public:
  mutable uint64_t asked = 0;
  core::Result<bool> exists(const core::CacheKey&) const override { return asked++ % 10 == 0; }
  core::Result<std::optional<core::Value>> get(const core::CacheKey&) const override {
    return std::optional<core::Value>();
  }
  core::Status put(const core::CacheKey&, const core::Value&) const override { return {}; }
  core::Status remove(const core::CacheKey&) const override { return {}; }
  core::Result<std::optional<core::EntryMeta>> metadata(const core::CacheKey&) const override {
    return std::optional<core::EntryMeta>();
  }
};

struct Setup {
  core::Graph graph;
  TableRegistry registry;
  EveryTenthCache cache;
};

Setup layered(int64_t nodes) {
  constexpr int64_t kWidth = 100;
  Setup s;
  for (int64_t n = 0; n < nodes; ++n) {
    std::string id = "n" + std::to_string(n);
    s.graph.add_node(core::Node::filter_with_id(id, "F"));
    core::FilterMeta m;
    m.name = "F";
    m.cacheable = true;
    m.differentiable = n % 3 != 0;
    m.kind = core::FilterKind::Trainable;
    s.registry.metas[id] = m;
    core::CacheKey::Bytes b{};
    for (int k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(n >> (8 * k));
    s.registry.hashes[id] = b;
    if (n >= kWidth) {
      int64_t layer_start = (n / kWidth - 1) * kWidth;
      for (int64_t p : {layer_start + n % kWidth, layer_start + (n * 7 + 3) % kWidth})
        s.graph.add_edge(core::Edge{"e_" + std::to_string(s.graph.edges().size()), "n" + std::to_string(p), id,
                                    std::nullopt, false});
    }
  }
  return s;
}

void BM_CompileLayered(benchmark::State& state) {
  Setup s = layered(state.range(0));
  for (auto _ : state) {
    auto r = compiler::compile(s.graph, s.registry, compiler::CompileMode::Inference, &s.cache);
    if (!r.ok()) return state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CompileLayered)->Unit(benchmark::kMillisecond)->Apply([](benchmark::internal::Benchmark* b) {
  if (vela::bench::smoke()) {
    b->Arg(1000);
    return;
  }
  b->Arg(1000)->Arg(2000)->Arg(5000)->Arg(10000)->Complexity(benchmark::oNLogN);
});

}  // namespace

VELA_BENCH_MAIN()
