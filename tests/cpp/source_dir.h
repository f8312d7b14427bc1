#pragma once

// The checkout the tests were built from (tests/support, .venv). It is set in
// one small generated file rather than on every compile line, where a path
// would keep the compiler cache from serving a checkout in another folder.
extern const char vela_test_source_dir[];
#define VELA_SOURCE_DIR vela_test_source_dir
