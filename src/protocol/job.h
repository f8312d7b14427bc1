// A Python pipeline job: a whole Python program for a worker to run instead
// of a compiled plan, with its source files, requirements, the file to start
// and two free JSON documents. It travels only as JSON, inside the control
// message that assigns it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/doc.h"
#include "core/encoding.h"
#include "core/error.h"

namespace vela::protocol {

// One source file of a job.
struct PipelineFile {
  // Relative to the job's work directory.
  std::string path;
  std::string content;

  // {"path":..,"content":..}
  void write_json(std::string& out) const;
  std::string to_json() const { return core::to_json_text(*this); }

  static PipelineFile read(const core::De& de, uint32_t i);
  static core::Result<PipelineFile, std::string> from_json(std::string_view text);

  bool operator==(const PipelineFile&) const = default;
};

struct PythonPipelineJob {
  std::string job_id;
  // The worker keeps one Python environment per pipeline id.
  std::string pipeline_id;
  std::string investigation_id;
  std::vector<PipelineFile> files;
  std::string requirements;
  // The file to run, relative to the work directory.
  std::string entry_point;
  std::optional<core::Doc> input_data;
  // May be the document null.
  core::Doc params;

  // All eight members in declaration order; an absent input_data as null.
  void write_json(std::string& out) const;
  std::string to_json() const { return core::to_json_text(*this); }

  // Reads the job at node `i` of a parsed message (throws DeError).
  static PythonPipelineJob read(const core::De& de, uint32_t i);
  static core::Result<PythonPipelineJob, std::string> from_json(std::string_view text);

  bool operator==(const PythonPipelineJob&) const = default;
};

}  // namespace vela::protocol
