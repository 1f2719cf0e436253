/*
 * Splits large memory jobs over a few threads and gives callers Python-owned buffers to fill in
 * place. parallel_for cuts a range into aligned pieces and returns once they are done; bulk_copy
 * runs on it. The allocation helpers hand out a new object together with a pointer to its storage.
 * ReservedBytes goes constructor, wait, write, then take, which ends its ownership.
 */
#include "vc/bulk.hpp"

#include "vc/memory.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace vc {

namespace {

std::size_t max_threads() {
    static const std::size_t n = [] {
        unsigned hw = std::thread::hardware_concurrency();
        return static_cast<std::size_t>(std::clamp(hw, 1u, 8u));
    }();
    return n;
}

}  // namespace

// With n = 100, grain 10, align 8 and eight threads, a piece is 13 rounded up to 16, so seven
// ranges start at 0, 16 up to 96, the last holding 4. Ranges run concurrently, so work must not
// depend on their order.
void parallel_for(std::size_t n, std::size_t grain, std::size_t align,
                  const std::function<void(std::size_t, std::size_t)>& work) {
    if (n == 0) return;
    if (align == 0) align = 1;
    grain = std::max(grain, align);
    std::size_t pieces = std::min(max_threads(), n / grain);
    if (pieces <= 1) {
        work(0, n);
        return;
    }
    std::size_t piece = (n + pieces - 1) / pieces;
    piece = (piece + align - 1) / align * align;
    std::vector<std::thread> threads;
    threads.reserve(pieces - 1);
    std::size_t begin = piece;
    for (; begin < n; begin += piece) {
        const std::size_t end = std::min(n, begin + piece);
        try {
            threads.emplace_back([&work, begin, end] { work(begin, end); });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the rest runs here
        }
    }
    work(0, std::min(n, piece));
    if (begin < n) work(begin, n);
    // The threads hold work by reference, so they must end before this returns.
    for (auto& t : threads) t.join();
}

py::bytes new_bytes(std::size_t n, char** data) {
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!b) throw py::error_already_set();
    *data = PyBytes_AS_STRING(b);
    advise_filling(*data, n);
    return py::reinterpret_steal<py::bytes>(b);
}

py::str new_ascii_str(std::size_t n, char** data) {
    // A maximum character of 127 gives one byte per character, so callers must write only ASCII.
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (!s) throw py::error_already_set();
    *data = static_cast<char*>(PyUnicode_DATA(s));
    advise_filling(*data, n);
    return py::reinterpret_steal<py::str>(s);
}

void bulk_copy(char* dst, const char* src, std::size_t n) {
    parallel_for(n, kBulkGrain * 4, 64, [=](std::size_t b, std::size_t e) { std::memcpy(dst + b, src + b, e - b); });
}

ReservedBytes::ReservedBytes(std::size_t capacity) : capacity_(capacity) {
    obj_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
    if (!obj_) throw py::error_already_set();
    data_ = PyBytes_AS_STRING(obj_);
    advise_filling(data_, capacity);
    if (capacity < (std::size_t(4) << 20)) return;
    try {
        // Zeroing touches the pages early, off this thread. It would overwrite real data, so
        // callers write only after wait().
        worker_ = std::thread([data = data_, capacity] { std::memset(data, 0, capacity); });
    } catch (const std::system_error&) {
        // No thread to be had: the pages fault in when written.
    }
}

ReservedBytes::~ReservedBytes() {
    // The worker writes into the object's storage, so it must finish before the reference is
    // dropped.
    if (worker_.joinable()) worker_.join();
    Py_XDECREF(obj_);
}

char* ReservedBytes::wait() {
    if (worker_.joinable()) {
        py::gil_scoped_release nogil;
        worker_.join();
    }
    return data_;
}

py::bytes ReservedBytes::take(std::size_t n) {
    wait();
    // Resizing may move the object, so pointers from wait() are dead afterwards; on failure it has
    // already released it.
    if (_PyBytes_Resize(&obj_, static_cast<Py_ssize_t>(n)) < 0) {
        obj_ = nullptr;
        throw py::error_already_set();
    }
    PyObject* obj = obj_;
    obj_ = nullptr;
    data_ = nullptr;
    return py::reinterpret_steal<py::bytes>(obj);
}

BufferView::BufferView(py::handle obj) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) < 0) {
        view_.obj = nullptr;
        throw py::error_already_set();
    }
    immutable_ = PyBytes_Check(obj.ptr());
}

BufferView::~BufferView() {
    if (view_.obj) PyBuffer_Release(&view_);
}

}  // namespace vc
