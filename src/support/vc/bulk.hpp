// Bulk byte work: contiguous views of bytes-like objects, large result
// objects allocated for fast first writes, and loops split over a few
// threads.
#pragma once

#include "vc/interp.hpp"

#include <cstddef>
#include <functional>
#include <thread>

namespace vc {

// Pieces of bulk work smaller than this stay on the caller's thread.
inline constexpr std::size_t kBulkGrain = std::size_t(1) << 20;

// Runs work(begin, end) over consecutive pieces that cover [0, n) once.
// Every piece but the last is a multiple of `align` long and at least
// `grain` long; with several pieces they run on up to eight threads, the
// first on the caller's thread.  `work` must touch no Python object and
// must not throw; callers release the GIL around large runs.
void parallel_for(std::size_t n, std::size_t grain, std::size_t align,
                  const std::function<void(std::size_t, std::size_t)>& work);

// A new bytes object of n bytes whose content the caller writes; *data
// points at it.
py::bytes new_bytes(std::size_t n, char** data);
// A new str of n ASCII characters whose content the caller writes (only
// bytes below 0x80); *data points at it.
py::str new_ascii_str(std::size_t n, char** data);

// A bytes object made before its content is known, for a result whose
// size is known only roughly in advance: while the caller does other work,
// background threads write its pages once, so that writing the content
// later takes no page faults.  Then take() cuts it to the real size.
class ReservedBytes {
public:
    // Needs the GIL.  Capacities below a few MiB get no background work.
    explicit ReservedBytes(std::size_t capacity);
    ReservedBytes(const ReservedBytes&) = delete;
    ReservedBytes& operator=(const ReservedBytes&) = delete;
    // Waits for the background work; frees the object unless taken.
    ~ReservedBytes();

    std::size_t capacity() const { return capacity_; }
    // Waits for the background work and gives the buffer to write.
    char* wait();
    // The object, cut to its first n <= capacity() bytes.
    py::bytes take(std::size_t n);

private:
    PyObject* obj_ = nullptr;
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::thread worker_;
};

// memcpy with large copies split over threads.  Call without the GIL for
// large n.
void bulk_copy(char* dst, const char* src, std::size_t n);

// A contiguous, read-only view of a bytes-like object, released when the
// view goes.  Refuses other objects as the interpreter does ("a bytes-like
// object is required, not 'str'").
class BufferView {
public:
    explicit BufferView(py::handle obj);
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView();

    const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
    const char* chars() const { return static_cast<const char*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }
    // The content cannot change while the GIL is released: the object is
    // a bytes object.
    bool immutable() const { return immutable_; }

private:
    Py_buffer view_{};
    bool immutable_ = false;
};

}  // namespace vc
