"""A multiprocessing program of the ordinary kind, run unmodified under the
start method named on the command line ("fork" or "spawn").

Every part checks that the semaphores really are shared between processes:
a Lock the parent holds is seen held by a child, a Queue carries items both
ways, a Pool and a ProcessPoolExecutor compute in their workers. It prints
one line a part and exits 0 only when every part gave the expected answer.
"""

import concurrent.futures
import multiprocessing
import sys


def try_lock(lock, answers):
    got = lock.acquire(timeout=0.2)
    answers.put(got)
    if got:
        lock.release()


def double_all(inbox, outbox):
    for item in iter(inbox.get, None):
        outbox.put(item * 2)


def square(x):
    return x * x


def check(what, got, want):
    print(what, got)
    if got != want:
        sys.exit(f"{what}: got {got!r}, want {want!r}")


def main():
    ctx = multiprocessing.get_context(sys.argv[1])

    lock = ctx.Lock()
    answers = ctx.Queue()
    seen = []
    for held in (True, False):
        if held:
            lock.acquire()
        child = ctx.Process(target=try_lock, args=(lock, answers))
        child.start()
        seen.append(answers.get(timeout=60))
        child.join()
        if held:
            lock.release()
    check("lock", seen, [False, True])

    inbox, outbox = ctx.Queue(), ctx.Queue(maxsize=4)
    worker = ctx.Process(target=double_all, args=(inbox, outbox))
    worker.start()
    for i in range(20):
        inbox.put(i)
    inbox.put(None)
    doubled = [outbox.get(timeout=60) for _ in range(20)]
    worker.join()
    check("queue", sum(doubled), 380)

    with ctx.Pool(3) as pool:
        check("pool", sum(pool.map(square, range(100), chunksize=7)), 328350)

    with concurrent.futures.ProcessPoolExecutor(max_workers=3, mp_context=ctx) as executor:
        check("executor", sum(executor.map(square, range(100))), 328350)


if __name__ == "__main__":
    main()
