/*
 * Tests the worker's requirements handling and its lockfile code by feeding in texts and comparing
 * exact outputs. Requirements texts are turned into a hash, a name-to-version map, a refusal
 * message or a single pin. An EnvLockfile is written to and read back from JSON. The expected
 * strings fix the byte order, sort order and error wording the code must keep. TempDir gives each
 * file test its own directory, and slurp reads a written file back whole.
 */
#include "worker/lockfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../core/store_support.h"
#include "core/s3_sign.h"
#include "core/text.h"

namespace vela::worker {
namespace {

using core::testing_support::slurp;
using core::testing_support::TempDir;
using ::testing::HasSubstr;

// Hash that every text with no kept lines must give; the conda lockfile test below stores it as
// the requirements_hash.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(RequirementsHash, KeptLinesSortedByBytes) {
  // The bytes hashed are the kept lines in byte order, each with a line feed.
  EXPECT_EQ(requirements_hash("pandas==2.0\nnumpy"), core::s3::sha256_hex("numpy\npandas==2.0\n"));
  // Each text here has only blank, white-space or comment lines, some with CR LF endings or only
  // Unicode spaces, so nothing is kept and each must give kEmptyHash.
  for (const char* empty : {"", "\n\n", "# only a comment\n   \n\t# another\r\n", " \xc2\xa0 \xe3\x80\x80\n"}) {
    EXPECT_EQ(requirements_hash(empty), kEmptyHash) << empty;
  }

  // Reference hash for the cases below; same says whether a case must hash equal to it.
  const std::string base = requirements_hash("numpy\npandas==2.0\n");
  struct Case {
    const char* text;
    bool same;
  };
  // The false cases show what is not normalised: letter case, spaces inside a line, repeated lines
  // and text after an inline '#' all change the hash. Only trimming, dropping comment and blank
  // lines, and sorting are applied.
  const Case cases[] = {
      {"pandas==2.0\nnumpy", true},                                  // order, no final line feed
      {"numpy\r\npandas==2.0\r\n", true},                            // CR LF
      {"\n# deps\n  numpy  \n\n\tpandas==2.0\xe2\x80\x83\n", true},  // blanks, comments, Unicode spaces
      {"NumPy\npandas==2.0\n", false},                               // case
      {"numpy\npandas == 2.0\n", false},                             // inner spacing
      {"numpy\nnumpy\npandas==2.0\n", false},                        // a repeated line
      {"numpy\npandas==2.0 # pinned\n", false},                      // an inline comment stays
  };
  for (const auto& c : cases) EXPECT_EQ(requirements_hash(c.text) == base, c.same) << c.text;

