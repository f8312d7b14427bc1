/*
 * Checks that PythonPipelineJob writes one exact JSON text and reads it back equal. It also checks
 * that its reader accepts several shapes and refuses others with fixed messages. Writing puts the
 * job's members, and those of each PipelineFile, in declaration order with no spaces. The reader
 * also takes members in any order, positional arrays and unknown members. A refusal names the
 * first fault as plain text, adding a line and column only when the JSON itself is malformed.
 */
#include "protocol/job.h"

#include <gtest/gtest.h>

namespace vela::protocol {
namespace {

using core::Doc;

// The exact text job() writes: members in declaration order, the empty input_data written as null
// and params as an object.
const char* kJob =
    R"J({"job_id":"j1","pipeline_id":"p1","investigation_id":"i1","files":[{"path":"main.py","content":"print(1)"}],)J"
    R"J("requirements":"numpy","entry_point":"main.py","input_data":null,"params":{"alpha":0.5}})J";

// Built to match kJob member for member, so the tests can compare the parsed job against it.
PythonPipelineJob job() {
  return PythonPipelineJob{"j1",    "p1",      "i1", {{"main.py", "print(1)"}}, "numpy", "main.py", std::nullopt,
                           Doc::object({{"alpha", Doc::f64(0.5)}})};
}

TEST(PythonPipelineJob, WritesAndReadsBack) {
  EXPECT_EQ(job().to_json(), kJob);

  PythonPipelineJob full = job();
  // The second file's path holds a two-byte UTF-8 sequence, and its content holds a quote, a
  // backslash and a newline. The expected text shows the UTF-8 bytes copied as they are, while the
  // other three are escaped.
  full.files.push_back({"pkg/\xc3\xa9.py", "x = \"a\\b\"\n"});
  // Document members come out in name order, whatever order they were built in.
  full.input_data = Doc::object({{"z", Doc::array({Doc::i64(-1), Doc()})}, {"a", Doc::boolean(true)}});
  // A default Doc stands for JSON null, so params is written as null.
  full.params = Doc();
  const std::string text = full.to_json();
  EXPECT_EQ(text,
            R"J({"job_id":"j1","pipeline_id":"p1","investigation_id":"i1","files":[{"path":"main.py","content":"print(1)"},)J"
            "{\"path\":\"pkg/\xc3\xa9.py\",\"content\":\"x = \\\"a\\\\b\\\"\\n\"}],"
            R"J("requirements":"numpy","entry_point":"main.py","input_data":{"a":true,"z":[-1,null]},"params":null})J");
  // Both the plain job and the one carrying every extra shape must survive a write and a read
  // unchanged.
  for (const auto& j : {job(), full}) {
    auto back = PythonPipelineJob::from_json(j.to_json());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), j);
  }
}

// Together the cases show what the reader accepts. input_data may be absent, files may be
// two-element arrays, and unknown members are skipped at both levels. params may be null, and a
// whole job may be an eight-element array whose seventh element, 3, becomes input_data as an
// unsigned integer.
TEST(PythonPipelineJob, ReaderAcceptsEveryAllowedShape) {
  PythonPipelineJob with_input = job();
  with_input.input_data = Doc::u64(3);
  PythonPipelineJob null_params = job();
  null_params.params = Doc();
  struct Case {
    const char* name;
    std::string json;
    PythonPipelineJob want;
  };
  const std::vector<Case> cases = {
      {"golden", kJob, job()},
      {"input_data missing",
       R"J({"params":{"alpha":0.5},"entry_point":"main.py","requirements":"numpy","files":[["main.py","print(1)"]],)J"
       R"J("investigation_id":"i1","pipeline_id":"p1","job_id":"j1"})J",
       job()},
      {"extra members",
       R"J({"priority":5,"job_id":"j1","pipeline_id":"p1","investigation_id":"i1","files":[{"content":"print(1)",)J"
       R"J("mode":[],"path":"main.py"}],"requirements":"numpy","entry_point":"main.py","params":{"alpha":0.5}})J",
       job()},
      {"null params",
       R"J({"job_id":"j1","pipeline_id":"p1","investigation_id":"i1","files":[{"path":"main.py","content":"print(1)"}],)J"
       R"J("requirements":"numpy","entry_point":"main.py","params":null})J",
       null_params},
      {"positional",
       R"J(["j1","p1","i1",[{"path":"main.py","content":"print(1)"}],"numpy","main.py",3,{"alpha":0.5}])J", with_input},
  };
  for (const auto& c : cases) {
    auto r = PythonPipelineJob::from_json(c.json);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value(), c.want) << c.name;
  }
}

