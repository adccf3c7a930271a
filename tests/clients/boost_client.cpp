// An ordinary Boost.Interprocess program: a named_semaphore and a
// named_mutex made by one process and found by name in another (this
// program again, run as "boost_client child"). The parent holds the mutex
// and the child must see it held; the child posts the semaphore and the
// parent must wake; once the parent lets go, the child takes the mutex. The
// parent removes both names at the end. It prints one line a part and exits
// 0 only when every part worked; a Boost exception is printed as Boost
// reports it and ends the program with status 1.
#include <cstdio>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <boost/interprocess/sync/named_semaphore.hpp>

namespace ipc = boost::interprocess;

namespace {

const char semaphore_name[] = "quollex-boost-semaphore";
const char mutex_name[] = "quollex-boost-mutex";

boost::posix_time::ptime in_seconds(int seconds) {
  return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(seconds);
}

int child() {
  ipc::named_semaphore semaphore(ipc::open_only, semaphore_name);
  ipc::named_mutex mutex(ipc::open_only, mutex_name);
  const bool held_elsewhere = !mutex.try_lock();
  semaphore.post();
  // The parent lets go of the mutex once it has seen the post.
  const bool taken = mutex.timed_lock(in_seconds(30));
  if (taken) {
    mutex.unlock();
  }
  semaphore.post();
  return held_elsewhere && taken ? 0 : 1;
}

int parent(const char *self) {
  ipc::named_semaphore::remove(semaphore_name);
  ipc::named_mutex::remove(mutex_name);
  ipc::named_semaphore semaphore(ipc::create_only, semaphore_name, 0);
  ipc::named_mutex mutex(ipc::create_only, mutex_name);
  mutex.lock();

  const pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "child", static_cast<char *>(nullptr));
    _exit(127);
  }
  const bool posted = semaphore.timed_wait(in_seconds(30));
  printf("semaphore %s\n", posted ? "posted by the other process" : "never posted");
  mutex.unlock();
  const bool again = semaphore.timed_wait(in_seconds(30));
  int status = 0;
  waitpid(pid, &status, 0);
  const bool child_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  printf("mutex %s\n", child_ok && again ? "shared with the other process" : "not shared");

  const bool removed =
      ipc::named_semaphore::remove(semaphore_name) && ipc::named_mutex::remove(mutex_name);
  printf("removed %s\n", removed ? "both" : "not both");
  return posted && again && child_ok && removed ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    if (argc > 1 && std::string(argv[1]) == "child") {
      return child();
    }
    return parent(argv[0]);
  } catch (const ipc::interprocess_exception &e) {
    fprintf(stderr, "boost::interprocess::interprocess_exception: %s\n", e.what());
    return 1;
  }
}
