// Feeds arbitrary bytes to the stream message reader (MessagePack), the plan
// result readers (JSON and MessagePack) and the Python job reader (JSON).
// For each:
// - reading with long float arrays packed must give what reading without
//   packing gives: the same record, or the same failure text;
// - whatever is accepted must write back and read again to the same bytes.
// The driver's reply collection and the chunk cutting run on what reads.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/job.h"
#include "protocol/plan_result.h"
#include "protocol/stream.h"

namespace {

using vela::core::De;
using vela::core::DeError;
using vela::core::Result;
using vela::protocol::PlanResult;
using vela::protocol::PythonPipelineJob;
using vela::protocol::StreamMessage;

enum class Form { Json, MsgPack };

// The general path alone: no packed arrays, as a nested record is read.
template <class T>
Result<T, std::string> read_unpacked(std::string_view in, Form f) {
  auto tree = f == Form::MsgPack ? vela::core::scan_msgpack(in) : vela::core::scan_json(in);
  if (!tree.ok()) return std::move(tree).error();
  try {
    De de(tree.value());
    return T::read(f == Form::MsgPack ? de : de.buffered(), 0);
  } catch (DeError& e) {
    return std::move(e.msg);
  }
}

template <class T>
Result<T, std::string> read(std::string_view in, Form f) {
  if constexpr (requires { T::from_msgpack(in); }) {
    if (f == Form::MsgPack) return T::from_msgpack(in);
  }
  if constexpr (requires { T::from_json(in); }) {
    return T::from_json(in);
  }
  std::abort();
}

template <class T>
std::string written(const T& r, Form f) {
  if constexpr (requires { r.to_msgpack(); }) {
    if (f == Form::MsgPack) return r.to_msgpack();
  }
  if constexpr (requires { r.to_json(); }) {
    return r.to_json();
  }
  std::abort();
}

template <class T>
Result<T, std::string> check(std::string_view in, Form f) {
  auto got = read<T>(in, f);
  auto plain = read_unpacked<T>(in, f);
  if (got.ok() != plain.ok()) std::abort();
  if (!got.ok()) {
    if (got.error() != plain.error()) std::abort();
    return got;
  }
  const std::string out = written(got.value(), f);
  if (out != written(plain.value(), f)) std::abort();
  auto again = read<T>(out, f);
  if (!again.ok() || written(again.value(), f) != out) std::abort();
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto msg = check<StreamMessage>(in, Form::MsgPack);
  (void)check<PlanResult>(in, Form::MsgPack);
  if (auto r = check<PlanResult>(in, Form::Json); r.ok()) {
    // The document form of an accepted result reads back as the same result.
    auto back = PlanResult::from_json(r.value().to_doc().to_json());
    if (!back.ok() || back.value().to_json() != r.value().to_json()) std::abort();
  }
  (void)check<PythonPipelineJob>(in, Form::Json);

  vela::protocol::StreamReplies replies("s", 3, false);
  (void)replies.take_while_sending(in);
  (void)replies.take_after_end(in);
  if (msg.ok()) {
    if (const auto* c = msg.value().as<StreamMessage::ChunkData>()) {
      const auto& v = c->value;
      // Only shapes whose rows the tensor can hold: the cutter's own refusal
      // covers the rest, and a huge row count of empty rows is just slow.
      if (!v.is_tensor() || v.shape().empty() || v.shape()[0] <= v.values().size()) {
        auto chunks = vela::protocol::cut_into_chunks(v, 1 + c->chunk_index % 7);
        if (chunks.ok()) {
          size_t numbers = 0;
          for (const auto& k : chunks.value()) numbers += k.is_tensor() ? k.values().size() : 0;
          if (v.is_tensor() && numbers > v.values().size()) std::abort();
        }
      }
    }
  }
  return 0;
}
