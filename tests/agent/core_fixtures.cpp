// The core's host fixture and the repository fixture under it, for the check under the supervisor.
// Included, not listed: core_tests compiles these files inside its own unity groups, which marks
// them as headers for every test target of the folder.
#include "tests/core/assistant/host_fixture.cpp"
#include "tests/core/repo/fixture.cpp"
