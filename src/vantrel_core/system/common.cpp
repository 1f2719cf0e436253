// Command runner and the small parsers that the host and GPU probes share.
//
// _run_cmd starts one tool (or one /bin/sh command line) in a session of its
// own, with stdin on the null device and stdout/stderr on pipes that are read
// with the GIL released until both close, the child has exited, or the time
// limit passes.  On time-out the whole process group is killed and the call
// returns at once: a descendant that left the group may still hold a pipe,
// and it is not waited for.  The child itself is always reaped.  Failures
// come back as results, never as exceptions: rc 124 for a time-out, 126 for a
// tool that could not be started, 127 for a tool that was not found.
//
// A bare tool name is looked up on PATH exactly as _which does: absolute
// PATH entries only, so a tool planted in the working folder (an empty or
// relative entry) never runs.
//
// The Windows build runs the tool through the interpreter's subprocess module
// with the same options; a time-out ends the child's process tree with
// taskkill.

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/interp.hpp"
#include "vc/module.hpp"
#include "vc/state.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#endif
extern char** environ;
#endif

namespace {

namespace py = pybind11;
using vc::Call;
using vc::interned;

constexpr int kTimedOut = 124;
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;
constexpr int kDefaultTimeout = 30;  // seconds; the module constant _DEFAULT_TIMEOUT

struct State : vc::ModuleState {
    py::handle which;  // the module's own _which, to see whether it was replaced
};

py::object result(int rc, py::handle out, py::handle err) { return py::make_tuple(rc, out, err); }

// Output bytes as text: the interpreter's preferred encoding (what text-mode
// pipes of subprocess use), undecodable bytes replaced, newlines kept as
// they are.
py::object decode(const std::string& bytes, const char* encoding) {
    return vc::steal(PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), encoding, "replace"));
}

py::object preferred_encoding(const Call& c) {
    return vc::call(vc::attr(c.g()["locale"], "getpreferredencoding"), {Py_False});
}

// The PATH that a lookup searches: os.environ["PATH"], else os.defpath.
py::object search_path(const Call& c) {
    py::object os = c.g()["os"];
    py::object value = vc::get(vc::attr(os, "environ"), interned("PATH"), py::none());
    if (value.is_none()) value = vc::attr(os, "defpath");
    return value;
}

