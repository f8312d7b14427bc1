/*
 * Writes and reads PipelineFile and PythonPipelineJob as JSON by pairing each with a table of
 * member names and member pointers. One generic writer and one generic reader walk that table, and
 * the overloaded read_member picks how each member's type is decoded from a node of a scanned
 * message. A job's files are read by calling PipelineFile::read on each array element, so nested
 * files take the same table path. Each from_json hands its text and its read function to the
 * shared wire reader.
 */
#include "protocol/job.h"

#include <tuple>

#include "core/field_table.h"
#include "protocol/wire.h"

namespace vela::protocol {

using core::De;
using core::Doc;
using core::field;
using core::Presence;

namespace {

constexpr auto file_fields() {
  return std::make_tuple(field("path", &PipelineFile::path), field("content", &PipelineFile::content));
}

// input_data is the only member marked Optional, so a job without it still reads.
constexpr auto job_fields() {
  return std::make_tuple(field("job_id", &PythonPipelineJob::job_id),
                         field("pipeline_id", &PythonPipelineJob::pipeline_id),
                         field("investigation_id", &PythonPipelineJob::investigation_id),
                         field("files", &PythonPipelineJob::files),
                         field("requirements", &PythonPipelineJob::requirements),
                         field("entry_point", &PythonPipelineJob::entry_point),
                         field("input_data", &PythonPipelineJob::input_data, Presence::Optional),
                         field("params", &PythonPipelineJob::params));
}

void read_member(const De& de, uint32_t i, std::string& s) { s = wire::read_text(de, i); }
void read_member(const De& de, uint32_t i, Doc& d) { d = wire::read_document(de, i); }
// wire::read_opt decides between an empty optional and a document read by read_document.
void read_member(const De& de, uint32_t i, std::optional<Doc>& d) {
  d = wire::read_opt<Doc>(de, i, wire::read_document);
}
// Anything but a sequence is refused before the vector is touched.
void read_member(const De& de, uint32_t i, std::vector<PipelineFile>& files) {
  wire::require_seq(de, i);
  // Clearing first keeps files from an earlier value out of the result.
  files.clear();
  files.reserve(de.len(i));
  de.for_each_element(i, [&](uint32_t c) { files.push_back(PipelineFile::read(de, c)); });
}

template <class Obj, class Table>
void write_record(std::string& out, const Obj& obj, const Table& table) {
  wire::write_record_json(out, obj, table, [](std::string& o, const auto& v) { wire::put_json(o, v); });
}

template <class Obj, class Table>
Obj read_record(const De& de, uint32_t i, std::string_view expecting, const Table& table) {
  Obj obj;
  // The callback resolves read_member by the member's own type, so a member type without an
  // overload fails to compile.
  core::read_table(de, i, expecting, table, obj, [&](auto& m, uint32_t node) { read_member(de, node, m); });
  return obj;
}

}  // namespace

void PipelineFile::write_json(std::string& out) const { write_record(out, *this, file_fields()); }

PipelineFile PipelineFile::read(const De& de, uint32_t i) {
  // The expecting text names the record in read errors.
  return read_record<PipelineFile>(de, i, "struct PipelineFile", file_fields());
}

core::Result<PipelineFile, std::string> PipelineFile::from_json(std::string_view text) {
  return wire::from_json<PipelineFile>(text, &PipelineFile::read);
}

void PythonPipelineJob::write_json(std::string& out) const { write_record(out, *this, job_fields()); }

PythonPipelineJob PythonPipelineJob::read(const De& de, uint32_t i) {
  return read_record<PythonPipelineJob>(de, i, "struct PythonPipelineJob", job_fields());
}

core::Result<PythonPipelineJob, std::string> PythonPipelineJob::from_json(std::string_view text) {
  return wire::from_json<PythonPipelineJob>(text, &PythonPipelineJob::read);
}

}  // namespace vela::protocol
