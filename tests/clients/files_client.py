"""Programs that make their own files in /dev/shm, as Python users meet them.

    files_client.py heap START_METHOD   multiprocessing.Value and Array shared
                                        with a child process
    files_client.py mkstemp             tempfile.mkstemp(dir='/dev/shm'), then
                                        os.unlink
    files_client.py stack START_METHOD  a Lock, a SharedMemory and a Value at
                                        once; prints what /dev/shm holds then

Prints one line per result; an exception ends it with its traceback.
"""
import multiprocessing
import os
import subprocess
import sys
import tempfile
from multiprocessing import shared_memory


def child(value, array):
    with value.get_lock():
        value.value += 41
    for i in range(len(array)):
        array[i] = i * 1.5


def heap(method):
    ctx = multiprocessing.get_context(method)
    value = ctx.Value('i', 1)
    array = ctx.Array('d', 4)
    p = ctx.Process(target=child, args=(value, array))
    p.start()
    p.join()
    print('value', value.value)
    print('array', list(array))
    print('exit', p.exitcode)


def mkstemp():
    fd, path = tempfile.mkstemp(prefix='pym-', dir='/dev/shm')
    os.write(fd, b'data')
    os.close(fd)
    print('made', os.path.dirname(path), os.path.getsize(path))
    os.unlink(path)
    print('unlinked', os.path.exists(path))


def stack(method):
    ctx = multiprocessing.get_context(method)
    lock = ctx.Lock()
    segment = shared_memory.SharedMemory(create=True, size=64)
    value = ctx.Value('i', 7)
    with lock:
        segment.buf[0] = value.value
    # The names in /dev/shm as the kernel has them: listed by a program
    # without the libraries (inside a sandbox the files library shows the
    # program its own names as it wrote them).
    raw = subprocess.run(['/bin/ls', '-A', '/dev/shm'], env={}, check=True,
                         stdout=subprocess.PIPE, text=True).stdout.split()
    print('entries', ' '.join(sorted(raw)))
    print('segment', segment.buf[0])
    segment.close()
    segment.unlink()


if __name__ == '__main__':
    what = sys.argv[1]
    if what == 'heap':
        heap(sys.argv[2])
    elif what == 'mkstemp':
        mkstemp()
    elif what == 'stack':
        stack(sys.argv[2])
    else:
        sys.exit('unknown: ' + what)
