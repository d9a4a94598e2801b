#pragma once
// One throw-away PKI and mock router per test suite; the client under test
// trusts the suite's CA through SSL_CERT_FILE, never through turning
// verification off.
#include <cstdlib>

#include <gtest/gtest.h>

#include "mock_router.hpp"

namespace nqw::router::test {

template <int Devices>
class MockRouterSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new TestPki(Devices);
        ASSERT_TRUE(pki->ok()) << "openssl could not make the test keys";
        mock = new MockRouter(*pki);
        ASSERT_GT(mock->port(), 0) << "mock router did not start";
        setenv("SSL_CERT_FILE", pki->ca().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete mock;
        mock = nullptr;
        delete pki;
        pki = nullptr;
        unsetenv("SSL_CERT_FILE");
    }

    static inline TestPki* pki = nullptr;
    static inline MockRouter* mock = nullptr;
};

}  // namespace nqw::router::test
