/*
 * Checks the stack order of the free list by comparing raw addresses, and that an empty list
 * yields nullptr both before use and after being drained.
 */
#include "fuse/internal/freelist/freelist.h"

#include <gtest/gtest.h>

namespace jorv::fuse::internal::freelist {
namespace {

TEST(Freelist, LastPutComesBackFirst) {
  Freelist<int> fl;
  EXPECT_EQ(fl.Get(), nullptr);
  auto a = std::make_unique<int>(1), b = std::make_unique<int>(2);
  int* pa = a.get();
  int* pb = b.get();
  fl.Put(std::move(a));
  fl.Put(std::move(b));
  EXPECT_EQ(fl.Get().get(), pb);
  EXPECT_EQ(fl.Get().get(), pa);
  EXPECT_EQ(fl.Get(), nullptr);
}

}  // namespace
}  // namespace jorv::fuse::internal::freelist
