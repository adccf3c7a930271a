#!/usr/bin/env python3
"""shared.py: Python's multiprocessing sharing a Lock, a Value and a block of
shared memory between three spawned workers, unaware of quollex.

Each worker opens the block by name, and under the Lock adds one to the Value
and to the block's first byte. In a snap without quollex, creating the Lock
already fails with "PermissionError: [Errno 13] Permission denied"; with the
libraries preloaded (quollex-run) every name it makes in /dev/shm lies under
snap.<sandbox>. Prints what the workers counted and the names it made.
"""
import multiprocessing as mp
import os
from multiprocessing import shared_memory


def listing():
    return set(os.listdir("/dev/shm"))


def work(lock, total, name):
    block = shared_memory.SharedMemory(name=name)
    with lock:
        total.value += 1
        block.buf[0] += 1
    block.close()


def main():
    mp.set_start_method("spawn")
    before = listing()
    lock = mp.Lock()                 # a named semaphore: /dev/shm/sem.*
    total = mp.Value("i", 0, lock=False)  # the heap: a file in /dev/shm, removed at once
    block = shared_memory.SharedMemory(create=True, size=16)  # shm_open: /dev/shm/psm_*
    made = sorted(listing() - before)
    workers = [mp.Process(target=work, args=(lock, total, block.name)) for _ in range(3)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(f"shared.py: 3 workers counted {total.value}, the shared block holds {block.buf[0]}")
    print("shared.py: made in /dev/shm:", " ".join(made))
    block.close()
    block.unlink()
    return 0 if total.value == 3 and all(w.exitcode == 0 for w in workers) else 1


if __name__ == "__main__":
    raise SystemExit(main())
