/* Configuration of the interpreter that the Windows build compiles against:
 * CPython for 64-bit Windows (x64) as its installers ship it, a shared
 * pythonXY.dll from which an extension module imports the C API.
 *
 * Only .ci/windows-compile uses this file.  It stands in for the Linux
 * pyconfig.h of the interpreter whose public headers the check borrows, and
 * holds what those headers read from it.  The values are the target's: where
 * MinGW-w64 and the interpreter's own compiler differ (max_align_t), the
 * interpreter's value stands.
 */
#ifndef VC_WINDOWS_PYCONFIG_H
#define VC_WINDOWS_PYCONFIG_H

#if !defined(_WIN32) || !defined(_WIN64)
#error "this pyconfig.h describes CPython for 64-bit Windows"
#endif

/* The platform and its threads. */
#define MS_WINDOWS 1
#define MS_WIN64 1
#define NT_THREADS 1
#define WITH_THREAD 1

/* Data model: LLP64 (4-byte long, 8-byte pointers), a 2-byte wchar_t
 * holding UTF-16. */
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_WCHAR_T 2
#define ALIGNOF_MAX_ALIGN_T 8
#define HAVE_LONG_LONG 1
/* No ssize_t in the Windows C runtime: pyport.h makes Py_ssize_t intptr_t. */

/* Headers of the C runtime.  None of the POSIX ones (unistd.h, sys/time.h,
 * sys/select.h, pthread.h); Python.h leaves out unistd.h by MS_WINDOWS. */
#define HAVE_STDDEF_H 1
#define HAVE_WCHAR_H 1
#define HAVE_USABLE_WCHAR_T 1
#define HAVE_SYS_STAT_H 1

/* The interpreter lives in a DLL: its functions and data are imported
 * (__declspec(dllimport)); PyMODINIT_FUNC is exported. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL 1

/* The release build as shipped. */
#define WITH_DOC_STRINGS 1
#define WITH_PYMALLOC 1

#endif /* VC_WINDOWS_PYCONFIG_H */
