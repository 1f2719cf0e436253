// The writer threads of extraction (see writer.hpp).

#include "writer.hpp"

#ifndef _WIN32

#include "common.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace packfold {

// Writes extracted outputs on one or two background threads while the calling thread carries on.
// push() numbers each output and collects it in staged_; hand_over() moves the batch to tasks_
// under m_, and run() takes chunks from the front and writes them through write_task(). Finished
// bytes objects come back in done_, because the threads do not hold the interpreter lock and so
// cannot drop references; release_done() does that on the caller's side. A failure is kept as the
// lowest failed number in fail_seq_, which flush() turns into an exception after removing new
// files with higher numbers.
std::string fold_key(std::string_view path) {
    std::string key(path);
    for (char& ch : key)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return key;
}

namespace {

// hardware_concurrency() may return 0 when the count is unknown, which gives one thread, as do 1
// and 2 cores.
std::size_t lanes() {
    // New files in one folder contend in the kernel: a third thread
    // gains nothing over two.  One core is left to the member loop.
    return std::thread::hardware_concurrency() >= 3 ? 2 : 1;
}

int open_output(const std::string& path) {
    int fd;
    do {
        // O_TRUNC empties an existing file at once, so a replaced output is lost from here on,
        // even if the write then fails.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Returns 0 or an errno. A short write is continued: if 4096 of 10000 bytes go out, buf moves on
// by 4096 and 5904 are left.
int write_bytes(int fd, const char* buf, std::size_t left) {
    while (left) {
        ssize_t w = ::write(fd, buf, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        buf += w;
        left -= static_cast<std::size_t>(w);
    }
    return 0;
}

}  // namespace

Writer::~Writer() {
    if (!threads_.empty()) {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
            // Numbers start at 1, so every task is later than failure 0 and a thread in the middle
            // of a chunk skips the rest of it.
            fail_seq_ = 0;  // anything still queued is dropped
        }
        work_.notify_all();
        py::gil_scoped_release nogil;
        for (std::thread& t : threads_) t.join();
    }
    // Threads return on stop_ without emptying the queue, so its references are dropped here,
    // after the join. Range tasks have null data, hence XDECREF.
    for (Task& t : tasks_) Py_XDECREF(t.data);
    for (Task& t : staged_) Py_XDECREF(t.data);
    release_done();
}

void Writer::submit(std::string path, PyObject* data) {
    const std::size_t len = static_cast<std::size_t>(PyBytes_GET_SIZE(data));
    push({std::move(path), data, len});
}

void Writer::submit_range(std::string path, int src_fd, std::uint64_t offset, std::size_t len, bool fresh) {
    push({std::move(path), nullptr, len, src_fd, offset, fresh});
}

void Writer::push(Task task) {
    task.seq = ++last_seq_;
    names_.insert(fold_key(task.path));
    staged_bytes_ += task.data ? task.len : 0;
    staged_.push_back(std::move(task));
    // A batch goes out at 32 outputs or at 8 MiB of bytes objects, whichever comes first. Ranges
    // add nothing to the byte count, as their contents are not held in memory.
    if (staged_.size() >= kBatch || staged_bytes_ >= kMaxBytes / 4) hand_over();
}

void Writer::flush() {
    hand_over();
    // hand_over() starts the threads with the first batch, so no threads means nothing was ever
    // submitted.
    if (threads_.empty()) return;
    std::uint64_t failed;
    {
        // Declared before the lock, so m_ is released before the interpreter is taken back, and no
        // thread waits for the interpreter while holding m_.
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lock(m_);
        waiting_ = true;
        done_cv_.wait(lock, [this] { return tasks_.empty() && active_ == 0; });
        waiting_ = false;
        failed = fail_seq_;
        if (failed != kNone)
            for (const auto& [seq, path] : created_)
                if (seq > failed) ::unlink(path.c_str());
        created_.clear();
    }
    release_done();
    if (failed != kNone) {
        // Read and reset without the lock: the queue is empty and no thread is active, and only
        // this side can add work. The reset must come before the raise so that the writer can be
        // used again.
        fail_seq_ = kNone;
        int err = err_;
        err_ = 0;
        if (err_path_.empty()) vc::raise_os_error(err, py::handle());
        vc::raise_os_error(err, fs_text(err_path_));
    }
}

// Moves the collected outputs to the threads' queue; waits while the
// threads are far behind.
void Writer::hand_over() {
    if (staged_.empty()) return;
    if (threads_.empty())
        for (std::size_t i = 0, n = lanes(); i < n; ++i) threads_.emplace_back([this] { run(); });
    bool wait, notify;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (Task& t : staged_) tasks_.push_back(std::move(t));
        queued_ += staged_.size();
        bytes_ += staged_bytes_;
        notify = idle_ > 0;
        // Both counts include tasks that threads have taken but not finished, since run()
        // subtracts them after the chunk.
        wait = queued_ > kMaxTasks || bytes_ > kMaxBytes;
    }
    staged_.clear();
    staged_bytes_ = 0;
    if (notify) work_.notify_all();
    if (wait) {
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lock(m_);
        waiting_ = true;
        // Resuming at half the limits, 256 outputs and 16 MiB, keeps the caller from stopping
        // again at the next batch.
        done_cv_.wait(lock, [this] { return queued_ <= kMaxTasks / 2 && bytes_ <= kMaxBytes / 2; });
        waiting_ = false;
    }
    release_done();
}

// With the lock held: the front of the queue may start now.
bool Writer::can_take() const {
    if (tasks_.empty() || alone_) return false;
    // A replacing output at the front also holds back the new files behind it, which keeps the
    // submission order around it.
    return tasks_.front().fresh || active_ == 0;
}

// Opens, writes and closes one output.  Threads hold `outputs_` shared
// while they have an output open, or alone once descriptors ran short:
// a thread refused a descriptor (EMFILE, ENFILE) waits until the others
// have closed theirs and tries again, and from then on every output is
// written alone.  0 or an errno; `at_open` tells where it failed.
int Writer::write_task(Lane& lane, Task& t, bool& at_open, std::vector<std::pair<std::uint64_t, std::string>>& created) {
    std::shared_lock<std::shared_mutex> shared(outputs_, std::defer_lock);
    std::unique_lock<std::shared_mutex> alone(outputs_, std::defer_lock);
    if (serial_.load()) {
        alone.lock();
    } else {
        shared.lock();
    }
    int fd = open_output(t.path);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && shared.owns_lock()) {
        serial_.store(true);
        // A shared_mutex cannot be upgraded; asking for it alone while still holding it shared
        // would wait on this very thread.
        shared.unlock();
        alone.lock();
        fd = open_output(t.path);
    }
    if (fd < 0) {
        at_open = true;
        return errno;
    }
    // Noted as soon as the file exists, so that flush() can remove it even if the write below
    // fails.
    if (t.fresh) created.emplace_back(t.seq, t.path);
    int err = t.data ? write_bytes(fd, PyBytes_AS_STRING(t.data), t.len) : copy_range(lane, t, fd);
    // close() may be the first to report a failed write, but an earlier error takes precedence.
    if (::close(fd) != 0 && !err) err = errno;
    return err;
}

