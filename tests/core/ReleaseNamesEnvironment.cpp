// The library records read release names through the release parser, as the program wires it at start.
#include <gtest/gtest.h>

#include "release/ReleaseNameReader.h"

namespace {

class ReleaseNamesEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { qm::installReleaseNameReader(); }
};

[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new ReleaseNamesEnvironment);

} // namespace
