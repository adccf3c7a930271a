// boost_shm: a program of the ordinary kind that shares memory between
// processes with Boost.Interprocess: a shared_memory_object, a
// managed_shared_memory segment, two message_queues, and a named_condition
// with its named_mutex. The parent makes them all, starts itself again as a
// child (fork and exec: the child finds everything by name alone), waits
// for the child's notification, and removes everything. It prints one line a
// part and exits 0 only when every part gave the expected answer; an
// exception ends it with "error: " and the exception's text on standard
// error.
//
// It is never linked against the libraries: they are preloaded.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_condition.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

namespace bip = boost::interprocess;

namespace {

// The names are the only link between the two processes: the parent creates an object under each
// of them and the child, a freshly executed program, opens the same ones.
const char object_name[] = "quollex_object";
const char segment_name[] = "quollex_segment";
const char queue_name[] = "quollex_queue";
const char replies_name[] = "quollex_replies";
const char mutex_name[] = "quollex_mutex";
const char condition_name[] = "quollex_condition";

// An absolute time in UTC, the clock Boost.Interprocess compares a ptime with; local time would
// shift the limit by the zone's offset.
boost::posix_time::ptime deadline() {
  return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(30);
}

// Prints the value obtained even when it is wrong; only a mismatch also goes to standard error.
// The result lets the caller carry on and add up failures.
bool check(const char *what, const std::string &got, const std::string &want) {
  printf("%s %s\n", what, got.c_str());
  if (got != want) {
    fprintf(stderr, "%s: got '%s', want '%s'\n", what, got.c_str(), want.c_str());
    return false;
  }
  return true;
}

void remove_all() {
  bip::shared_memory_object::remove(object_name);
  bip::shared_memory_object::remove(segment_name);
  bip::message_queue::remove(queue_name);
  bip::message_queue::remove(replies_name);
  bip::named_condition::remove(condition_name);
  bip::named_mutex::remove(mutex_name);
}

int child() {
  bip::shared_memory_object object(bip::open_only, object_name, bip::read_write);
  bip::mapped_region region(object, bip::read_write);
  auto *text = static_cast<char *>(region.get_address());
  if (strcmp(text, "ping") == 0) {
    // Five bytes, so the terminating null is copied too; the parent later reads the region as a C
    // string.
    memcpy(text, "pong", 5);
  }

  bip::managed_shared_memory segment(bip::open_only, segment_name);
  // find gives a pointer and a count; the pointer is null when the segment holds no object of that
  // name.
  int *counter = segment.find<int>("counter").first;
  bool *ready = segment.find<bool>("ready").first;
  if (counter == nullptr || ready == nullptr) {
    fprintf(stderr, "child: the segment's objects are missing\n");
    return 1;
  }
  // Takes the parent's 41 to 42. No lock is needed, as the parent reads the counter only after
  // waitpid.
  ++*counter;

  bip::message_queue queue(bip::open_only, queue_name);
  bip::message_queue replies(bip::open_only, replies_name);
  int value = 0;
  size_t received = 0;
  unsigned priority = 0;
  if (!queue.timed_receive(&value, sizeof value, received, priority, deadline())) {
    fprintf(stderr, "child: no message\n");
    return 1;
  }
  value *= 2;
  // The answer, 20 * 2 = 40, goes through a second queue, so neither side can receive its own
  // message.
  replies.send(&value, sizeof value, 0);

  bip::named_mutex mutex(bip::open_only, mutex_name);
  bip::named_condition condition(bip::open_only, condition_name);
  {
    // Setting the flag under the mutex keeps it from changing between the parent's test of it and
    // its wait, which would lose the notification.
    bip::scoped_lock<bip::named_mutex> lock(mutex);
    *ready = true;
  }
  condition.notify_all();
  return 0;
}

// Everything is created and filled before the fork, because the child opens with open_only and
// throws on a name that does not exist yet.
int parent(const char *self) {
  bip::shared_memory_object object(bip::create_only, object_name, bip::read_write);
  // A new shared memory object has size zero and must be given one before it can be mapped.
  object.truncate(4096);
  bip::mapped_region region(object, bip::read_write);
  memcpy(region.get_address(), "ping", 5);

  bip::managed_shared_memory segment(bip::create_only, segment_name, 65536);
  int *counter = segment.construct<int>("counter")(41);
  bool *ready = segment.construct<bool>("ready")(false);

  bip::message_queue queue(bip::create_only, queue_name, 4, sizeof(int));
  bip::message_queue replies(bip::create_only, replies_name, 4, sizeof(int));
  bip::named_mutex mutex(bip::create_only, mutex_name);
  bip::named_condition condition(bip::create_only, condition_name);
  const int question = 20;
  queue.send(&question, sizeof question, 0);

  const pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "child", static_cast<char *>(nullptr));
    _exit(127);
  }

  bool notified = true;
  {
    bip::scoped_lock<bip::named_mutex> lock(mutex);
    // One deadline for the whole loop, so spurious wakeups cannot prolong the wait.
    const auto until = deadline();
    while (!*ready && notified) {
      // The wait gives the mutex up and holds it again on return. A timeout still counts as
      // notified if the flag was set by then.
      notified = condition.timed_wait(lock, until) || *ready;
    }
  }
  int answer = 0;
  size_t received = 0;
  unsigned priority = 0;
  const bool replied =
      replies.timed_receive(&answer, sizeof answer, received, priority, deadline());
  int status = 0;
  // Once the child has ended, its writes to the region and the counter are complete and can be
  // checked below.
  waitpid(pid, &status, 0);

  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) {
    fprintf(stderr, "child ended with status %d\n", status);
  }
  // check stands left of &&, so each part is still run and printed after an earlier failure.
  ok = check("shared_memory_object", static_cast<const char *>(region.get_address()), "pong") && ok;
  ok = check("managed_shared_memory", std::to_string(*counter), "42") && ok;
  ok = check("message_queue", replied ? std::to_string(answer) : "none", "40") && ok;
  ok = check("named_condition", notified ? "notified" : "timed-out", "notified") && ok;
  remove_all();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    if (argc > 1 && strcmp(argv[1], "child") == 0) {
      return child();
    }
    return parent(argv[0]);
  } catch (const std::exception &e) {
    fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
