// static-files: a statically linked Go program (CGO_ENABLED=0) that makes
// its own system calls in /dev/shm: it creates a file and a directory,
// lists /dev/shm, renames the file, opens a POSIX shared-memory file by its
// path and maps it, and removes what it made. Each step prints one line; the
// first failure ends it with status 1.
package main

import (
	"errors"
	"fmt"
	"io/fs"
	"os"
	"sort"
	"strings"
	"syscall"
)

func check(step string, err error) {
	if err != nil {
		// The C library's words for a refusal too, as a snap's users see them.
		if errors.Is(err, fs.ErrPermission) {
			fmt.Printf("%s: %v (Permission denied)\n", step, err)
		} else {
			fmt.Printf("%s: %v\n", step, err)
		}
		os.Exit(1)
	}
}

func list() string {
	entries, err := os.ReadDir("/dev/shm")
	check("list", err)
	names := []string{}
	for _, e := range entries {
		names = append(names, e.Name())
	}
	sort.Strings(names)
	return strings.Join(names, " ")
}

func main() {
	tag := "go"
	if len(os.Args) > 1 {
		tag = os.Args[1]
	}
	file := "/dev/shm/" + tag + ".txt"
	check("create", os.WriteFile(file, []byte("written by Go\n"), 0o600))
	fmt.Println("created", file)
	check("mkdir", os.Mkdir("/dev/shm/"+tag+".d", 0o700))
	check("create in the directory", os.WriteFile("/dev/shm/"+tag+".d/inner", nil, 0o600))
	fmt.Println("listed:", list())
	renamed := "/dev/shm/" + tag + ".renamed"
	check("rename", os.Rename(file, renamed))
	info, err := os.Stat(renamed)
	check("stat", err)
	fmt.Println("renamed to", renamed, "size", info.Size())
	data, err := os.ReadFile(renamed)
	check("read", err)
	fmt.Printf("read back: %q\n", string(data))

	// A POSIX shared-memory object, opened by its path as shm_open would.
	shm := "/dev/shm/" + tag + ".shm"
	fd, err := syscall.Open(shm, syscall.O_RDWR|syscall.O_CREAT|syscall.O_EXCL|syscall.O_CLOEXEC, 0o600)
	check("shared memory open", err)
	check("shared memory size", syscall.Ftruncate(fd, 4096))
	mem, err := syscall.Mmap(fd, 0, 4096, syscall.PROT_READ|syscall.PROT_WRITE, syscall.MAP_SHARED)
	check("shared memory map", err)
	copy(mem, "shared")
	check("shared memory unmap", syscall.Munmap(mem))
	syscall.Close(fd)
	again, err := os.ReadFile(shm)
	check("shared memory read", err)
	fmt.Printf("shared memory holds %q\n", strings.TrimRight(string(again), "\x00"))

	check("remove", os.Remove(renamed))
	check("remove shared memory", os.Remove(shm))
	check("remove the directory", os.RemoveAll("/dev/shm/"+tag+".d"))
	fmt.Println("left:", list())
}
