// A test suite whose tests share one test server: started before the
// suite's first test, stopped after its last, and cleared of faults before
// each test. Suites derive from it and reach the server as server_. A server
// that does not start fails every test of the suite (a failure in
// SetUpTestSuite itself would only mark them skipped).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_server.h"

namespace kovra::testing {

class SharedTestServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = TestServer::Start();
    if (!started) {
      start_error_ = started.error().Message();
      return;
    }
    server_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << start_error_;
    ASSERT_TRUE(server_->ClearFaults());
  }

  // Owned by the suite (one suite runs at a time in a test program).
  static inline TestServer* server_ = nullptr;
  static inline std::string start_error_;
};

}  // namespace kovra::testing
