// Child processes for the tool tests: a tool run to its end with its
// output captured, and long-running helpers (broker, vantord) with their
// output in a log file.
#ifndef VANTOR_TESTS_TOOLS_PROCESS_H
#define VANTOR_TESTS_TOOLS_PROCESS_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

using std::chrono::milliseconds;

// Bound for anything that must happen; far above what it takes.
constexpr milliseconds kLongWait{30000};

struct ToolRun {
    // The exit status, or -1 when the tool did not exit by itself (killed
    // by a signal, or at the bound).
    int status = -1;
    std::string out;
    std::string err;
};

// Runs argv with input on its stdin and waits for its end, at most bound;
// a tool still running then is killed.
ToolRun run_tool(const std::vector<std::string> &argv,
                 const std::string &input = "", milliseconds bound = kLongWait);

// Polls cond every few milliseconds until it holds or bound passes.
bool eventually(const std::function<bool()> &cond,
                milliseconds bound = kLongWait);

// A directory removed with its contents at destruction.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const std::string &name) const
    {
        return path_ + "/" + name;
    }
    // Writes contents to file(name) and returns that path.
    std::string write(const std::string &name,
                      const std::string &contents) const;

  private:
    std::string path_;
};

std::string read_file(const std::string &path);

// A background process writing stdout and stderr to a log file; killed at
// destruction, and by the kernel should the test process die first.
class Child
{
  public:
    Child() = default;
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void start(const std::vector<std::string> &argv, const std::string &log);
    bool running();
    // Sends SIGTERM and waits for the end; true when it exited with 0.
    bool stop();

  private:
    pid_t pid_ = -1;
    int wait_status_ = -1;
};

#endif
