// A Go program for the static-program check of the confinement tests: it
// writes /dev/shm/x from the main goroutine and reads it back from another
// locked to a thread of its own, lists /dev/shm, keeps the runtime busy with
// several threads and its preemption signals, and prints what it saw: the
// threads, the signals the runtime catches, its outcome. Exit status 0 when
// the file came back as written.
//
// With the argument "exec" it executes itself again (/proc/self/exe) without
// it. With the argument "signals" it creates /dev/shm/x exclusively instead,
// from a thread that another goroutine meanwhile sends SIGURG (the signal the
// runtime preempts with) every 2 ms (100 at most): the creation must be made once, whether
// or not a signal meets the call while it is held.
package main

import (
	"fmt"
	"os"
	"runtime"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
)

func status(key string) string {
	data, err := os.ReadFile("/proc/self/status")
	if err != nil {
		return "(" + err.Error() + ")"
	}
	for _, line := range strings.Split(string(data), "\n") {
		if strings.HasPrefix(line, key+":") {
			return strings.TrimSpace(strings.TrimPrefix(line, key+":"))
		}
	}
	return "?"
}

func signals() {
	var tid int64
	done := make(chan error)
	go func() {
		runtime.LockOSThread()
		atomic.StoreInt64(&tid, int64(syscall.Gettid()))
		f, err := os.OpenFile("/dev/shm/x", os.O_CREATE|os.O_EXCL|os.O_WRONLY, 0o600)
		if err == nil {
			f.Close()
		}
		done <- err
	}()
	for atomic.LoadInt64(&tid) == 0 {
		runtime.Gosched()
	}
	sent := 0
	ticker := time.NewTicker(2 * time.Millisecond)
	defer ticker.Stop()
	for {
		select {
		case err := <-done:
			fmt.Printf("go: exclusive creation of /dev/shm/x from thread %d, %d signals sent to it: %v\n",
				tid, sent, err)
			if err != nil {
				os.Exit(1)
			}
			fmt.Println("go: done")
			return
		case <-ticker.C:
			if sent < 100 && syscall.Tgkill(os.Getpid(), int(tid), syscall.SIGURG) == nil {
				sent++
			}
		}
	}
}

func main() {
	if len(os.Args) > 1 && os.Args[1] == "exec" {
		// The program again, without the argument, through /proc/self/exe.
		fmt.Printf("go: pid %d executes /proc/self/exe\n", os.Getpid())
		err := syscall.Exec("/proc/self/exe", []string{"static-go"}, os.Environ())
		fmt.Println("go: exec:", err)
		os.Exit(1)
	}
	if len(os.Args) > 1 && os.Args[1] == "signals" {
		signals()
		return
	}
	const text = "written by Go"
	failed := false
	fmt.Printf("go: pid %d, main thread %d, GOMAXPROCS %d\n", os.Getpid(), syscall.Gettid(),
		runtime.GOMAXPROCS(0))
	if err := os.WriteFile("/dev/shm/x", []byte(text), 0o600); err != nil {
		fmt.Println("go: write /dev/shm/x:", err)
		failed = true
	} else {
		fmt.Println("go: wrote /dev/shm/x")
	}

	// Busy goroutines: the runtime starts threads for them and preempts the
	// loops with signals; one reads the file back from a thread of its own.
	var wg sync.WaitGroup
	var read string
	var readErr error
	var readTid int
	for i := 0; i < 4; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			if i == 0 {
				runtime.LockOSThread()
				readTid = syscall.Gettid()
				var data []byte
				data, readErr = os.ReadFile("/dev/shm/x")
				read = string(data)
			}
			deadline := time.Now().Add(300 * time.Millisecond)
			n := 0
			for time.Now().Before(deadline) {
				n++
			}
			_ = n
		}(i)
	}
	wg.Wait()
	if readErr != nil {
		fmt.Printf("go: read /dev/shm/x from thread %d: %v\n", readTid, readErr)
		failed = true
	} else {
		fmt.Printf("go: read /dev/shm/x from thread %d: %q\n", readTid, read)
		failed = failed || read != text
	}
	entries, err := os.ReadDir("/dev/shm")
	if err != nil {
		fmt.Println("go: list /dev/shm:", err)
	} else {
		names := []string{}
		for _, e := range entries {
			names = append(names, e.Name())
		}
		fmt.Println("go: /dev/shm holds", strings.Join(names, " "))
	}
	tasks, _ := os.ReadDir("/proc/self/task")
	fmt.Printf("go: threads %s (tasks %d), signals caught %s, blocked %s\n", status("Threads"),
		len(tasks), status("SigCgt"), status("SigBlk"))
	fmt.Printf("go: seccomp %s, filters %s, no_new_privs %s\n", status("Seccomp"),
		status("Seccomp_filters"), status("NoNewPrivs"))
	if failed {
		os.Exit(1)
	}
	fmt.Println("go: done")
}