// Only input_data may be left out: with it and params both absent, the refusal names params.
// Missing members are named in declaration order, so {} names job_id. A short array is refused as
// too few members of the struct and a long one as too many elements in a sequence, which gives two
// different texts. Member faults carry no position.
TEST(PythonPipelineJob, ReaderRefusesWithTheirTexts) {
  const std::string files = R"J("files":[{"path":"main.py","content":"print(1)"}])J";
  const std::string rest = R"J("requirements":"numpy","entry_point":"main.py","params":{})J";
  const std::string ids = R"J("job_id":"j1","pipeline_id":"p1","investigation_id":"i1")J";
  struct Case {
    std::string json;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {R"J({"job_id":"j1"})J", "missing field `pipeline_id`"},
      {"{}", "missing field `job_id`"},
      {"{" + ids + "," + files + R"J(,"requirements":"numpy","entry_point":"main.py"})J", "missing field `params`"},
      {"{" + ids + "," + rest + "}", "missing field `files`"},
      {"{" + ids + "," + files + "," + files + "," + rest + "}", "duplicate field `files`"},
      {R"J(["j1","p1","i1",[],"numpy","main.py",null])J",
       "invalid length 7, expected struct PythonPipelineJob with 8 elements"},
      {R"J(["j1","p1","i1",[],"numpy","main.py"])J",
       "invalid length 6, expected struct PythonPipelineJob with 8 elements"},
      {R"J(["j1","p1","i1",[],"numpy","main.py",null,{},1])J", "invalid length 9, expected 8 elements in sequence"},
      {R"J("j1")J", R"J(invalid type: string "j1", expected struct PythonPipelineJob)J"},
      {"{" + ids + R"J(,"files":{},)J" + rest + "}", "invalid type: map, expected a sequence"},
      {"{" + ids + R"J(,"files":null,)J" + rest + "}", "invalid type: unit value, expected a sequence"},
      {"{" + ids + R"J(,"files":[{"path":"a.py"}],)J" + rest + "}", "missing field `content`"},
      {"{" + ids + R"J(,"files":[["a.py"]],)J" + rest + "}",
       "invalid length 1, expected struct PipelineFile with 2 elements"},
      {"{" + ids + R"J(,"files":[["a.py","x",""]],)J" + rest + "}", "invalid length 3, expected 2 elements in sequence"},
      {"{" + ids + R"J(,"files":[{"path":"a","path":"b","content":""}],)J" + rest + "}", "duplicate field `path`"},
      {"{" + ids + R"J(,"files":["a.py"],)J" + rest + "}", R"J(invalid type: string "a.py", expected struct PipelineFile)J"},
      {R"J({"job_id":7})J", "invalid type: integer `7`, expected a string"},
      {"{" + ids + "," + files + R"J(,"requirements":["numpy"],"entry_point":"main.py","params":{}})J",
       "invalid type: sequence, expected a string"},
      {R"J({"job_id":"j1",)J", "EOF while parsing an object at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto r = PythonPipelineJob::from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.msg) << c.json;
  }
  // PipelineFile read on its own gives the same length text as when it sits inside a job.
  auto f = PipelineFile::from_json(R"J(["a.py"])J");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "invalid length 1, expected struct PipelineFile with 2 elements");
}

}  // namespace
}  // namespace vela::protocol
