// The writer threads of extraction: small outputs are written on threads of
// their own while the member loop reads the next members (POSIX only).
//
// The loop flushes them before it creates a folder, writes anything itself
// or raises, so the files, the folders and the error of a failed extraction
// are those of a loop that writes each member before reading the next:
//
// - outputs are numbered in submission order; after a failed one no later
//   output is started, and the failure reported is that of the earliest;
// - outputs that are new files may be written side by side, on two threads
//   where there are cores for them (the kernel's file creation is most of
//   the cost); one written after the earliest failure is removed again at
//   the flush, so only what a one-by-one loop would have made stays;
// - an output that replaces an existing file cannot be taken back, so it is
//   written alone, once everything before it is done, and nothing after it
//   starts until it is done;
// - a thread that cannot open its output for want of file descriptors waits
//   until the other threads have closed theirs and tries again; from then
//   on one output is open at a time, as in the one-by-one loop.
//
// Outputs are handed over in batches and the threads take several at once,
// so the loop and the threads meet on the lock (and sleep or wake each
// other) once a batch, not once an output.
#pragma once

#ifndef _WIN32

#include "packfold.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace packfold {

// The key under which an extraction remembers the outputs and folders it
// made.  File systems that ignore letter case (macOS by default, FAT) take
// "A.txt" and "a.txt" for one file, so two outputs whose keys are equal may
// be one file and are settled on disk, in order.  Names with non-ASCII bytes
// may be folded or normalised in other ways; the loop checks those on disk.
std::string fold_key(std::string_view path);

class Writer {
public:
    Writer() = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // Drops whatever is still queued and joins the threads.
    ~Writer();

    // Whether an output that may be the same file as `path` is still queued.
    bool pending(const std::string& path) const { return names_.count(fold_key(path)) != 0; }

    // A new output; takes over the reference to the bytes object `data`.
    void submit(std::string path, PyObject* data);

    // An output made of `len` bytes at `offset` of the open file `src_fd`,
    // which stays open until the next flush; `fresh` when it is a new file.
    void submit_range(std::string path, int src_fd, std::uint64_t offset, std::size_t len, bool fresh);

    // Waits for every submitted write and raises the first failure.  After
    // it has raised, nothing submitted before is pending.
    void flush();

private:
    struct Task {
        std::string path;
        PyObject* data;  // bytes to write, or null for a range of `src_fd`
        std::size_t len;
        int src_fd = -1;
        std::uint64_t offset = 0;
        bool fresh = true;  // the output is a new file
        std::uint64_t seq = 0;
    };

    // What each thread keeps for itself.
    struct Lane {
        bool kernel_copy = true;
        std::vector<char> buf;
    };

    static constexpr std::uint64_t kNone = ~std::uint64_t(0);
    static constexpr std::size_t kMaxTasks = 512;
    static constexpr std::size_t kBatch = 32;
    static constexpr std::size_t kChunk = 8;
    static constexpr std::size_t kMaxBytes = 32u << 20;

    void push(Task task);
    // Moves the collected outputs to the threads' queue; waits while the
    // threads are far behind.
    void hand_over();
    // With the lock held: the front of the queue may start now.
    bool can_take() const;
    // Opens, writes and closes one output; 0 or an errno, `at_open` telling
    // where it failed.
    int write_task(Lane& lane, Task& t, bool& at_open, std::vector<std::pair<std::uint64_t, std::string>>& created);
    void run();
    static int copy_range(Lane& lane, const Task& t, int out);
    // Drops the references of written outputs (needs the interpreter).
    void release_done();

    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable work_, done_cv_;
    std::deque<Task> tasks_;
    std::vector<PyObject*> done_;
    std::vector<std::pair<std::uint64_t, std::string>> created_;  // new files since the last flush
    std::size_t bytes_ = 0, queued_ = 0, active_ = 0, idle_ = 0;
    bool stop_ = false, alone_ = false, waiting_ = false;
    std::shared_mutex outputs_;
    std::atomic<bool> serial_{false};  // descriptors ran short: one output at a time
    // The earliest failed output (kNone: none); read by the threads without
    // the lock to skip later outputs early.
    std::atomic<std::uint64_t> fail_seq_{kNone};
    int err_ = 0;
    std::string err_path_;
    std::vector<Task> staged_;  // the loop's side, with the interpreter held
    std::size_t staged_bytes_ = 0;
    std::uint64_t last_seq_ = 0;
    std::unordered_set<std::string> names_;  // touched only with the interpreter held
};

}  // namespace packfold

#endif