#ifndef _WIN32

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::string fs_encode(py::handle text) {
    py::object b = vc::steal(PyUnicode_EncodeFSDefault(text.ptr()));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::object fs_decode(const std::string& s) {
    return vc::steal(PyUnicode_DecodeFSDefaultAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// A regular file (after symbolic links) that this process may execute.
bool runnable(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first runnable <entry>/<name> over the absolute entries of `path_list`.
std::optional<std::string> find_on_path(const std::string& name, const std::string& path_list) {
    py::gil_scoped_release nogil;
    size_t start = 0;
    while (start <= path_list.size()) {
        size_t end = path_list.find(':', start);
        if (end == std::string::npos) end = path_list.size();
        if (end > start && path_list[start] == '/') {
            std::string candidate = path_list.substr(start, end - start);
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            if (runnable(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// _which: the runnable path of `name`, or None.  A name holding a slash is
// taken as a path and checked as it is.
py::object which(const Call& c, py::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        throw py::type_error(std::string("_which() argument must be str, not ") + Py_TYPE(name.ptr())->tp_name);
    std::string n = fs_encode(name);
    if (n.empty() || has_nul(n)) return py::none();
    if (n.find('/') != std::string::npos) return runnable(n) ? vc::borrow(name) : py::object(py::none());
    py::object path_list = search_path(c);
    if (!PyUnicode_Check(path_list.ptr())) return py::none();
    std::string paths = fs_encode(path_list);
    std::optional<std::string> found = find_on_path(n, paths);
    return found ? fs_decode(*found) : py::object(py::none());
}

// ---- child processes ---------------------------------------------------------

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A close-on-exec pipe whose ends are not among the standard descriptors
// (so the child's dup2 onto 0-2 always copies).
int make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
#if defined(__linux__)
    if (::pipe2(p, O_CLOEXEC) < 0) return errno;
#else
    if (::pipe(p) < 0) return errno;
    ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#endif
    for (int& fd : p) {
        if (fd < 3) {
            int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            int e = errno;
            ::close(fd);
            if (moved < 0) {
                ::close(p[0] == fd ? p[1] : p[0]);
                return e;
            }
            fd = moved;
        }
    }
    read_end.reset(p[0]);
    write_end.reset(p[1]);
    return 0;
}

struct Child {
    pid_t pid = -1;
    Fd out, err;
};

// Starts `path` with `argv` and the process environment: a new session,
// stdin from /dev/null, stdout and stderr on pipes, every other descriptor
// closed, default handling of the signals the interpreter ignores, and no
// blocked signals.  Answers 0 or the errno of the failure.
int spawn(const char* path, char* const argv[], Child& child) {
    Fd out_w, err_w;
    if (int e = make_pipe(child.out, out_w)) return e;
    if (int e = make_pipe(child.err, err_w)) return e;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int e = posix_spawn_file_actions_init(&actions)) return e;
    if (int e = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        return e;
    }
    int e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!e) e = posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
    if (!e) e = posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (!e) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#else
    flags |= POSIX_SPAWN_SETPGROUP;  // a group of its own at least
    if (!e) e = posix_spawnattr_setpgroup(&attr, 0);
#endif
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    if (!e) e = posix_spawnattr_setflags(&attr, flags);
    if (!e) e = posix_spawnattr_setsigmask(&attr, &none);
    if (!e) e = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (!e) e = posix_spawn(&child.pid, path, &actions, &attr, argv, environ);
    if (e) child.pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return e;
}

double monotonic() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Milliseconds left before `deadline` for poll(), rounded up; -1 without a
// limit, 0 once it has passed.
int ms_left(double deadline) {
    if (std::isinf(deadline)) return -1;
    double left = deadline - monotonic();
    if (left <= 0) return 0;
    return static_cast<int>(std::min(std::ceil(left * 1000.0), 86400000.0));
}

// With the GIL released: true when a signal handler raised (the error is
// then pending).
bool interrupted() {
    py::gil_scoped_acquire gil;
    return PyErr_CheckSignals() < 0;
}

enum class Outcome { Done, TimedOut, Interrupted, Failed };

// Reads both pipes until they close and then waits for the child to exit,
// all before `deadline`.  The child is not reaped here, so its pid (and
// with it the process group id) stays taken until the caller is done.
Outcome collect(Child& child, double deadline, std::string& out, std::string& err, int& failure) {
    char buf[65536];
    while (child.out.open() || child.err.open()) {
        int ms = ms_left(deadline);
        if (ms == 0) return Outcome::TimedOut;
        pollfd fds[2];
        Fd* owners[2];
        nfds_t n = 0;
        if (child.out.open()) {
            fds[n] = {child.out.get(), POLLIN, 0};
            owners[n++] = &child.out;
        }
        if (child.err.open()) {
            fds[n] = {child.err.get(), POLLIN, 0};
            owners[n++] = &child.err;
        }
        int r = ::poll(fds, n, ms);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                if (interrupted()) return Outcome::Interrupted;
                continue;
            }
            failure = errno;
            return Outcome::Failed;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            std::string& sink = owners[i] == &child.out ? out : err;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sink.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                owners[i]->reset();
            }
        }
    }

    // Both pipes closed: the child has exited or is about to.
#if defined(__linux__)
    Fd pidfd;
#endif
    double pause = 0.0002;
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        int r = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == child.pid) return Outcome::Done;
        if (r < 0 && errno == EINTR) {
            if (interrupted()) return Outcome::Interrupted;
            continue;
        }
        if (r < 0) return Outcome::Done;  // ECHILD: reaped elsewhere
        int ms = ms_left(deadline);
        if (ms == 0) return Outcome::TimedOut;
#if defined(__linux__)
        if (!pidfd.open()) pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
        if (pidfd.open()) {
            pollfd p = {pidfd.get(), POLLIN, 0};
            if (::poll(&p, 1, ms) < 0 && errno == EINTR && interrupted()) return Outcome::Interrupted;
            continue;
        }
#endif
        double left = std::isinf(deadline) ? pause : std::min(pause, std::max(0.0, deadline - monotonic()));
        timespec ts{static_cast<time_t>(left), static_cast<long>((left - std::floor(left)) * 1e9)};
        if (::nanosleep(&ts, nullptr) < 0 && errno == EINTR && interrupted()) return Outcome::Interrupted;
        pause = std::min(pause * 2, 0.05);
    }
}

// Waits for the child and turns its status into a return code as
// subprocess does (-N for a signal; 0 when the status is lost).
int reap(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        return 0;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case it moved itself out of its group
}

#endif  // !_WIN32

// ---- arguments ---------------------------------------------------------------

// The time limit in seconds: `timeout`, or _DEFAULT_TIMEOUT for None.
double time_limit(const Call& c, py::object& timeout) {
    if (timeout.is_none()) timeout = c.g()["_DEFAULT_TIMEOUT"];
    double t = PyFloat_AsDouble(timeout.ptr());
    if (t == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(t) || t <= 0) {
        PyErr_Format(PyExc_ValueError, "timeout must be a positive number of seconds, not %R", timeout.ptr());
        throw py::error_already_set();
    }
    return t;
}

// The argument vector as texts: a list or tuple of str (or path objects).
std::vector<py::object> argument_texts(py::handle cmd) {
    if (PyUnicode_Check(cmd.ptr()) || PyBytes_Check(cmd.ptr()))
        throw py::type_error("_run_cmd() takes an argument vector (a list of str); a command line needs shell=True");
    if (!PyList_Check(cmd.ptr()) && !PyTuple_Check(cmd.ptr())) {
        PyErr_Format(PyExc_TypeError, "_run_cmd() argument vector must be a list of str, not %.200s",
                     Py_TYPE(cmd.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object items = vc::steal(PySequence_Tuple(cmd.ptr()));
    std::vector<py::object> texts;
    for (py::handle item : py::reinterpret_borrow<py::tuple>(items)) {
        py::object text = PyUnicode_Check(item.ptr()) ? vc::borrow(item) : vc::steal(PyOS_FSPath(item.ptr()));
        if (!PyUnicode_Check(text.ptr())) {
            PyErr_Format(PyExc_TypeError, "_run_cmd() arguments must be str, not %.200s", Py_TYPE(text.ptr())->tp_name);
            throw py::error_already_set();
        }
        texts.push_back(std::move(text));
    }
    if (texts.empty()) throw py::value_error("_run_cmd() needs a non-empty argument vector");
    return texts;
}

bool is_bare_name(py::handle text) {
    return PyUnicode_FindChar(text.ptr(), '/', 0, PY_SSIZE_T_MAX, 1) == -1
#ifdef _WIN32
           && PyUnicode_FindChar(text.ptr(), '\\', 0, PY_SSIZE_T_MAX, 1) == -1
#endif
        ;
}

py::object not_found(py::handle name) {
    return result(kNotFound, interned(""), vc::concat({name, interned(": command not found")}));
}

#ifndef _WIN32

py::object run_cmd(const Call& c, const State& st) {
    const bool shell = vc::truthy(c[2]);
    py::object timeout = vc::borrow(c[1]);
    std::vector<py::object> texts;
    if (shell) {
        if (!PyUnicode_Check(c[0].ptr())) {
            PyErr_Format(PyExc_TypeError, "_run_cmd() with shell=True takes one command line as a str, not %.200s",
                         Py_TYPE(c[0].ptr())->tp_name);
            throw py::error_already_set();
        }
        texts = {vc::borrow(interned("/bin/sh")), vc::borrow(interned("-c")), vc::borrow(c[0])};
    } else {
        texts = argument_texts(c[0]);
    }
    const double limit = time_limit(c, timeout);

    std::vector<std::string> args;
    for (const py::object& t : texts) {
        args.push_back(fs_encode(t));
        if (has_nul(args.back())) throw py::value_error("embedded null byte");
    }

    // The program: a path as given, a bare name through the PATH lookup
    // (the module's _which, or whatever the module's _which now is).
    std::string program = args[0];
    if (!shell && is_bare_name(texts[0])) {
        if (st.which && c.g().is("_which", st.which)) {
            std::optional<std::string> found;
            py::object path_list = search_path(c);
            if (!program.empty() && PyUnicode_Check(path_list.ptr())) found = find_on_path(program, fs_encode(path_list));
            if (!found) return not_found(texts[0]);
            program = *found;
        } else {
            py::object found = vc::call(c.g()["_which"], {texts[0]});
            if (!vc::truthy(found)) return not_found(texts[0]);
            program = fs_encode(vc::steal(PyOS_FSPath(found.ptr())));
        }
    }
    py::object encoding = preferred_encoding(c);
    const char* enc = PyUnicode_AsUTF8(encoding.ptr());
    if (!enc) throw py::error_already_set();

    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    Child child;
    int e = spawn(program.c_str(), argv.data(), child);
    if (e) {
        py::object name = fs_decode(program);
        return result(e == ENOENT ? kNotFound : kCannotRun, interned(""),
                      vc::concat({name, interned(": "), vc::text(std::strerror(e))}));
    }

    std::string out, err;
    Outcome outcome;
    int rc, failure = 0;
    {
        py::gil_scoped_release nogil;
        outcome = collect(child, std::isinf(limit) ? limit : monotonic() + limit, out, err, failure);
        if (outcome != Outcome::Done) kill_group(child.pid);
        rc = reap(child.pid);
    }
    if (outcome == Outcome::Interrupted) throw py::error_already_set();
    if (outcome == Outcome::Failed) {
        errno = failure;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    if (outcome == Outcome::TimedOut) {
        if (!err.empty() && err.back() != '\n') err += '\n';
        py::object note = vc::concat({interned("timed out after "), vc::format(timeout), interned(" seconds")});
        return result(kTimedOut, decode(out, enc), vc::concat({decode(err, enc), note}));
    }
    return result(rc, decode(out, enc), decode(err, enc));
}

#else  // _WIN32

// Windows: PATH entries that are absolute folders, each tried with the name
// as it is when it carries an extension from PATHEXT, else with every
// PATHEXT extension appended.
py::object which(const Call& c, py::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        throw py::type_error(std::string("_which() argument must be str, not ") + Py_TYPE(name.ptr())->tp_name);
    py::object os = c.g()["os"];
    py::object ospath = vc::attr(os, "path");
    py::object isfile = vc::attr(ospath, "isfile"), isabs = vc::attr(ospath, "isabs"), join = vc::attr(ospath, "join");
    if (!vc::truthy(name)) return py::none();
    py::object exts_text = vc::get(vc::attr(os, "environ"), interned("PATHEXT"), interned(".COM;.EXE;.BAT;.CMD"));
    py::object exts = vc::call_method(vc::call_method(exts_text, interned("lower"), {}), interned("split"), {interned(";")});
    py::object split = vc::call(vc::attr(ospath, "splitext"), {name});
    py::object ext = vc::call_method(py::object(split[py::int_(1)]), interned("lower"), {});
    std::vector<py::object> names;
    if (vc::truthy(ext) && vc::contains(exts, ext)) {
        names.push_back(vc::borrow(name));
    } else {
        for (py::handle e : exts)
            if (vc::truthy(e)) names.push_back(vc::concat({name, e}));
    }
    auto usable = [&](py::handle p) { return vc::truthy(vc::call(isfile, {p})); };
    if (!is_bare_name(name)) {
        for (const py::object& n : names)
            if (usable(n)) return n;
        return py::none();
    }
    py::object path_list = search_path(c);
    for (py::handle dir : vc::call_method(path_list, interned("split"), {interned(";")})) {
        if (!vc::truthy(dir) || !vc::truthy(vc::call(isabs, {dir}))) continue;
        for (const py::object& n : names) {
            py::object candidate = vc::call(join, {dir, n});
            if (usable(candidate)) return candidate;
        }
    }
    return py::none();
}

py::object run_cmd(const Call& c, const State&) {
    const bool shell = vc::truthy(c[2]);
    py::object timeout = vc::borrow(c[1]);
    py::object args;
    if (shell) {
        if (!PyUnicode_Check(c[0].ptr())) throw py::type_error("_run_cmd() with shell=True takes one command line as a str");
        args = vc::borrow(c[0]);
    } else {
        std::vector<py::object> texts = argument_texts(c[0]);
        if (is_bare_name(texts[0])) {
            py::object found = vc::call(c.g()["_which"], {texts[0]});
            if (!vc::truthy(found)) return not_found(texts[0]);
            texts[0] = found;
        }
        py::list list;
        for (const py::object& t : texts) list.append(t);
        args = list;
    }
    time_limit(c, timeout);
    py::object encoding = preferred_encoding(c);
    const char* enc = PyUnicode_AsUTF8(encoding.ptr());
    if (!enc) throw py::error_already_set();

    py::object sp = vc::import_module("subprocess");
    py::object pipe = vc::attr(sp, "PIPE");
    py::object proc;
    try {
        proc = vc::call_kw(vc::attr(sp, "Popen"), {args},
                           {{"stdin", vc::attr(sp, "DEVNULL")},
                            {"stdout", pipe},
                            {"stderr", pipe},
                            {"shell", py::bool_(shell)},
                            {"creationflags", vc::attr(sp, "CREATE_NEW_PROCESS_GROUP")}});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        int rc = e.matches(PyExc_FileNotFoundError) ? kNotFound : kCannotRun;
        return result(rc, interned(""), vc::to_str(e.value()));
    }
    auto as_text = [&](py::handle b) {
        if (b.is_none()) return vc::borrow(interned(""));
        return decode(std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))), enc);
    };
    try {
        py::object pair = vc::call_kw(vc::attr(proc, "communicate"), {}, {{"timeout", timeout}});
        py::object out = py::object(pair[py::int_(0)]), err = py::object(pair[py::int_(1)]);
        return result(py::cast<int>(vc::attr(proc, "returncode")), as_text(out), as_text(err));
    } catch (py::error_already_set& e) {
        // Time-out or interruption: end the whole tree, reap, and return
        // (or raise) without waiting for the pipes.
        py::object pid = vc::to_str(vc::attr(proc, "pid"));
        py::object os = c.g()["os"];
        py::object root = vc::get(vc::attr(os, "environ"), interned("SystemRoot"), interned("C:\\Windows"));
        py::object taskkill = vc::call(vc::attr(vc::attr(os, "path"), "join"), {root, interned("System32"), interned("taskkill.exe")});
        py::list kill_args;
        kill_args.append(taskkill);
        kill_args.append(py::str("/F"));
        kill_args.append(py::str("/T"));
        kill_args.append(py::str("/PID"));
        kill_args.append(pid);
        py::object devnull = vc::attr(sp, "DEVNULL");
        try {
            vc::call_kw(vc::attr(sp, "run"), {kill_args}, {{"stdin", devnull}, {"stdout", devnull}, {"stderr", devnull}});
        } catch (py::error_already_set& kill_error) {
            if (!vc::is_exception(kill_error)) throw;  // taskkill missing: kill() below still ends the child
        }
        vc::call_method(proc, interned("kill"), {});
        vc::call_method(proc, interned("wait"), {});
        if (!e.matches(vc::attr(sp, "TimeoutExpired"))) throw;
        py::object note = vc::concat({interned("timed out after "), vc::format(timeout), interned(" seconds")});
        return result(kTimedOut, interned(""), note);
    }
}

#endif  // _WIN32

// ---- parsers -----------------------------------------------------------------

bool ascii_digits_only(PyObject* s, Py_ssize_t from) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (from >= n) return false;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = from; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch < '0' || ch > '9') return false;
    }
    return true;
}

