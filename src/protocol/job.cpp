#include "protocol/job.h"

#include <tuple>

#include "core/field_table.h"
#include "protocol/wire.h"

namespace vela::protocol {

using core::De;
using core::field;
using core::Presence;

namespace {

constexpr auto file_fields() {
  return std::make_tuple(field("path", &PipelineFile::path), field("content", &PipelineFile::content));
}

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

}  // namespace

void PipelineFile::write_json(std::string& out) const {
  wire::write_record_json<wire::Forms>(out, *this, file_fields());
}

PipelineFile PipelineFile::read(const De& de, uint32_t i) {
  return wire::read_record<wire::Forms, PipelineFile>(de, i, "struct PipelineFile", file_fields());
}

core::Result<PipelineFile, std::string> PipelineFile::from_json(std::string_view text) {
  return wire::from_json<PipelineFile>(text, &PipelineFile::read);
}

void PythonPipelineJob::write_json(std::string& out) const {
  wire::write_record_json<wire::Forms>(out, *this, job_fields());
}

PythonPipelineJob PythonPipelineJob::read(const De& de, uint32_t i) {
  return wire::read_record<wire::Forms, PythonPipelineJob>(de, i, "struct PythonPipelineJob", job_fields());
}

core::Result<PythonPipelineJob, std::string> PythonPipelineJob::from_json(std::string_view text) {
  return wire::from_json<PythonPipelineJob>(text, &PythonPipelineJob::read);
}

}  // namespace vela::protocol
