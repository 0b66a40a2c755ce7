// A test suite whose tests share one test server: started before the
// suite's first test, stopped after its last, and cleared of faults before
// each test. Suites derive from it and reach the server as server_.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/test_server.h"

namespace kovra::testing {

class SharedTestServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = TestServer::Start();
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->ClearFaults());
  }

  // Owned by the suite (one suite runs at a time in a test program).
  static inline TestServer* server_ = nullptr;
};

}  // namespace kovra::testing
