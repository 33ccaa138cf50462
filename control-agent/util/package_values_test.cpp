/*
 * Checks the route prefixes, the error texts and that IsErr goes by identity.
 */
#include "control-agent/util/package_values.h"

#include <gtest/gtest.h>

namespace jorv::controlagent::util {
namespace {

TEST(PackageValues, PrefixesAndErrorsKnownByIdentity) {
  EXPECT_EQ(PROXY_PREFIX, std::string(API_PREFIX) + "proxy/");
  EXPECT_EQ(API_PREFIX, "/api/v1beta/");
  EXPECT_EQ(ErrCredentialNotProtected.Message(), "credential not in secret store");
  EXPECT_EQ(ErrBadAuth.Message(), "authentication failed");

  // A copy shares the same underlying pointer, so it is still recognised.
  Error copy = ErrCredentialNotProtected;
  EXPECT_TRUE(IsErr(copy, ErrCredentialNotProtected));
  // The same text in a newly made error is a different object and must not match.
  EXPECT_FALSE(IsErr(errors::New("credential not in secret store"), ErrCredentialNotProtected));
  EXPECT_FALSE(IsErr(ErrBadAuth, ErrCredentialNotProtected));
  EXPECT_FALSE(IsErr(Error(), ErrCredentialNotProtected));
}

}  // namespace
}  // namespace jorv::controlagent::util