  // A line that is a prefix of another sorts first.
  EXPECT_EQ(requirements_hash("ab\na"), core::s3::sha256_hex("a\nab\n"));
  // A lone CR ends a line like CR LF, and the trailing CR leaves no empty third line.
  EXPECT_EQ(requirement_lines("a\r\nb\r"), (std::vector<std::string_view>{"a", "b"}));
}

TEST(ParseRequirements, OperatorsNamesAndValues) {
  // The keys are lowercased names, non-ASCII letters included. '==' is split on first, so
  // "torch>=1.0,==2.0" gives the key "torch>=1.0,". With '>=' or '<=' the operator stays in the
  // trimmed value, as in "scipy", ">= 1.5". A line with no recognised operator maps whole to
  // "latest", and a later duplicate overrides an earlier one, so dup ends at "2".
  const RequirementMap got = parse_requirements(
      "NumPy == 1.20 \n"
      "scipy>= 1.5\n"
      "Pandas <=2.0 \n"
      "torch>=1.0,==2.0\n"  // "==" is looked for first
      "requests\n"
      "click<8\n"           // a bare comparison is no operator
      "Extra[Speed]==1.0\n"
      "dup==1\n"
      "dup==2\n"
      "\xc3\x89T\xc3\x89==1\n"
      "# numpy==9\n");
  const RequirementMap want = {
      {"numpy", "1.20"},     {"scipy", ">= 1.5"},  {"pandas", "<=2.0"},    {"torch>=1.0,", "2.0"},
      {"requests", "latest"}, {"click<8", "latest"}, {"extra[speed]", "1.0"}, {"dup", "2"},
      {"\xc3\xa9t\xc3\xa9", "1"},
  };
  EXPECT_EQ(got, want);
  // An empty text gives an empty map, not an error.
  EXPECT_TRUE(parse_requirements("").empty());
}

TEST(RequirementCheck, PlainRequirementsPassEverythingElseIsRefused) {
  // The accepted forms cover extras, parenthesised and comma-joined versions, wildcards, local
  // versions, and markers with and, or, in, not in and parentheses. Each must give no message.
  for (const char* ok : {"numpy", "numpy==1.0", "NumPy >= 1.20, <2", "pkg[extra1, extra2]~=1.0", "scipy (>=1.5)",
                         "a.b-c_d===1.0+local", "torch==2.*", "pkg; python_version >= '3.8'",
                         "pywin32; sys_platform == \"win32\"", "x[]",
                         "pkg; python_version >= '3.8' and (os_name == 'posix' or sys_platform != 'win32')",
                         "pkg;'linux' in sys_platform", "pkg; extra not in 'a-b'", "pkg ; python_version<\"3\""}) {
    EXPECT_EQ(check_requirement_line(ok), std::nullopt) << ok;
  }
  using namespace std::literals;
  // The refused forms are pip options, URLs and paths, inline comments, hashes, names starting or
  // ending with a separator, unclosed extras, empty versions or markers, and malformed markers.
  // The sv literal on the last entry keeps its embedded NUL byte inside the view; as a plain const
  // char* it would end there.
  const std::string_view refused[] = {
      "-r /etc/passwd",  "--index-url http://evil.example/simple", "-e .", "--no-deps",
      "pkg @ https://evil.example/pkg.whl", "https://evil.example/pkg.whl", "./local/dir", "/abs/path",
      "numpy # pinned", "numpy==1.0 --hash=sha256:00", "pkg-", "_pkg", "pkg[ex", "pkg==", "pkg;",
      "pkg; $(rm -rf /)", "numpy\xc2\xa0x", "pkg==1.0)",
      // Nothing may ride behind or inside a marker: pip takes any word
      // that starts with '-' for an option.
      "numpy; python_version > '0' --index-url=x", "numpy; python_version > '0' -r x",
      "numpy; python_version > '0' and --index-url=x", "numpy; python_version == ' --index-url=x'",
      "numpy; python_version > '0' or", "numpy; python_version", "numpy; (python_version > '0'",
      "numpy; python_version > '0')", "numpy; python_version not '0'", "numpy; and == '0'",
      "numpy; python_version > 0.1", "numpy; python_version > '0' ; x", "numpy; os_name == 'a\0b'"sv,
  };
  for (std::string_view bad : refused) {
    auto why = check_requirement_line(bad);
    ASSERT_TRUE(why.has_value()) << bad;
    EXPECT_THAT(*why, HasSubstr("invalid requirement \"")) << bad;
  }
  // A message is the prefix, the line in quotes, a colon and then the reason.
  EXPECT_EQ(*check_requirement_line("-r x"), "invalid requirement \"-r x\": pip options are not accepted");
  // pip installs a file or directory of such a name from where it runs.
  for (std::string_view file : {"x.whl", "secevil-1.0-py3-none-any.whl", "X.ZIP", "x.tar.gz", "x.tgz", "x.tar",
                                "x.tar.bz2", "x.tbz", "x.tar.xz", "x.txz", "x.tar.lzma", "x.egg", "pkg==1.whl",
                                "x.whl[extra]", "x.zip; python_version > '0'", "x.zip ;python_version > '0'"}) {
    // Archive suffixes are matched regardless of case (X.ZIP), and still when extras or a marker
    // follow the name. The expected text quotes the line with core::text::debug_str.
    auto why = check_requirement_line(file);
    ASSERT_TRUE(why.has_value()) << file;
    EXPECT_EQ(*why, "invalid requirement " + core::text::debug_str(file) + ": archive file names are not accepted");
  }
  // A slash or backslash anywhere, even inside a marker's quoted value, gets a refusal; only that
  // some message is given is checked here.
  for (std::string_view path : {"./x", "dir/x", "x\\y", "x/", "pkg; os_name == 'a/b'", "pkg; os_name == 'a\\b'"}) {
    EXPECT_TRUE(check_requirement_line(path).has_value()) << path;
  }
  // Names that just contain an archive word, or end in a longer suffix such as .tarx, are not
  // taken for archives.
  for (const char* name : {"wheel", "zipp", "tarfile-x", "python-whl", "eggs", "pkg.tarx"})
    EXPECT_EQ(check_requirement_line(name), std::nullopt) << name;
  // A text is refused by its first bad line; comment and blank lines do not count.
  EXPECT_EQ(checked_requirements("# -r nothing\n\nnumpy\n").value(), "numpy\n");
  // value() holds the kept lines each ending in a line feed, and error() holds the first refusal.
  // Here "--pre" is reported and the later "x y" never is.
  EXPECT_EQ(checked_requirements("numpy\n--pre\nx y\n").error(), "invalid requirement \"--pre\": pip options are not accepted");
  // An option word behind a marker is reported as an option, so that check comes before the marker
  // check.
  EXPECT_EQ(*check_requirement_line("numpy; python_version > '0' --index-url=x"),
            "invalid requirement \"numpy; python_version > '0' --index-url=x\": pip options are not accepted");
  // A plain word behind the marker gets the marker message instead.
  EXPECT_EQ(*check_requirement_line("numpy; python_version > '0' x"),
            "invalid requirement \"numpy; python_version > '0' x\": only an environment marker may follow ';'");
}

// pip splits a requirements file wherever Python's str.splitlines does:
// whatever follows any of those breaks is a line of its own, checked as such,
// even behind a comment.
TEST(RequirementCheck, TextsAreSplitWherePipSplitsThem) {
  // Every case below is tried with each of these eleven separators.
  const std::string_view breaks[] = {"\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e",
                                     "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
  struct Case {
    std::string before, hidden, error;
  };
  // before is a harmless first line, hidden is the line that must be found behind the break, and
  // error is its expected reason. A valid pin follows so the refusal cannot come from the end of
  // the text.
  const Case cases[] = {
      {"# note", "--index-url=http://127.0.0.1:9/simple", "pip options are not accepted"},
      {"colorama==0.4.6", "--extra-index-url http://127.0.0.1:9/simple", "pip options are not accepted"},
      {"# note", "https://127.0.0.1:9/evil.whl", "only a name, extras, versions and a marker are accepted (no URLs, paths or comments)"},
      {"colorama==0.4.6", "./evil", "a requirement must start with a package name"},
      {"colorama==0.4.6", "evil @ file:///tmp/evil", "only a name, extras, versions and a marker are accepted (no URLs, paths or comments)"},
  };
  for (std::string_view brk : breaks) {
    const std::string sep(brk);
    for (const Case& c : cases) {
      // With "\n" as the break, the first case reads "# note\n--index-url=...\ncolorama==0.4.6".
      const std::string text = c.before + sep + c.hidden + sep + "colorama==0.4.6";
      EXPECT_EQ(checked_requirements(text).error(), "invalid requirement " + core::text::debug_str(c.hidden) + ": " + c.error)
          << core::text::debug_str(text);
    }
    // Plain lines behind any break are kept, and pip gets them one per line.
    EXPECT_EQ(checked_requirements("# deps" + sep + "numpy" + sep + sep + " pandas==2.0 " + sep).value(),
              "numpy\npandas==2.0\n") << core::text::debug_str(sep);
  }
  // The comment that names an encoding is not passed on: pip reads the line
  // below it as the text it is.
  EXPECT_EQ(checked_requirements("# -*- coding: utf-7 -*-\ncolorama==0.4.6+AAo-\n").value(), "colorama==0.4.6+AAo-\n");
  // Lines split at any break hash as if split at LF.
  EXPECT_EQ(requirements_hash("numpy\xc2\x85pandas==2.0"), requirements_hash("numpy\npandas==2.0"));

  // Words that pip would read as options, anywhere; other control characters.
  using namespace std::literals;
  // A tab before an option word gives the option message, but a tab after the name, or a NUL
  // before --pre, gives the control-character one. The expected reasons fix which check reports
  // first. "colorama==--pre" fails on the version's first character instead.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"colorama == --pre", "pip options are not accepted"},
      {"colorama==0.4.6 -r x", "pip options are not accepted"},
      {"colorama>=0.4, -1", "pip options are not accepted"},
      {"colorama==--pre", "a version must start with a letter or digit"},
      {"colorama==0.4.6\t--pre", "pip options are not accepted"},
      {"colorama\t==0.4.6", "control characters are not accepted"},
      {"colorama==0.4.6\0--pre"sv, "control characters are not accepted"},
      {"colorama==0.4.6\x1b[0m", "control characters are not accepted"},
      {"colorama\x7f", "control characters are not accepted"},
      {"colorama\xc2\x9b", "control characters are not accepted"},
  };
  // The line is quoted with debug_str both in the expected text and in the failure note, so
  // control bytes stay readable.
  for (const auto& [line, why] : refused) {
    EXPECT_EQ(checked_requirements(line).error(), "invalid requirement " + core::text::debug_str(line) + ": " + std::string(why))
        << core::text::debug_str(line);
  }
}

TEST(RequirementCheck, PinsAreExactlyOneVersion) {
  struct Case {
    const char* line;
    std::optional<Pin> pin;
  };
  // Only a bare name, '==' and one version give a Pin, with surrounding spaces trimmed. '===',
  // wildcards, ranges, extras, markers, an empty version and a name starting with '-' all give
  // nullopt.
  const Case cases[] = {
      {"scikit-learn==1.5.2", Pin{"scikit-learn", "1.5.2"}},
      {"  torch == 2.4.0+cu121 ", Pin{"torch", "2.4.0+cu121"}},
      {"numpy", std::nullopt},
      {"numpy>=1.0", std::nullopt},
      {"numpy===1.0", std::nullopt},
      {"numpy==1.*", std::nullopt},
      {"numpy==1.0,<2", std::nullopt},
      {"numpy[extra]==1.0", std::nullopt},
      {"numpy==1.0; python_version > '3'", std::nullopt},
      {"numpy==", std::nullopt},
      {"-r==1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pin(c.line), c.pin) << c.line;
}

TEST(Lockfile, WrittenIndentedInMemberOrder) {
  TempDir dir;
  const auto path = dir.path() / "lockfile.json";
  // The hash argument is stored as given, not computed, and python_version is written as "3.11"
  // without being passed in. The packages come out sorted by key, so the escaped "\"q\"" sorts
  // before "numpy", and "scipy >=1.5" becomes ">=1.5".
  ASSERT_TRUE(write_lockfile(EnvType::Venv, path, "numpy==1.0\nscipy >=1.5\n\"q\"\n", "abc").ok());
  EXPECT_EQ(slurp(path),
            "{\n"
            "  \"packages\": {\n"
            "    \"\\\"q\\\"\": \"latest\",\n"
            "    \"numpy\": \"1.0\",\n"
            "    \"scipy\": \">=1.5\"\n"
            "  },\n"
            "  \"requirements_hash\": \"abc\",\n"
            "  \"env_type\": \"venv\",\n"
            "  \"python_version\": \"3.11\"\n"
            "}");
  // Replaced whole; an empty map stays on the member's line.
  ASSERT_TRUE(write_lockfile(EnvType::Conda, path, "# nothing\n", kEmptyHash).ok());
  // The second write replaces the file whole. A comment-only text gives an empty packages object,
  // written as {} on the member's line.
  EXPECT_EQ(slurp(path), "{\n  \"packages\": {},\n  \"requirements_hash\": \"" + kEmptyHash +
                             "\",\n  \"env_type\": \"conda\",\n  \"python_version\": \"3.11\"\n}");
  auto back = read_lockfile(path);
  ASSERT_TRUE(back.ok()) << back.error();
  // Reading back gives the same four fields, the empty map included.
  EXPECT_EQ(*back, (EnvLockfile{{}, kEmptyHash, EnvType::Conda, "3.11"}));

  // Writing into a directory that does not exist returns an error: a fixed prefix followed by the
  // system's error text.
  auto failed = write_lockfile(EnvType::Venv, dir.path() / "missing" / "lockfile.json", "", "h");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to write lockfile: No such file or directory");
}

TEST(Lockfile, ReadsEveryAcceptedForm) {
  const EnvLockfile want{{{"numpy", "1.0"}}, "h", EnvType::Conda, "3.11"};
  // A repeated key inside packages keeps its last value (0.9, then 1.0). A repeated top-level
  // member is refused in the next test.
  const char* forms[] = {
      "{\"packages\":{\"numpy\":\"1.0\"},\"requirements_hash\":\"h\",\"env_type\":\"conda\",\"python_version\":\"3.11\"}",
      // any order, unknown members skipped, white space around
      " \n{\"python_version\":\"3.11\",\"extra\":[1,{\"x\":null}],\"env_type\":\"conda\",\"requirements_hash\":\"h\","
      "\"packages\":{\"numpy\":\"0.9\",\"numpy\":\"1.0\"}}\r\n\t",
      // the variant as a one-member object
      "{\"packages\":{\"numpy\":\"1.0\"},\"requirements_hash\":\"h\",\"env_type\":{\"conda\":null},"
      "\"python_version\":\"3.11\"}",
      // the positional form
      "[{\"numpy\":\"1.0\"},\"h\",\"conda\",\"3.11\"]",
  };
  for (const char* text : forms) {
    auto r = read_lockfile_text(text);
    ASSERT_TRUE(r.ok()) << text << "\n" << r.error();
    EXPECT_EQ(*r, want) << text;
  }
}

TEST(Lockfile, RefusedFormsAndTheirTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each message is a reason followed by a line and column. In the first case column 57 is the
  // length of the text, where the closing brace was read; "null" likewise ends at column 4, and
  // the empty text at column 0.
  const Case cases[] = {
      {R"({"packages":{},"requirements_hash":"h","env_type":"venv"})",
       "missing field `python_version` at line 1 column 57"},
      {R"({"env_type":"venv"})", "missing field `packages` at line 1 column 19"},
      {R"({"packages":{},"requirements_hash":"h","env_type":"venv","env_type":"venv","python_version":"3.11"})",
       "duplicate field `env_type` at line 1 column 67"},
      {R"({"packages":{},"requirements_hash":"h","env_type":"VENV","python_version":"3.11"})",
       "unknown variant `VENV`, expected `venv` or `conda` at line 1 column 56"},
      {R"({"packages":{},"requirements_hash":"h","env_type":"venv","python_version":3.11})",
       "invalid type: floating point `3.11`, expected a string at line 1 column 78"},
      {R"({"packages":{"a":1},"requirements_hash":"h","env_type":"venv","python_version":"3.11"})",
       "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"packages":[],"requirements_hash":"h","env_type":"venv","python_version":"3.11"})",
       "invalid type: sequence, expected a map at line 1 column 12"},
      {R"({"packages":{},"requirements_hash":"h","env_type":"venv","python_version":"3.11"} x)",
       "trailing characters at line 1 column 83"},
      {R"([{},"h","venv"])", "invalid length 3, expected struct EnvLockfile with 4 elements at line 1 column 15"},
      {"null", "invalid type: null, expected struct EnvLockfile at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"packages" {}})", "expected `:` at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = read_lockfile_text(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }

  TempDir dir;
  // A missing file only has to fail; its message is not fixed here.
  EXPECT_FALSE(read_lockfile(dir.path() / "absent.json").ok());
  const auto bad_utf8 = dir.path() / "bad.json";
  {
    // The temporary ofstream is flushed and closed at the end of this statement, inside its own
    // block, before the read.
    std::ofstream(bad_utf8) << "[{},\"\xff\",\"venv\",\"3.11\"]";
  }
  // Bytes that are not UTF-8 give a message with no line and column.
  EXPECT_EQ(read_lockfile(bad_utf8).error(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace vela::worker
