#pragma once
// A small pool for asynchronous work. Tasks may block for long (an update check sleeps between
// rounds), so a task that finds every worker busy gets a new one, up to a limit; beyond it tasks
// wait in the queue. Workers are detached: a task still running when the program ends ends with
// the process.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace murla::shell::detail {

class TaskRunner {
public:
  explicit TaskRunner(std::string thread_name, std::size_t max_workers = 16);
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner();

  void spawn(std::function<void()> task);

  // Workers started so far (for tests).
  std::size_t workers() const;

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace murla::shell::detail