void Writer::run() {
    Lane lane;
    std::vector<Task> chunk;
    std::vector<PyObject*> written;
    std::vector<std::pair<std::uint64_t, std::string>> created;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        ++idle_;
        work_.wait(lock, [this] { return stop_ || can_take(); });
        --idle_;
        if (stop_) return;
        if (!tasks_.front().fresh) {
            alone_ = true;
            chunk.push_back(std::move(tasks_.front()));
            tasks_.pop_front();
        } else {
            // The chunk ends before a replacing output, which has to wait until active_ is 0.
            while (chunk.size() < kChunk && !tasks_.empty() && tasks_.front().fresh) {
                chunk.push_back(std::move(tasks_.front()));
                tasks_.pop_front();
            }
        }
        ++active_;
        lock.unlock();
        std::size_t held = 0;
        std::uint64_t err_seq = kNone;
        int first_err = 0;
        std::string first_path;
        for (Task& t : chunk) {
            if (t.data) {
                // Counted for skipped tasks too, because their bytes and references must be given
                // back just the same.
                held += t.len;
                written.push_back(t.data);
            }
            // Outputs before the known failure are still written. If 9 has failed and 6 then fails
            // as well, 6 becomes the failure reported.
            if (err_seq != kNone || t.seq > fail_seq_.load(std::memory_order_relaxed)) continue;
            bool at_open = false;
            const int err = write_task(lane, t, at_open, created);
            if (err) {
                err_seq = t.seq;
                first_err = err;
                if (at_open) first_path = std::move(t.path);
            }
        }
        const bool was_alone = !chunk.front().fresh;
        const std::size_t count = chunk.size();
        chunk.clear();
        lock.lock();
        --active_;
        if (was_alone) alone_ = false;
        queued_ -= count;
        bytes_ -= held;
        done_.insert(done_.end(), written.begin(), written.end());
        written.clear();
        for (auto& c : created) created_.push_back(std::move(c));
        created.clear();
        // kNone is the largest value, so a chunk without an error never passes this test.
        if (err_seq < fail_seq_.load(std::memory_order_relaxed)) {
            fail_seq_.store(err_seq, std::memory_order_relaxed);
            err_ = first_err;
            err_path_ = std::move(first_path);
        }
        if (waiting_) done_cv_.notify_all();
        // This thread may have been what held the front back, as the last active one or the one
        // writing alone, so sleepers must look again.
        if (!tasks_.empty() && idle_ > 0) work_.notify_all();
    }
}

