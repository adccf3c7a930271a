#!/usr/bin/env python3
"""Works a little with Python's multiprocessing, which rests on POSIX named
semaphores: a Pool, Locks, a Queue, a Semaphore and an Event, under each
start method given (all the platform has by default).

Nothing in it knows about snaps or quollex: it is the kind of program a
confined application runs, and it fails with PermissionError inside a
snap's confinement unless the semaphore library is preloaded.
"""

import multiprocessing
import sys

WORKERS = 4
ITEMS = 200


def square(n):
    return n * n


def worker(index, lock, slots, started, queue):
    started.wait(30)
    with slots:
        with lock:
            queue.put((index, sum(range(index * 1000))))


def run(method):
    ctx = multiprocessing.get_context(method)

    with ctx.Pool(WORKERS) as pool:
        total = sum(pool.map(square, range(ITEMS), chunksize=7))
    if total != sum(n * n for n in range(ITEMS)):
        raise SystemExit(f"semdemo: {method}: pool gave {total}")

    lock = ctx.Lock()
    slots = ctx.BoundedSemaphore(2)
    started = ctx.Event()
    queue = ctx.Queue()
    procs = [ctx.Process(target=worker, args=(i, lock, slots, started, queue))
             for i in range(WORKERS)]
    for proc in procs:
        proc.start()
    started.set()
    results = dict(queue.get(timeout=60) for _ in procs)
    for proc in procs:
        proc.join(60)
        if proc.exitcode != 0:
            raise SystemExit(f"semdemo: {method}: worker exit code {proc.exitcode}")
    if results != {i: sum(range(i * 1000)) for i in range(WORKERS)}:
        raise SystemExit(f"semdemo: {method}: workers gave {results}")
    print(f"semdemo: {method}: ok")


def main():
    methods = sys.argv[1:] or multiprocessing.get_all_start_methods()
    for method in methods:
        run(method)


if __name__ == "__main__":
    main()