// _safe_int: the integer of a decimal text (surrounding white space and one
// sign allowed); an int stays an int; anything else, a text of more digits
// than int() takes included, is None.
py::object safe_int(py::handle value) {
    PyObject* v = value.ptr();
    if (PyLong_Check(v) && !PyBool_Check(v)) return vc::steal(PyNumber_Long(v));
    if (!PyUnicode_Check(v)) return py::none();
    py::object stripped = vc::steal(PyObject_CallMethodNoArgs(
        vc::steal(PyUnicode_FromObject(v)).ptr(), interned("strip").ptr()));
    PyObject* s = stripped.ptr();
    if (PyUnicode_GET_LENGTH(s) == 0) return py::none();
    Py_UCS4 first = PyUnicode_READ_CHAR(s, 0);
    if (!ascii_digits_only(s, first == '+' || first == '-' ? 1 : 0)) return py::none();
    // A text longer than the interpreter's digit limit for int() is refused
    // there with ValueError; here it is not a number either.
    PyObject* n = PyLong_FromUnicodeObject(s, 10);
    if (!n && PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return py::none();
    }
    return vc::steal(n);
}

// _kv: one block of "Name : value" (PowerShell) or "Name=value" (wmic)
// lines as a dict from the name as printed to the value text, both
// stripped; a line splits at the first ':' or '=', whichever comes first;
// lines without either, or with an empty name, are skipped; a later line
// with the same name wins.
py::object kv(py::handle block) {
    if (!PyUnicode_Check(block.ptr())) {
        PyErr_Format(PyExc_TypeError, "_kv() argument must be str, not %.200s", Py_TYPE(block.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object text = vc::steal(PyUnicode_FromObject(block.ptr()));
    py::object lines = vc::steal(PyUnicode_Splitlines(text.ptr(), 0));
    py::dict out;
    for (py::handle line : py::reinterpret_borrow<py::list>(lines)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(line.ptr());
        Py_ssize_t colon = PyUnicode_FindChar(line.ptr(), ':', 0, n, 1);
        Py_ssize_t equals = PyUnicode_FindChar(line.ptr(), '=', 0, n, 1);
        if (colon == -2 || equals == -2) throw py::error_already_set();
        Py_ssize_t at = colon < 0 ? equals : (equals < 0 ? colon : std::min(colon, equals));
        if (at < 0) continue;
        auto part = [&](Py_ssize_t from, Py_ssize_t to) {
            py::object piece = vc::steal(PyUnicode_Substring(line.ptr(), from, to));
            return vc::call_method(piece, interned("strip"), {});
        };
        py::object name = part(0, at);
        if (PyUnicode_GET_LENGTH(name.ptr()) == 0) continue;
        out[name] = part(at + 1, n);
    }
    return out;
}

}  // namespace

VC_MODULE(common, m) {
    using vc::arg;
    py::dict g = m.attr("__dict__");
    m.doc() = "Command runner and small parsers shared by the host and GPU probes.";

    vc::import_into(g, "os");
    vc::import_into(g, "locale");
    g["_DEFAULT_TIMEOUT"] = py::int_(kDefaultTimeout);

    State* st = vc::module_state<State>();

    st->which = st->keep(vc::def(
        g,
        {"_which",
         {arg("name")},
         "The runnable path of the tool `name`, or None.\n\n"
         "Only the absolute folders on PATH are searched (never the current folder, so empty and relative "
         "entries are skipped); a directory or a file without execute permission is not runnable.  A name that "
         "holds a path separator is checked as it is.",
         {},
         vc::annotations({{"name", "str"}, {"return", "str | None"}})},
        [](const Call& c) { return which(c, c[0]); }));

    vc::def(g,
            {"_run_cmd",
             {arg("cmd"), arg("timeout", py::none()), arg("shell", py::bool_(false))},
             "Run a tool and return (rc, out, err).\n\n"
             "`cmd` is an argument vector (a list of str) whose first item is a bare tool name, looked up on "
             "PATH as _which does, or a path; with shell=True it is one command line for /bin/sh instead.  The "
             "tool runs in a new session with stdin closed (the null device) and its output captured; out and "
             "err are decoded with the preferred encoding, undecodable bytes replaced, newlines untouched.\n\n"
             "`timeout` is the limit in seconds; None means the default, 30 seconds (_DEFAULT_TIMEOUT).  On "
             "time-out the tool's whole process group is killed and the call returns at once.\n\n"
             "Nothing is raised for a tool that fails: rc is its exit code (-N when signal N ended it), 124 "
             "after a time-out, 126 when the tool could not be started and 127 when it was not found.",
             {},
             vc::annotations({{"cmd", "list[str] | str"},
                              {"timeout", "float | None"},
                              {"shell", "bool"},
                              {"return", "tuple[int, str, str]"}})},
            [st](const Call& c) { return run_cmd(c, *st); });

    vc::def(g,
            {"_safe_int",
             {arg("value")},
             "The integer of a decimal text (white space around it and a sign allowed), an int as it is, and "
             "None for anything else; never raises.",
             {},
             vc::annotations({{"value", "object"}, {"return", "int | None"}})},
            [](const Call& c) { return safe_int(c[0]); });

    vc::def(g,
            {"_kv",
             {arg("block")},
             "One block of PowerShell (Name : value) or wmic (Name=value) list output as a dict from each name, "
             "as printed, to its value text; an empty dict when the block holds no such line.",
             {},
             vc::annotations({{"block", "str"}, {"return", "dict[str, str]"}})},
            [](const Call& c) { return kv(c[0]); });
}
