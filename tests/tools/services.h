// The real parts behind the tools: a mosquitto broker on a free 127.0.0.1
// port and vantord bridging the service endpoint to it.
#ifndef VANTOR_TESTS_TOOLS_SERVICES_H
#define VANTOR_TESTS_TOOLS_SERVICES_H

#include <string>
#include <vector>

#include "process.h"

class Broker
{
  public:
    Broker(); // started, accepting connections
    int port() const
    {
        return port_;
    }
    void stop();

  private:
    bool try_start();

    TempDir dir_;
    int port_ = 0;
    Child child_;
};

class Vantord
{
  public:
    // Starts vantord on the default endpoint towards broker with the extra
    // arguments, and waits until it reports itself connected and accepting.
    Vantord(const Broker &broker, const std::vector<std::string> &extra = {});
    std::string log() const
    {
        return read_file(dir_.file("vantord.log"));
    }

  private:
    TempDir dir_;
    Child child_;
};

// Waits until the service's status flag1 (connected to the broker) is
// connected; false at the bound.
bool wait_connected(bool connected, milliseconds bound = kLongWait);

#endif
