#include "cmd/imgferry/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace imgferry::cmd {
namespace {

TEST(CmdSync, Placeholder) {}

}  // namespace
}  // namespace imgferry::cmd
