// The provider catalogue, the inventory sync and the credential store, as the loops and the host
// use them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick_platform/cloud.hpp"
#include "tarnwick_platform/credentials.hpp"
#include "tarnwick_platform/registry.hpp"

namespace tarnwick_platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both modules keep process-wide state; every test starts and ends with it empty.
class NeighboursTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  static void reset() {
    cloud::clear_providers();
    cloud::install_inventory_source(nullptr);
    credentials::clear_credentials();
  }

  registry::TrustRegistry registry_;
};

TEST_F(NeighboursTest, ProvidersKeepTheirFirstRegistrationOrderWithoutDuplicates) {
  cloud::register_provider("aws");
  cloud::register_provider("gcp");
  cloud::register_provider("aws");
  cloud::register_provider("azure");
  const std::vector<std::string> before = cloud::providers_with_api();
  EXPECT_THAT(before, ElementsAre("aws", "gcp", "azure"));

  cloud::unregister_provider("gcp");
  cloud::unregister_provider("not-registered");
  EXPECT_THAT(cloud::providers_with_api(), ElementsAre("aws", "azure"));
  cloud::register_provider("gcp");  // back, at the end
  EXPECT_THAT(cloud::providers_with_api(), ElementsAre("aws", "azure", "gcp"));

  cloud::clear_providers();
  EXPECT_THAT(cloud::providers_with_api(), IsEmpty());
  // A list handed out earlier is the caller's own.
  EXPECT_THAT(before, ElementsAre("aws", "gcp", "azure"));
}

TEST_F(NeighboursTest, AnEmptyProviderNameIsRefused) {
  EXPECT_THROW(cloud::register_provider(""), std::invalid_argument);
  EXPECT_THAT(cloud::providers_with_api(), IsEmpty());
}

TEST_F(NeighboursTest, SyncAllCallsTheInstalledSourceWithTheVeryRegistry) {
  cloud::sync_all(registry_);  // nothing installed: nothing happens

  std::vector<const registry::TrustRegistry*> calls;
  cloud::install_inventory_source(
      [&calls](registry::TrustRegistry& registry) { calls.push_back(&registry); });
  cloud::sync_all(registry_);
  cloud::sync_all(registry_);
  EXPECT_THAT(calls, ElementsAre(&registry_, &registry_));

  cloud::install_inventory_source(nullptr);
  cloud::sync_all(registry_);
  EXPECT_EQ(calls.size(), 2U);
}

TEST_F(NeighboursTest, WhatTheSourceThrowsReachesTheCallerUnchanged) {
  struct InventoryUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  cloud::install_inventory_source(
      [](registry::TrustRegistry&) { throw InventoryUnavailable("inventory API answered 503"); });
  try {
    cloud::sync_all(registry_);
    FAIL() << "the source's exception was lost";
  } catch (const InventoryUnavailable& e) {
    EXPECT_STREQ(e.what(), "inventory API answered 503");
  }

  // A value that is no std::exception (an interrupt, as a host maps one) goes through as well.
  cloud::install_inventory_source([](registry::TrustRegistry&) { throw 2; });
  EXPECT_THROW(cloud::sync_all(registry_), int);
}

// A source runs with no lock of the module held, so it may reconfigure the module, even replace
// itself; the replaced source finishes its run intact.
TEST_F(NeighboursTest, ASourceMayReconfigureTheModuleWhileItRuns) {
  auto first_runs = std::make_shared<int>(0);
  int second_runs = 0;
  cloud::install_inventory_source([first_runs, &second_runs](registry::TrustRegistry&) {
    cloud::register_provider("aws");
    (void)cloud::providers_with_api();
    cloud::install_inventory_source([&second_runs](registry::TrustRegistry&) { ++second_runs; });
    ++*first_runs;  // this closure has just been uninstalled; it must still be alive
    credentials::set_credentials("aws", "k");
  });
  cloud::sync_all(registry_);
  cloud::sync_all(registry_);
  EXPECT_EQ(*first_runs, 1);
  EXPECT_EQ(second_runs, 1);
  EXPECT_EQ(first_runs.use_count(), 1) << "the replaced source was not released";
  EXPECT_THAT(cloud::providers_with_api(), ElementsAre("aws"));
  EXPECT_TRUE(credentials::has_credentials("aws"));
}

TEST_F(NeighboursTest, HasCredentialsOnlyForAStoredNonEmptySecret) {
  credentials::set_credentials("aws", "AKIA-secret");
  credentials::set_credentials("gcp", "");
  credentials::set_credentials("azure", "first");
  credentials::set_credentials("azure", "");  // replaced by an empty one
  credentials::set_credentials("oracle", "to-be-removed");
  credentials::remove_credentials("oracle");
  credentials::remove_credentials("never-stored");

  struct Case {
    std::string provider;
    bool has;
  };
  for (const Case& c :
       {Case{"aws", true}, Case{"AWS", false}, Case{"gcp", false}, Case{"azure", false},
        Case{"oracle", false}, Case{"unknown", false}, Case{"", false}}) {
    EXPECT_EQ(credentials::has_credentials(c.provider), c.has) << "provider '" << c.provider << "'";
  }

  credentials::clear_credentials();
  EXPECT_FALSE(credentials::has_credentials("aws"));
}

