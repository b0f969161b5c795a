// The fault service (fault_service.cpp) as a child process of the test: it
// shares the test's mount namespace, so it listens on the same private
// service endpoint, and it can be killed and started again.
#ifndef VANTOR_TESTS_FAULTS_SERVICE_PROCESS_H
#define VANTOR_TESTS_FAULTS_SERVICE_PROCESS_H

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

class ServiceProcess
{
  public:
    // Starts the service with these arguments and waits until it listens;
    // ready() tells whether it does.
    explicit ServiceProcess(const std::vector<std::string> &args = {});
    // Kills it if it still runs.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    bool ready() const
    {
        return ready_;
    }

    // Waits up to limit for the service to write this line.
    bool wait_line(const std::string &line,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

    // SIGKILL: the service ends at once, with nothing answered or closed.
    void kill();

    // SIGTERM, then the number of requests it received; -1 if it did not
    // say.
    long stop();

  private:
    bool read_line(std::string *line, std::chrono::steady_clock::time_point by);
    void reap();
    bool exited_by(std::chrono::steady_clock::time_point by);

    pid_t pid_ = -1;
    int out_ = -1; // read end of the child's stdout
    std::string buffered_;
    bool ready_ = false;
};

#endif
