// Compiled first by .ci/windows-compile: the facts that pyconfig.h states
// about the target hold for the cross compiler, and the interpreter's API is
// imported from its DLL while the module's init function is exported.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#define VC_TEXT_(...) #__VA_ARGS__
#define VC_TEXT(...) VC_TEXT_(__VA_ARGS__)

static_assert(sizeof(int) == SIZEOF_INT);
static_assert(sizeof(long) == SIZEOF_LONG);
static_assert(sizeof(long long) == SIZEOF_LONG_LONG);
static_assert(sizeof(void*) == SIZEOF_VOID_P);
static_assert(sizeof(std::size_t) == SIZEOF_SIZE_T);
static_assert(sizeof(std::time_t) == SIZEOF_TIME_T);
static_assert(sizeof(wchar_t) == SIZEOF_WCHAR_T);
static_assert(sizeof(Py_ssize_t) == sizeof(std::size_t) && sizeof(Py_ssize_t) == sizeof(std::intptr_t));
static_assert(sizeof(Py_hash_t) == sizeof(void*));

static_assert(std::string_view(VC_TEXT(PyAPI_FUNC(int))).find("dllimport") != std::string_view::npos,
              "the C API must be imported from the interpreter's DLL");
static_assert(std::string_view(VC_TEXT(PyAPI_DATA(int))).find("dllimport") != std::string_view::npos,
              "the interpreter's data must be imported from its DLL");
static_assert(std::string_view(VC_TEXT(PyMODINIT_FUNC)).find("dllexport") != std::string_view::npos,
              "a module's init function must be exported");