TEST_F(NeighboursTest, WithSecretLendsTheStoredSecretOnlyWhenThereIsOne) {
  credentials::set_credentials("aws", "first-secret");
  credentials::set_credentials("aws", "second-secret");
  credentials::set_credentials("gcp", "");

  std::vector<std::string> lent;
  const auto keep = [&lent](std::string_view secret) { lent.emplace_back(secret); };
  EXPECT_TRUE(credentials::with_secret("aws", keep));
  EXPECT_FALSE(credentials::with_secret("gcp", keep));
  EXPECT_FALSE(credentials::with_secret("unknown", keep));
  EXPECT_THAT(lent, ElementsAre("second-secret"));
}

// The secret stays valid and unchanged for the whole call of `use`, even when its credentials are
// replaced or removed meanwhile, which `use` may itself do (no lock is held).
TEST_F(NeighboursTest, ALentSecretOutlivesItsRemovalDuringTheCall) {
  credentials::set_credentials("aws", "lent-secret");
  std::string seen_after_removal;
  EXPECT_TRUE(credentials::with_secret("aws", [&](std::string_view secret) {
    credentials::set_credentials("aws", "replacement");
    credentials::remove_credentials("aws");
    credentials::clear_credentials();
    seen_after_removal = std::string(secret);
  }));
  EXPECT_EQ(seen_after_removal, "lent-secret");
  EXPECT_FALSE(credentials::has_credentials("aws"));
}

TEST_F(NeighboursTest, WhatUseThrowsReachesTheCallerUnchanged) {
  credentials::set_credentials("aws", "k");
  EXPECT_THROW(
      credentials::with_secret("aws", [](std::string_view) { throw std::out_of_range("quota"); }),
      std::out_of_range);
  EXPECT_TRUE(credentials::has_credentials("aws"));
}

// The caller's string keeps no copy of the secret once it has been handed over: not in a heap
// buffer, and not in the in-object buffer of a short string, which a plain move leaves as it was.
TEST_F(NeighboursTest, TheCallersStringIsWipedWhetherTheSecretIsStoredOrRefused) {
  struct Case {
    const char* what;
    std::string provider;
    std::string secret;
  };
  for (const Case& c : {Case{"short, in the string's own buffer", "aws", "short-secret"},
                        Case{"15 bytes, the most a short string holds", "aws", "fifteen-bytes!!"},
                        Case{"long, on the heap", "aws", std::string(100, 'k') + "-long-secret"},
                        Case{"refused for its empty provider", "", "refused-secret"}}) {
    SCOPED_TRACE(c.what);
    std::string secret = c.secret;
    const char* const buffer = secret.data();
    const std::size_t capacity = secret.capacity();
    try {
      credentials::set_credentials(c.provider, std::move(secret));
    } catch (const std::invalid_argument&) {
      EXPECT_TRUE(c.provider.empty());
    }
    // The string keeps its buffer, so these reads stay within memory it owns.
    EXPECT_EQ(secret.data(), buffer);
    EXPECT_TRUE(secret.empty());
    const std::string_view whole_buffer(buffer, capacity);
    EXPECT_EQ(whole_buffer.find_first_not_of('\0'), std::string_view::npos)
        << "bytes of the secret are left in the caller's buffer";
    if (!c.provider.empty()) {
      std::string stored;
      credentials::with_secret(c.provider, [&](std::string_view s) { stored = s; });
      EXPECT_EQ(stored, c.secret);
    }
  }
}

TEST_F(NeighboursTest, NoMessageOfTheStoreCarriesTheSecret) {
  const std::string secret = "s3cr3t-value-that-must-not-leak";
  try {
    credentials::set_credentials("", std::string(secret));
    FAIL() << "an empty provider name was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr(secret)));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("provider"));
  }
  EXPECT_FALSE(credentials::has_credentials(""));
}

// Writers reconfigure both modules while readers use them, as a host does while the loops run.
// The checks are the invariants a reader relies on; the sanitizer build checks the rest.
TEST_F(NeighboursTest, ReconfigurationFromManyThreadsWhileOthersRead) {
  const std::vector<std::string> providers = {"aws", "gcp", "azure", "oracle"};
  constexpr int kWriters = 3;
  constexpr int kReaders = 3;
  constexpr int kRounds = 2000;
  std::latch go(kWriters + kReaders);
  std::vector<std::thread> threads;

  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      go.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const std::string& provider = providers[static_cast<std::size_t>(i + w) % providers.size()];
        cloud::register_provider(provider);
        credentials::set_credentials(provider, "secret-of-" + provider + "-" + std::to_string(i));
        if (i % 3 == 0) {
          cloud::unregister_provider(provider);
          credentials::remove_credentials(provider);
        }
        if (i % 50 == 0) {
          cloud::install_inventory_source(
              i % 100 == 0 ? cloud::InventorySource(nullptr)
                           : cloud::InventorySource(
                                 [](registry::TrustRegistry& r) { (void)r.list_nodes(); }));
        }
        if (i % 500 == 0) {
          cloud::clear_providers();
          credentials::clear_credentials();
        }
      }
    });
  }

  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const std::vector<std::string> listed = cloud::providers_with_api();
        const std::set<std::string> distinct(listed.begin(), listed.end());
        EXPECT_EQ(distinct.size(), listed.size()) << "a provider is listed twice";
        for (const std::string& provider : listed) {
          (void)credentials::has_credentials(provider);
          credentials::with_secret(provider, [&provider](std::string_view secret) {
            EXPECT_TRUE(secret.starts_with("secret-of-" + provider + "-")) << "torn secret";
          });
        }
        cloud::sync_all(registry_);
      }
    });
  }

  for (std::thread& thread : threads) {
    thread.join();
  }
}

}  // namespace
}  // namespace tarnwick_platform
