// A broker and a vantord connected to it, for the cases that need nothing
// special of either. Every case ends by stopping vantord, which must exit
// cleanly: under the sanitizers that also catches leaks and undefined
// behaviour in the service.
#ifndef VANTORD_TESTS_FIXTURE_H
#define VANTORD_TESTS_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace vt
{

class ServiceTest : public ::testing::Test
{
  protected:
    void start(std::vector<std::string> args = {},
               const std::string &broker_extra = "")
    {
        broker = std::make_unique<Mosquitto>(broker_extra);
        args.push_back("--broker-port=" + std::to_string(broker->port()));
        service = std::make_unique<Vantord>(args);
        ASSERT_TRUE(wait_connected(true)) << service->log();
    }

    void TearDown() override
    {
        if (service) {
            EXPECT_EQ(service->stop(), 0) << service->log();
        }
    }

    std::unique_ptr<Mosquitto> broker;
    std::unique_ptr<Vantord> service;
};

} // namespace vt

#endif