int Writer::copy_range(Lane& lane, const Task& t, int out) {
    std::uint64_t offset = t.offset;
    std::size_t left = t.len;
#ifdef __linux__
    // In the kernel for large ranges; small ones are quicker through a buffer.
    while (left >= (1u << 20) && lane.kernel_copy) {
        // A local offset leaves the file position of src_fd alone, since several threads may read
        // from it; pread() below does the same.
        loff_t in = static_cast<loff_t>(offset);
        ssize_t r = ::copy_file_range(t.src_fd, &in, out, nullptr, left, 0);
        if (r > 0) {
            offset += static_cast<std::uint64_t>(r);
            left -= static_cast<std::size_t>(r);
            continue;
        }
        if (r == 0) return EIO;  // the archive is shorter than it was
        if (errno == EINTR) continue;
        if (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM &&
            errno != ETXTBSY)
            return errno;
        // The fallback goes on from the current offset and left, and this thread does not try the
        // kernel copy again.
        lane.kernel_copy = false;
    }
#endif
    std::vector<char>& buf = lane.buf;
    if (left && buf.empty()) buf.resize(1u << 20);
    while (left) {
        std::size_t want = left < buf.size() ? left : buf.size();
        ssize_t r = ::pread(t.src_fd, buf.data(), want, static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) return EIO;
        if (int err = write_bytes(out, buf.data(), static_cast<std::size_t>(r))) return err;
        offset += static_cast<std::uint64_t>(r);
        left -= static_cast<std::size_t>(r);
    }
    return 0;
}

// Drops the references of written outputs (needs the interpreter).
void Writer::release_done() {
    std::vector<PyObject*> done;
    {
        std::lock_guard<std::mutex> lock(m_);
        // The swap keeps the lock short: references are dropped after it is released, so the
        // threads are not held up.
        done.swap(done_);
    }
    for (PyObject* o : done) Py_DECREF(o);
}

}  // namespace packfold

#endif
