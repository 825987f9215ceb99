#include "common/qzerrors/not_implemented.hpp"

#include <gtest/gtest.h>

namespace dravik::qzerrors {
namespace {

TEST(NotImplemented, IsToldApartByKindNotByText) {
  const Error missing = ErrNotImplemented("serial number is not available on this deployment");
  EXPECT_TRUE(IsNotImplemented(missing));
  EXPECT_EQ(missing.Message(), "serial number is not available on this deployment");
  EXPECT_FALSE(IsNotImplemented(Error("serial number is not available on this deployment")));
}

}  // namespace
}  // namespace dravik::qzerrors
