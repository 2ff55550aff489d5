// The core's host, runtime and send fixtures and the repository fixture under them, for the checks
// under the supervisor and the runtime.
// Included, not listed: core_tests compiles these files inside its own unity groups, which marks
// them as headers for every test target of the folder.
#include "tests/core/assistant/host_fixture.cpp"
#include "tests/core/repo/fixture.cpp"
#include "tests/core/assistant/runtime_fixture.cpp"
#include "tests/core/assistant/send_fixture.cpp"
#include "tests/core/intake/fixtures.cpp"
