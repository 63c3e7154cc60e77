/*
 * Tests for the backend registry. CreateBackend builds a new backend on each call from the factory
 * registered under an exact name, and unknown names fail with BACKEND_NOT_FOUND. A second
 * RegisterBackend under a name already in use replaces the earlier factory for later calls.
 */
#include <gtest/gtest.h>

#include <memory>

#include "state/backend.h"
#include "state/backends/local_backend.h"
#include "state/errors.h"

namespace quodra::state {
namespace {

TEST(RegistryTest, LocalIsBuiltInAndEachCallMakesANewInstance) {
  auto a = CreateBackend("local");
  auto b = CreateBackend("local");
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ((*a)->Type(), "local");
  EXPECT_NE(dynamic_cast<backends::LocalBackend*>(a->get()), nullptr);
}

TEST(RegistryTest, UnknownNamesAreNotFoundAndNamesAreExact) {
  // Names must match in case and in full, so "LOCAL" and "Local" fail although "local" is built
  // in; the empty name fails too.
  for (const char* name : {"LOCAL", "Local", "postgres-nope", ""}) {
    SCOPED_TRACE(name);
    auto b = CreateBackend(name);
    ASSERT_FALSE(b.ok());
    const StateError want{"backend not found", "BACKEND_NOT_FOUND",
                          std::string("backend type '") + name + "' is not registered"};
    EXPECT_TRUE(IsStateError(b.error(), want)) << b.error().message();
    EXPECT_EQ(b.error().message(), want.Error());
  }
  // Asking did not register anything.
  EXPECT_FALSE(CreateBackend("LOCAL").ok());
}

TEST(RegistryTest, ALaterRegistrationReplacesTheFactory) {
  int first = 0, second = 0;
  RegisterBackend("registry-test-kind", [&] {
    ++first;
    return backends::NewLocalBackend();
  });
  ASSERT_TRUE(CreateBackend("registry-test-kind").ok());
  RegisterBackend("registry-test-kind", [&] {
    ++second;
    return backends::NewLocalBackend();
  });
  ASSERT_TRUE(CreateBackend("registry-test-kind").ok());
  ASSERT_TRUE(CreateBackend("registry-test-kind").ok());
  // One call went through the first factory, and both calls after the second registration went
  // through the replacement.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

}  // namespace
}  // namespace quodra::state
