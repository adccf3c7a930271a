"""A program of the ordinary kind that shares memory between processes with
multiprocessing.shared_memory, run unmodified under the start method named on
the command line ("fork", "spawn" or "forkserver").

Each part checks that the memory really is shared: a child started with the
start method attaches to the parent's object by its name, reads what the
parent wrote and writes an answer the parent reads back. The last part leaves
an object for the resource tracker to remove at shutdown, as it does for a
program that forgets to unlink. It prints one line a part and exits 0 only
when every part gave the expected answer.

With "heap" as the second argument it uses multiprocessing.Value and Array
instead, whose memory comes from the multiprocessing heap.
"""

import multiprocessing
import sys
from multiprocessing import shared_memory


def answer_block(name, size):
    block = shared_memory.SharedMemory(name=name)
    data = bytes(block.buf[:size])
    block.buf[:size] = bytes(b ^ 0xFF for b in data)
    block.close()


def answer_list(name):
    items = shared_memory.ShareableList(name=name)
    items[0] = items[0] * 2
    items[1] = items[1].upper()
    items.shm.close()


def bump(value, array):
    with value.get_lock():
        value.value += 1
    for i in range(len(array)):
        array[i] = array[i] * 3


def check(what, got, want):
    print(what, got)
    if got != want:
        sys.exit(f"{what}: got {got!r}, want {want!r}")


def run_child(ctx, target, *args):
    child = ctx.Process(target=target, args=args)
    child.start()
    child.join()
    if child.exitcode != 0:
        sys.exit(f"child {target.__name__} exited with {child.exitcode}")


def main():
    ctx = multiprocessing.get_context(sys.argv[1])

    if len(sys.argv) > 2 and sys.argv[2] == "heap":
        value = ctx.Value("i", 41)
        array = ctx.Array("i", [1, 2, 3])
        run_child(ctx, bump, value, array)
        check("heap", [value.value, list(array)], [42, [3, 6, 9]])
        return

    block = shared_memory.SharedMemory(create=True, size=4096)
    block.buf[:4] = b"\x01\x02\x03\x04"
    run_child(ctx, answer_block, block.name, 4)
    check("block", list(block.buf[:4]), [0xFE, 0xFD, 0xFC, 0xFB])
    block.close()
    block.unlink()

    items = shared_memory.ShareableList([21, "quollex"])
    run_child(ctx, answer_list, items.shm.name)
    check("list", list(items), [42, "QUOLLEX"])
    items.shm.close()
    items.shm.unlink()

    # Closed, never unlinked: the resource tracker removes it at shutdown.
    forgotten = shared_memory.SharedMemory(create=True, size=64)
    forgotten.close()
    print("forgotten", forgotten.name.startswith("/psm_") or forgotten.name.startswith("psm_"))


if __name__ == "__main__":
    main()
